// The installed-application scan over fixture bundles and desktop entries: names, icon paths,
// icons as PNG data URLs from ICNS families (PNG and classic elements) and XDG icon folders, the
// ignored and custom rules, publishing, and the launch refusals.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "global/globals.h"
#include "platform/app_folders.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/fake_launcher.h"
#include "service/installed/apps.h"
#include "service/installed/desktop_entry.h"
#include "service/installed/icons.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "unit/quick_start/fixtures.h"
#include "utils/base64.h"

namespace {

namespace fs = std::filesystem;
using namespace service::installed;
using qs_test::make_bundle;
using qs_test::make_plist;
using testsupport::write_all;

// Every icon URL checked here must start with this prefix; rfind(prefix, 0) matches only at
// position 0. read_data_url strips the prefix before decoding the rest.
const std::string kPngPrefix = "data:image/png;base64,";

// Each test gets a fresh temporary data directory and an empty Applications folder inside it.
// TearDown clears any application folders a test installed, so later tests start without them.
class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings that the scan reads or saves therefore live in this test's temporary folder.
    global::set_data_dir_for_tests(tmp_.path() / "data");
    apps_ = tmp_.path() / "Applications";
    fs::create_directories(apps_);
  }
  // Undoes platform::set_app_folders from GetInstalled…; without this, the folders would stay set
  // for the tests that follow.
  void TearDown() override { platform::set_app_folders(nullptr); }

  // Scans only apps_ and passes refresh through. The scan may change conf: IgnoredAndCustomRules
  // shows a refresh dropping ignored names from it.
  std::vector<types::Installed> scan(MervidKeyJsonConf& conf, bool refresh = false) {
    return scan_apps_from_dir(apps_, conf, refresh, nullptr);
  }
  // A linear search by display name that returns the first match, or nullptr so callers can
  // ASSERT_TRUE before dereferencing.
  const types::Installed* find(const std::vector<types::Installed>& list, const std::string& name) {
    for (const auto& a : list)
      if (a.name == name) return &a;
    return nullptr;
  }

  testsupport::TempDir tmp_;
  fs::path apps_;
};

TEST(Icons, IcnsPreferenceOrderAndFailures) {
  const std::string png128 = qs_test::make_png(128, 128);
  // A classic 32x32 RGB element built from solid pixels (1, 2, 3), paired with l8mk, its 32x32
  // mask.
  const std::string il32 = qs_test::icns_element("il32", qs_test::rle24_solid(32 * 32, 1, 2, 3));
  const std::string l8mk = qs_test::icns_element("l8mk", qs_test::mask_solid(32 * 32));
  const std::string ic07 = qs_test::icns_element("ic07", png128);

  // A PNG element: the image re-encoded as PNG.
  auto url = icns_to_data_url(qs_test::make_icns({ic07}));
  ASSERT_EQ(url.rfind(kPngPrefix, 0), 0u);
  // Classic 32x32 with its mask comes before ic07.
  auto classic = icns_to_data_url(qs_test::make_icns({ic07, il32, l8mk}));
  ASSERT_EQ(classic.rfind(kPngPrefix, 0), 0u);
  // The classic pair is decoded and re-encoded, so its URL differs from the one that ic07 alone
  // gives.
  EXPECT_NE(classic, url);
  // il32 without its mask counts as absent: ic07 is taken.
  EXPECT_EQ(icns_to_data_url(qs_test::make_icns({il32, ic07})), url);
  // Only 48-pixel images: no icon, no failure.
  EXPECT_EQ(icns_to_data_url(qs_test::make_icns({qs_test::icns_element("ih32", qs_test::rle24_solid(48 * 48, 1, 2, 3)),
                                                 qs_test::icns_element("h8mk", qs_test::mask_solid(48 * 48))})),
            "");
  // A mask reached on its own is refused by the encoder: a failure, ic07 is not tried.
  EXPECT_THROW(icns_to_data_url(qs_test::make_icns({l8mk, ic07})), IconError);
  // Input that is not an icon family, including empty input, throws rather than answering "",
  // which is what a valid family with no usable element answers.
  EXPECT_THROW(icns_to_data_url("not an icon file"), IconError);
  EXPECT_THROW(icns_to_data_url(""), IconError);
}

// A PNG in memory through libpng's simplified writer (`format` a PNG_FORMAT_* value).
std::string simple_png(unsigned w, unsigned h, png_uint_32 format, const std::vector<std::uint8_t>& pixels) {
  // The zeroed png_image must have its version set before libpng accepts it.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = format;
  png_alloc_size_t size = 0;
  // With a null buffer, the call only stores the needed byte count in `size`. The second call
  // writes into a buffer of that size. Row stride 0 lets libpng compute the stride from the width
  // and format.
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr));
  // Trims the buffer to the bytes the second call actually wrote.
  out.resize(size);
  return out;
}

