#include <gtest/gtest.h>

#include "app/assets.h"

namespace {

// Every entry points at these bytes; the sizes only set lengths and play no part in matching.
const unsigned char kBytes[] = {1, 2, 3};

// The names include a space, a UTF-8 name and one file name in two folders, so decoding and exact
// whole-path matching can both be checked.
const app::AssetEntry kEntries[] = {
    {"/index.html", kBytes, 1},
    {"/main-ABC.js", kBytes, 2},
    {"/about.html", kBytes, 1},
    {"/docs/index.html", kBytes, 1},
    {"/a b.txt", kBytes, 1},
    {"/assets/icons/icon-Online.svg", kBytes, 3},
    {"/media/icon-Online.svg", kBytes, 3},
    {"/caf\xc3\xa9.json", kBytes, 1},
};
const std::string_view kHashes[] = {"'sha256-AAAA'"};
const app::AssetSet kSet{kEntries, std::size(kEntries), kHashes, 1};

// From the rows: an empty path, "/" and unknown paths all serve /index.html instead of failing.
// "/about" finds "/about.html", and "/docs" or "/docs/" finds "/docs/index.html". Escapes are
// decoded before matching, so "%6d" becomes "m" and the entry "/main-ABC.js" is found. A leading
// "/.." still lands on "/index.html".
TEST(Assets, LookupWithDocumentFallback) {
  struct Case {
    std::string_view request;
    std::string_view served;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/splash", "/index.html"},
      {"/cross/scan", "/index.html"},
      {"/assets/", "/index.html"},
      {"/main-ABC.js", "/main-ABC.js"},
      {"/MAIN-ABC.JS", "/index.html"},  // letter case matters
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/a%20b.txt", "/a b.txt"},
      {"/caf%C3%A9.json", "/caf\xc3\xa9.json"},
      {"/%6dain-ABC.js", "/main-ABC.js"},
      {"/../index.html", "/index.html"},
      {"/media/icon-Online.svg", "/media/icon-Online.svg"},
  };
  for (const auto& c : cases) {
    const app::AssetEntry* e = app::resolve_asset(kSet, c.request);
    ASSERT_NE(e, nullptr) << c.request;
    EXPECT_EQ(e->path, c.served) << "request " << c.request;
  }
  // Without an /index.html entry there is nothing to fall back to, so a miss returns nullptr.
  const app::AssetEntry none[] = {{"/x.js", kBytes, 1}};
  EXPECT_EQ(app::resolve_asset(app::AssetSet{none, 1, nullptr, 0}, "/missing"), nullptr);
}

// Only scheme app with host exactly localhost is accepted; the query and fragment are dropped. A
// bare host gives "", which resolve_asset serves as the document.
TEST(Assets, RequestPathBelongsToAppLocalhostOnly) {
  EXPECT_EQ(app::request_path("app://localhost/index.html?window=pair-confirm"), "/index.html");
  EXPECT_EQ(app::request_path("app://localhost/splash#top"), "/splash");
  EXPECT_EQ(app::request_path("app://localhost"), "");
  EXPECT_EQ(app::request_path("app://localhost.evil/x"), std::nullopt);
  EXPECT_EQ(app::request_path("app://index.html"), std::nullopt);
  EXPECT_EQ(app::request_path("https://localhost/"), std::nullopt);
}

// Valid escapes decode, and "%ff" alone is not valid UTF-8, so it becomes the three bytes of the
// replacement character. Bad or cut-off escapes such as "%zz" and "%4" stay as written.
TEST(Assets, PercentDecodingIsLossy) {
  EXPECT_EQ(app::percent_decode_lossy("a%2Fb"), "a/b");
  EXPECT_EQ(app::percent_decode_lossy("%ff"), "\xef\xbf\xbd");
  EXPECT_EQ(app::percent_decode_lossy("%zz%4"), "%zz%4");
}

// Text types carry a UTF-8 charset while images and JSON do not; a path with no extension falls
// back to octet-stream.
TEST(Assets, ContentTypes) {
  EXPECT_EQ(app::content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(app::content_type_for("/main-ABC.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(app::content_type_for("/styles.css"), "text/css; charset=utf-8");
  EXPECT_EQ(app::content_type_for("/a.svg"), "image/svg+xml");
  EXPECT_EQ(app::content_type_for("/a.png"), "image/png");
  EXPECT_EQ(app::content_type_for("/i18n/en-US.json"), "application/json");
  EXPECT_EQ(app::content_type_for("/blob"), "application/octet-stream");
}

// The script-src directive, read up to its ';', must list the set's hash and no "unsafe" keyword.
// connect-src gains only the origin of the URL passed in, with its path dropped.
TEST(Assets, PolicyAdmitsTheDocumentScriptsByHashOnly) {
  std::string csp = app::content_security_policy(kSet, "https://i18n.example.invalid/static/");
  auto script = csp.substr(csp.find("script-src"));
  script = script.substr(0, script.find(';'));
  EXPECT_NE(script.find("'sha256-AAAA'"), std::string::npos);
  EXPECT_EQ(script.find("unsafe"), std::string::npos) << "no inline handlers, no eval";
  EXPECT_NE(csp.find("connect-src 'self' app://localhost https://i18n.example.invalid;"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("img-src 'self' app://localhost data:"), std::string::npos);
  EXPECT_EQ(app::content_security_policy(kSet, "").find("connect-src 'self' app://localhost;") == std::string::npos,
            false);
}

}  // namespace
