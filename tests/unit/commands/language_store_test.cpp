// Language preference and translation cache.
#include <cerrno>

#include "commands/language_store.h"
#include "test_support.h"
#include "unit/commands/read_faults.h"

namespace {

using namespace cmdtest;

// The folder holds the preference in settings.json and one translation cache per language code,
// named after the code with ".json" appended, as the tests below show.
class LanguageStore : public DataDirTest {
 protected:
  fs::path folder() const { return data() / "i18n_cache"; }
};

// A read before any write answers null without creating the folder. A write produces two-space
// pretty JSON with mode 0600, and both the store folder and the data folder get mode 0700.
TEST_F(LanguageStore, PreferenceRoundTrip) {
  EXPECT_ANSWER(call("read_language_preference"), "null");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_ANSWER(call("write_language_preference", R"({"languageCode":"en-US"})"), "null");
  EXPECT_ANSWER(call("read_language_preference"), "\"en-US\"");
  EXPECT_EQ(read_all(folder() / "settings.json"), "{\n  \"selectedLanguage\": \"en-US\"\n}");
  EXPECT_EQ(mode_of(folder() / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_ANSWER(call("write_language_preference", R"({"languageCode":"zh_CN"})"), "null");
  EXPECT_ANSWER(call("read_language_preference"), "\"zh_CN\"");
}

// A write rebuilds settings.json from the code alone, so any other members a hand edit left in the
// file are lost.
TEST_F(LanguageStore, WritingThePreferenceDropsOtherMembers) {
  write_all(folder() / "settings.json", R"({"other": 1, "selectedLanguage": "ja-JP"})");
  EXPECT_ANSWER(call("read_language_preference"), "\"ja-JP\"");
  EXPECT_ANSWER(call("write_language_preference", R"({"languageCode":"ko-KR"})"), "null");
  EXPECT_EQ(read_all(folder() / "settings.json"), "{\n  \"selectedLanguage\": \"ko-KR\"\n}");
}

// A file that parses but holds no string under selectedLanguage answers null instead of failing.
// Only text that cannot be parsed, or that is not UTF-8, is an error, as the next test shows.
TEST_F(LanguageStore, PreferenceFilesThatHoldNoCodeAnswerNull) {
  for (const char* content :
       {R"({"selectedLanguage": 5})", R"(["en-US"])", R"({})", R"({"selectedLanguage": null})", R"("en-US")"}) {
    write_all(folder() / "settings.json", content);
    EXPECT_ANSWER(call("read_language_preference"), "null") << content;
  }
  // The stored code is not held against the code rule; the last repeated key wins.
  write_all(folder() / "settings.json", R"({"selectedLanguage": "x", "selectedLanguage": "../bad code"})");
  // Duplicate keys resolve to the last one, and a read does not check the stored code against
  // is_valid_language_code, so "../bad code" comes back as it was stored.
  EXPECT_ANSWER(call("read_language_preference"), "\"../bad code\"");
}

TEST_F(LanguageStore, UnreadablePreferenceFilesFail) {
  write_all(folder() / "settings.json", "{not json");
  auto r = call("read_language_preference");
  EXPECT_FALSE(r.ok);
  // Only the substring is checked, because the rest of the parse-error text comes from the JSON
  // library.
  EXPECT_NE(r.body.find("parse error"), std::string::npos) << r.body;
  write_all(folder() / "settings.json", "\"\xff\"");
  EXPECT_REJECTED(call("read_language_preference"), "stream did not contain valid UTF-8");
  fs::remove(folder() / "settings.json");
  fs::create_directory(folder() / "settings.json");
  EXPECT_REJECTED(call("read_language_preference"), "Is a directory (os error 21)");
  // ...until a write replaces it (a folder in the way is reported, not removed).
  auto w = call("write_language_preference", R"({"languageCode":"en-US"})");
  // The write fails because a directory named settings.json is in the way and is not removed. Once
  // it is removed on the next line, the same write succeeds.
  EXPECT_FALSE(w.ok);
  fs::remove(folder() / "settings.json");
  EXPECT_ANSWER(call("write_language_preference", R"({"languageCode":"en-US"})"), "null");
  EXPECT_ANSWER(call("read_language_preference"), "\"en-US\"");
}

// A stat that fails for a moment (a soft-mounted network home) is no missing file: the preference
// and a cache are not answered as absent.
TEST_F(LanguageStore, AStatThatFailsForAMomentIsNoMissingFile) {
  const read_faults::Mended mended;
  // Both files are written first, so a read that fails under the injected fault shows the fault is
  // reported instead of being answered as an absent file (null).
  EXPECT_ANSWER(call("write_language_preference", R"({"languageCode":"en-US"})"), "null");
  EXPECT_ANSWER(call("write_language_cache", R"({"languageCode":"en-US","translations":{"a":"b"}})"), "null");
  struct Read {
    const char* file;
    const char* command;
    const char* args;
  };
  for (const Read& r : {Read{"settings.json", "read_language_preference", "{}"},
                        Read{"en-US.json", "read_language_cache", R"({"languageCode":"en-US"})"}}) {
    SCOPED_TRACE(r.file);
    read_faults::fail_stat(folder() / r.file, EIO);
    // EIO is errno 5 on Linux, which gives the "os error 5" text. After read_faults::clear the
    // same call reads the real file again and succeeds.
    EXPECT_REJECTED(call(r.command, r.args), "Input/output error (os error 5)");
    read_faults::clear();
    EXPECT_TRUE(call(r.command, r.args).ok);
  }
}

TEST_F(LanguageStore, LanguageCodes) {
  using commands::language::is_valid_language_code;
  // Accepted codes are ASCII letters, digits, hyphens and underscores, and a single character is
  // enough. Dots, slashes, backslashes, spaces, the empty string and non-ASCII bytes are all
  // refused.
  EXPECT_TRUE(is_valid_language_code("en-US"));
  EXPECT_TRUE(is_valid_language_code("zh_Hans-CN"));
  EXPECT_TRUE(is_valid_language_code("x"));
  for (const char* bad : {"", "../en-US", "en.US", "en/US", "en US", "ja\xE2\x80\x90JP", "e\xC3\xA9", "en\\US"})
    EXPECT_FALSE(is_valid_language_code(bad)) << bad;
  // Every command that takes a code refuses each bad code before touching the disk, so the data
  // folder is never created.
  for (const char* bad : {R"("")", R"("../en-US")", R"("a.b")", R"("a/b")", R"(" en")"}) {
    std::string code = std::string(R"({"languageCode":)") + bad + "}";
    EXPECT_REJECTED(call("write_language_preference", code), "Invalid language code");
    EXPECT_REJECTED(call("read_language_cache", code), "Invalid language code");
    EXPECT_REJECTED(call("write_language_cache", std::string(R"({"translations":{},"languageCode":)") + bad + "}"),
                    "Invalid language code");
  }
  EXPECT_FALSE(fs::exists(data()));  // nothing was written
}

TEST_F(LanguageStore, CacheNamedSettingsCannotReplaceThePreference) {
  EXPECT_ANSWER(call("write_language_preference", R"({"languageCode":"ja-JP"})"), "null");
  // A cache code of "settings" would name settings.json and overwrite the preference. Both cache
  // commands refuse it, and the preference survives.
  EXPECT_REJECTED(call("write_language_cache", R"({"languageCode":"settings","translations":{"x":1}})"),
                  "Invalid language code");
  EXPECT_REJECTED(call("read_language_cache", R"({"languageCode":"settings"})"), "Invalid language code");
  EXPECT_ANSWER(call("read_language_preference"), "\"ja-JP\"");
}

// A cache with no file answers null. A write stores keys sorted at every depth and resolves the
// duplicate "a" to its last value, "A2"; array order is kept. A read answers the same content as
// compact JSON.
TEST_F(LanguageStore, CacheRoundTripSortsMembers) {
  EXPECT_ANSWER(call("read_language_cache", R"({"languageCode":"en-US"})"), "null");
  EXPECT_ANSWER(call("write_language_cache",
                     R"({"languageCode":"en-US","translations":{"b":{"z":1,"y":[{"d":1,"c":2}]},"a":"A","a":"A2"}})"),
                "null");
  EXPECT_EQ(read_all(folder() / "en-US.json"),
            "{\n  \"a\": \"A2\",\n  \"b\": {\n    \"y\": [\n      {\n        \"c\": 2,\n        \"d\": 1\n      }\n"
            "    ],\n    \"z\": 1\n  }\n}");
  EXPECT_EQ(mode_of(folder() / "en-US.json"), 0600u);
  EXPECT_ANSWER(call("read_language_cache", R"({"languageCode":"en-US"})"),
                R"({"a":"A2","b":{"y":[{"c":2,"d":1}],"z":1}})");
  // Other codes keep their own files.
  EXPECT_ANSWER(call("write_language_cache", R"({"languageCode":"ja-JP","translations":{}})"), "null");
  EXPECT_ANSWER(call("read_language_cache", R"({"languageCode":"ja-JP"})"), "{}");
  EXPECT_ANSWER(call("read_language_cache", R"({"languageCode":"en-US"})"),
                R"({"a":"A2","b":{"y":[{"c":2,"d":1}],"z":1}})");
  EXPECT_ANSWER(call("read_language_cache", R"({"languageCode":"ko-KR"})"), "null");
}

TEST_F(LanguageStore, CacheContentIsCheckedBeforeTheCode) {
  // Translations must be a JSON object. This is checked before the code, so an array with an empty
  // code reports the content error rather than "Invalid language code".
  EXPECT_REJECTED(call("write_language_cache", R"({"languageCode":"","translations":[1]})"),
                  "Invalid language cache content");
  EXPECT_REJECTED(call("write_language_cache", R"({"languageCode":"en","translations":null})"),
                  "Invalid language cache content");
  EXPECT_REJECTED(call("write_language_cache", R"({"languageCode":"en","translations":"x"})"),
                  "Invalid language cache content");
  // Both arguments are read first: a missing translations key is an argument error.
  EXPECT_REJECTED(call("write_language_cache", R"({"languageCode":"en"})"),
                  "invalid args `translations` for command `write_language_cache`: command write_language_cache "
                  "missing required key translations");
  // None of the refused writes creates the cache folder.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(LanguageStore, UnreadableCacheFiles) {
  write_all(folder() / "en-US.json", "[1,2]");
  // A file that parses to something other than an object gives the content error. Trailing text
  // after the object gives a parse error, and an empty file fails too. A later write replaces the
  // bad file, so reads work again.
  EXPECT_REJECTED(call("read_language_cache", R"({"languageCode":"en-US"})"), "Invalid language cache content");
  write_all(folder() / "en-US.json", "{\"a\":1} x");
  auto r = call("read_language_cache", R"({"languageCode":"en-US"})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.body.find("parse error"), std::string::npos) << r.body;
  write_all(folder() / "en-US.json", "");
  EXPECT_FALSE(call("read_language_cache", R"({"languageCode":"en-US"})").ok);
  EXPECT_ANSWER(call("write_language_cache", R"({"languageCode":"en-US","translations":{"k":"v"}})"), "null");
  EXPECT_ANSWER(call("read_language_cache", R"({"languageCode":"en-US"})"), R"({"k":"v"})");
}

TEST_F(LanguageStore, FolderThatCannotBeCreatedIsReported) {
  write_all(data(), "a file where the data folder should be");
  auto r = call("write_language_preference", R"({"languageCode":"en-US"})");
  // Because a plain file sits where the data folder should be, creating the store folder fails
  // with ENOTDIR (errno 20 on Linux), and that text is returned.
  EXPECT_REJECTED(r, "Not a directory (os error 20)");
}

}  // namespace