// The first pixel and the size of the PNG inside a data URL, read back as 8-bit RGBA.
struct FirstPixel {
  unsigned w = 0, h = 0;
  std::array<std::uint8_t, 4> rgba{};
  // The defaulted comparison lets EXPECT_EQ compare std::optional<FirstPixel> values directly.
  bool operator==(const FirstPixel&) const = default;
};
// Any failure (no prefix, bad base64, or libpng refusing the data) returns nullopt, so a bad URL
// shows up as a mismatch instead of a crash.
std::optional<FirstPixel> read_data_url(const std::string& url) {
  if (url.rfind(kPngPrefix, 0) != 0) return std::nullopt;
  auto bytes = utils::base64_decode(std::string_view(url).substr(kPngPrefix.size()));
  if (!bytes.ok()) return std::nullopt;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes->data(), bytes->size())) return std::nullopt;
  // Setting RGBA after begin_read makes libpng convert every layout to four 8-bit channels. For
  // example, grey 90 reads back as 90, 90, 90, 255, which is what the Valid table expects.
  img.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE depends on the format just set, so it has to come after that assignment.
  std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return std::nullopt;
  return FirstPixel{img.width, img.height, {px[0], px[1], px[2], px[3]}};
}

// PNG elements of every layout libpng writes decode to RGBA; a corrupt one (bad header, data cut
// short or damaged, too large) counts as absent, so a later type is taken, and a family of corrupt
// ones alone answers no icon. Each failure leaves the decoder through libpng's error jump.
TEST(Icons, PngElementsOfEveryLayoutDecodeAndCorruptOnesCountAsAbsent) {
  struct Valid {
    const char* what;
    png_uint_32 format;
    std::vector<std::uint8_t> pixel;  // one pixel in `format`, repeated over the image
    std::array<std::uint8_t, 4> rgba;
  };
  const Valid valid[] = {
      {"grey", PNG_FORMAT_GRAY, {90}, {90, 90, 90, 255}},
      {"grey and alpha", PNG_FORMAT_GA, {90, 128}, {90, 90, 90, 128}},
      {"RGB", PNG_FORMAT_RGB, {10, 20, 30}, {10, 20, 30, 255}},
      {"RGBA", PNG_FORMAT_RGBA, {10, 20, 30, 40}, {10, 20, 30, 40}},
  };
  for (const auto& v : valid) {
    std::vector<std::uint8_t> pixels;
    // Repeats one pixel 128 * 128 times: 16384 bytes for grey, 65536 for RGBA.
    for (int i = 0; i < 128 * 128; ++i) pixels.insert(pixels.end(), v.pixel.begin(), v.pixel.end());
    const auto url =
        icns_to_data_url(qs_test::make_icns({qs_test::icns_element("ic07", simple_png(128, 128, v.format, pixels))}));
    EXPECT_EQ(read_data_url(url), (FirstPixel{128, 128, v.rgba})) << v.what;
  }

  const std::string good = qs_test::make_png(128, 128, 1, 2, 3);
  // The offset of the chunk type; the chunk's data starts 4 bytes after it.
  const std::size_t idat = good.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  std::string damaged = good;
  damaged[idat + 20] = static_cast<char>(damaged[idat + 20] ^ 0x5a);  // the chunk's CRC no longer matches
  std::string zero_width = good;
  // Bytes 16 to 19 are the IHDR width: the 8-byte signature, the 4-byte length and the 4-byte type
  // come first. Zeroing them gives a width of 0.
  zero_width.replace(16, 4, std::string(4, '\0'));
  const std::string corrupt[] = {
      good.substr(0, 8) + "garbage after the signature",
      good.substr(0, idat + 30),  // cut inside the image data
      damaged,
      zero_width,
      qs_test::make_png(4096, 1),  // wider than any icon
  };
  // The reference URL from the intact ic07 alone. Each corrupt icp6 placed alongside it must give
  // exactly this URL.
  const auto fallback = icns_to_data_url(qs_test::make_icns({qs_test::icns_element("ic07", good)}));
  ASSERT_EQ(read_data_url(fallback), (FirstPixel{128, 128, {1, 2, 3, 255}}));
  for (std::size_t i = 0; i < std::size(corrupt); ++i) {
    // Per the comment above, icp6 is a type tried before ic07, so each corrupt copy is reached
    // first.
    const auto bad = qs_test::icns_element("icp6", corrupt[i]);
    EXPECT_EQ(icns_to_data_url(qs_test::make_icns({bad, qs_test::icns_element("ic07", good)})), fallback) << i;
    EXPECT_EQ(icns_to_data_url(qs_test::make_icns({bad})), "") << i;
  }
}

TEST(Icons, Base64AndDataUrl) {
  // These cover padding by input length mod 3: one byte ends in two '=', two bytes in one, three
  // bytes in none.
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xff\xfe\xfd\xfc"), "//79/A==");
  EXPECT_EQ(png_data_url("abc"), kPngPrefix + "YWJj");
}

TEST_F(Scan, BundlesNamesIconPathsAndIcons) {
  const std::string icns = qs_test::make_icns({qs_test::icns_element("ic07", qs_test::make_png(128, 128))});
  make_bundle(apps_, "Xml.app",
              make_plist({{"CFBundleName", std::string("Xml App")}, {"CFBundleIconFile", std::string("app")}}, false),
              {{"Resources/app.icns", icns}});
  make_bundle(
      apps_, "Bin.app",
      make_plist({{"CFBundleDisplayName", std::string("Binary")}, {"CFBundleIconFile", std::string("b.icns")}}, true),
      {{"Resources/b.icns", icns}});
  // CFBundleDisplayName holds a number here, not text.
  make_bundle(apps_, "Odd.app",
              make_plist({{"CFBundleDisplayName", 5}, {"CFBundleName", std::string("Named")}}, false));
  make_bundle(
      apps_, "Exe.app",
      make_plist({{"CFBundleExecutable", std::string("ExeName")}, {"CFBundleIconFile", std::string("missing")}}, true));
  make_bundle(apps_, "Broken.app", "not a property list");
  // Group is not a bundle; the Inner.app inside it must not be found, because the scan does not
  // descend into plain folders.
  fs::create_directories(apps_ / "Group" / "Inner.app" / "Contents");  // a folder without Info.plist
  make_bundle(apps_ / "Group", "Inner.app", make_plist({{"CFBundleName", std::string("Inner")}}, false));
  // A regular file with a bundle suffix is skipped.
  write_all(apps_ / "file.app", "a file");

  // Stderr is captured so the log lines for the broken plist and the missing icon can be checked.
  testing::internal::CaptureStderr();
  MervidKeyJsonConf conf;
  auto list = scan(conf);
  const std::string err = testing::internal::GetCapturedStderr();

  // Seven entries sit in apps_. Only Xml, Bin, Odd and Exe become applications; Broken, Group and
  // file.app are dropped.
  ASSERT_EQ(list.size(), 4u);
  auto* xml = find(list, "Xml App");
  ASSERT_TRUE(xml);
  EXPECT_EQ(xml->path, (apps_ / "Xml.app").string());
  EXPECT_EQ(xml->icon_path, (apps_ / "Xml.app/Contents/Resources/app.icns").string());
  EXPECT_EQ(xml->icon.rfind(kPngPrefix, 0), 0u);
  auto* bin = find(list, "Binary");
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->icon_path, (apps_ / "Bin.app/Contents/Resources/b.icns").string());
  // Both bundles carry the same icon family, so their data URLs are identical.
  EXPECT_EQ(bin->icon, xml->icon);
  auto* odd = find(list, "Unknown");  // a present non-text name does not fall through
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->icon_path, "Unknown");
  EXPECT_EQ(odd->icon, "");
  auto* exe = find(list, "ExeName");
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->icon, "");
  EXPECT_FALSE(find(list, "Inner"));
  EXPECT_NE(err.find("plist parse error " + (apps_ / "Broken.app/Contents/Info.plist").string() + ": "),
            std::string::npos);
  EXPECT_NE(err.find("icon crash " + (apps_ / "Exe.app/Contents/Resources/missing.icns").string()), std::string::npos);
}

TEST_F(Scan, IgnoredAndCustomRules) {
  make_bundle(apps_, "A.app", make_plist({{"CFBundleName", std::string("A")}}, false));
  make_bundle(apps_, "B.app", make_plist({{"CFBundleName", std::string("B")}}, false));
  MervidKeyJsonConf conf;
  // Names the bundle A as ignored.
  conf.ignored["A"] = "";
  // A custom entry takes the name B with a different path, and it hides the scanned B bundle.
  conf.custom.push_back({"B", "/elsewhere/B.app", "", ""});
  // A copy taken before the scan, since the scan may change conf.
  auto kept = conf;
  EXPECT_TRUE(scan(conf).empty());
  // A plain scan keeps the ignored list as it was.
  EXPECT_EQ(conf.ignored.count("A"), 1u);
  // A refresh clears the ignored list, so A is listed again. B stays hidden by its custom entry.
  auto refreshed = scan(kept, true);
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].name, "A");
  EXPECT_EQ(kept.ignored.count("A"), 0u);
}

TEST_F(Scan, GetInstalledPublishesTheWholeListAndSavesOnlyItsOwnChanges) {
  auto app_handle = qs_test::fake_app();
  make_bundle(apps_, "A.app", make_plist({{"CFBundleName", std::string("A")}}, false));
  make_bundle(apps_, "Hidden.app", make_plist({{"CFBundleName", std::string("Hidden")}}, false));
  const fs::path share = tmp_.path() / "share";
  write_all(share / "applications" / "editor.desktop",
            "[Desktop Entry]\nType=Application\nName=Editor\nIcon=editor\nExec=editor %F\n");
  write_all(share / "applications" / "hidden.desktop",
            "[Desktop Entry]\nType=Application\nName=Nope\nNoDisplay=true\n");
  write_all(share / "applications" / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\n");
  write_all(share / "icons" / "hicolor" / "48x48" / "apps" / "editor.png", qs_test::make_png(48, 48));
  // The scan reads bundles from apps_ and desktop entries and icons from share.
  platform::set_app_folders(std::make_shared<platform::AppFolders>(platform::AppFolders{{apps_}, {share}}));
  // Applies the lambda to the saved settings; returning true asks for the change to be saved.
  ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
              c.ignored["Hidden"] = "";
              c.custom = {{"C1", "/c1", "", ""}, {"C2", "/c2", "", ""}};
              return true;
            }),
            UpdateResult::Saved);

  auto list = get_installed(false);
  std::vector<std::string> names;
  for (const auto& a : list) names.push_back(a.name);
  // Custom first in reverse order, then bundles, then desktop entries.
  EXPECT_EQ(names, (std::vector<std::string>{"C2", "C1", "A", "Editor"}));
  // Index 3 is Editor, the only desktop entry listed. hidden.desktop has NoDisplay and
  // link.desktop is not an Application.
  EXPECT_EQ(list[3].path, (share / "applications" / "editor.desktop").string());
  // The icon name "editor" resolves to the 48x48 PNG under hicolor.
  EXPECT_EQ(list[3].icon_path, (share / "icons/hicolor/48x48/apps/editor.png").string());
  EXPECT_EQ(list[3].icon, png_data_url(testsupport::read_all(share / "icons/hicolor/48x48/apps/editor.png")));
  EXPECT_EQ(types::INSTALLED_APPS().snapshot().size(), 4u);
  EXPECT_FALSE(scan_in_progress());
  bool complete = false;
  for (const auto& e : app_handle->emitted())
    if (e.payload == R"({"evt_type":"ScanComplete","evt_data":4})") complete = true;
  EXPECT_TRUE(complete);

  // A refresh lists the hidden name again and takes it out of the saved ignored list.
  auto again = get_installed(true);
  // 5 is the earlier 4 plus Hidden, which the refresh no longer ignores.
  EXPECT_EQ(again.size(), 5u);
  EXPECT_EQ(MervidKeyJsonConf::read_from_file().ignored.count("Hidden"), 0u);
  // The refresh saved only its own change: the ignored entry is removed while both custom entries
  // stay.
  EXPECT_EQ(MervidKeyJsonConf::read_from_file().custom.size(), 2u);

  // The icon of an application added by hand: desktop entries and bundles.
  EXPECT_EQ(get_icon_by_path((share / "applications" / "editor.desktop").string()), list[3].icon);
  // A.app has no icon file, so the answer is empty, as it is for a path that does not exist.
  EXPECT_EQ(get_icon_by_path((apps_ / "A.app").string()), "");
  EXPECT_EQ(get_icon_by_path("/nowhere.app"), "");
}

TEST(DesktopEntries, Reader) {
  // In the value, "\s" becomes a space. The localized Name[de] and the keys of the later action
  // group do not replace the main fields.
  auto e = parse_desktop_entry(
      "# c\n[Desktop Entry]\nType=Application\nName=My\\sApp\nName[de]=Meine\nIcon=my-app\nTryExec=myapp\n"
      "[Desktop Action new]\nName=Other\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "My App");
  EXPECT_EQ(e->icon, "my-app");
  EXPECT_EQ(e->try_exec, "myapp");
  EXPECT_TRUE(e->listed());
  // Without a [Desktop Entry] group there is no entry.
  EXPECT_FALSE(parse_desktop_entry("Name=x\n"));
  // A value that is not valid UTF-8 rejects the whole entry.
  EXPECT_FALSE(parse_desktop_entry("[Desktop Entry]\nName=\xff\n"));
  EXPECT_FALSE(parse_desktop_entry("[Desktop Entry]\nType=Application\nName=A\nHidden=true\n")->listed());
}

TEST(IconLookup, OnlyRegularPngFilesWithinTheCap) {
  testsupport::TempDir tmp;
  const fs::path share = tmp.path();
  write_all(share / "icons/hicolor/128x128/apps/big.png", qs_test::make_png(128, 128));
  write_all(share / "icons/hicolor/48x48/apps/big.png", qs_test::make_png(48, 48));
  write_all(share / "icons/hicolor/scalable/apps/vector.svg", "<svg/>");
  write_all(share / "pixmaps/old.png", qs_test::make_png(16, 16));
  write_all(share / "pixmaps/fake.png", "not a png");
  fs::create_directories(share / "icons/hicolor/48x48/apps");
  ::mkfifo((share / "icons/hicolor/48x48/apps/fifo.png").c_str(), 0600);
  const std::vector<fs::path> dirs{share};
  // When sizes compete, the 128x128 file is chosen over the 48x48 one.
  EXPECT_EQ(find_png_icon("big", dirs), (share / "icons/hicolor/128x128/apps/big.png").string());
  EXPECT_EQ(find_png_icon("old.png", dirs), (share / "pixmaps/old.png").string());
  // An absolute path to an existing PNG is returned as it stands.
  EXPECT_EQ(find_png_icon((share / "pixmaps/old.png").string(), dirs), (share / "pixmaps/old.png").string());
  // Refused: SVG only, non-PNG content, a FIFO, names containing path separators, and the empty
  // name.
  for (const char* none : {"vector", "fake", "fifo", "../pixmaps/old", "", "sub/old"})
    EXPECT_EQ(find_png_icon(none, dirs), std::nullopt) << none;
}

TEST(Launching, RefusalsAndLaunchesThroughTheLauncher) {
  auto launcher = std::make_shared<platform::fake::FakeLauncher>();
  // The fake launcher records each launch as a kind and a target, and its result can be set.
  platform::set_launcher(launcher);
  testsupport::TempDir tmp;
  // Content only matters for existence; open_app checks the path before launching.
  write_all(tmp.path() / "app.desktop", "[Desktop Entry]\n");
  EXPECT_EQ(open_app("relative/app"), ResultCode::PathNotExists);
  EXPECT_EQ(open_app((tmp.path() / "missing").string()), ResultCode::PathNotExists);
  // These cover wrong schemes, a space, a leading dash, and a scheme that only starts with "http".
  // Each is refused before the launcher is called, as the next check shows.
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "ftp://h/", "https://h/a b", "-https://h", "httpx://h"})
    EXPECT_EQ(open_url(url), ResultCode::OpenFailed) << url;
  EXPECT_TRUE(launcher->launches().empty());

  EXPECT_EQ(open_app((tmp.path() / "app.desktop").string()), ResultCode::Success);
  // The scheme is accepted in uppercase, and the full URL is passed on unchanged.
  EXPECT_EQ(open_url("HTTPS://docs.example/a?token=1"), ResultCode::Success);
  // A launcher that reports failure maps to OpenFailed, yet the attempt is still recorded.
  launcher->set_result(false);
  EXPECT_EQ(open_url("http://docs.example/"), ResultCode::OpenFailed);
  using L = platform::fake::FakeLauncher::Launch;
  EXPECT_EQ(launcher->launches(), (std::vector<L>{{"app", (tmp.path() / "app.desktop").string()},
                                                  {"url", "HTTPS://docs.example/a?token=1"},
                                                  {"url", "http://docs.example/"}}));
  platform::set_launcher(nullptr);
  // With no launcher installed, the call fails rather than launching anything.
  EXPECT_EQ(open_url("https://docs.example/"), ResultCode::OpenFailed);  // no launcher installed

  // The log line of a binding shows kind, name and path, never the query.
  MervidKeyBind url_bind{MervidOptType::Url, {"Docs", "https://docs.example/p?token=secret#x", "icon", ""}};
  // The logged path drops the query and the fragment after the host and path.
  EXPECT_EQ(binding_log_text(url_bind),
            R"(MervidKeyBind { opt_type: Url, opt_data: Installed { name: "Docs", path: "https://docs.example/p" } })");
}

}  // namespace
