#pragma once
// Fixture bundles made on the fly: information property lists (XML and binary, through libplist),
// ICNS files with PNG and classic (RLE + mask) elements, desktop entries and PNG icons.
#include <plist/plist.h>
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "global/globals.h"
#include "platform/fake/fake_app_handle.h"
#include "support/files.h"

namespace qs_test {

namespace fs = std::filesystem;

// A property-list dictionary of text values (an int value stands for "not a text").
using PlistValue = std::variant<std::string, int>;

inline std::string make_plist(const std::vector<std::pair<std::string, PlistValue>>& entries, bool binary) {
  plist_t dict = plist_new_dict();
  for (const auto& [k, v] : entries) {
    if (std::holds_alternative<std::string>(v))
      plist_dict_set_item(dict, k.c_str(), plist_new_string(std::get<std::string>(v).c_str()));
    else
      plist_dict_set_item(dict, k.c_str(), plist_new_uint(static_cast<uint64_t>(std::get<int>(v))));
  }
  char* out = nullptr;
  uint32_t len = 0;
  if (binary)
    plist_to_bin(dict, &out, &len);
  else
    plist_to_xml(dict, &out, &len);
  std::string s(out, len);
  if (binary)
    plist_to_bin_free(out);
  else
    plist_to_xml_free(out);
  plist_free(dict);
  return s;
}

// An RGBA PNG of w x h filled with one colour.
inline std::string make_png(unsigned w, unsigned h, std::uint8_t r = 200, std::uint8_t g = 10, std::uint8_t b = 10) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<std::uint8_t> row(w * 4);
  for (unsigned x = 0; x < w; ++x) {
    row[x * 4] = r;
    row[x * 4 + 1] = g;
    row[x * 4 + 2] = b;
    row[x * 4 + 3] = 255;
  }
  for (unsigned y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline void put_be32(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

// One ICNS element: 4-character type, big-endian length including the 8-byte header, data.
inline std::string icns_element(const std::string& type, const std::string& data) {
  std::string e = type;
  put_be32(e, static_cast<std::uint32_t>(data.size() + 8));
  return e + data;
}

// A whole ICNS file from its elements, in order.
inline std::string make_icns(const std::vector<std::string>& elements) {
  std::string body;
  for (const auto& e : elements) body += e;
  std::string f = "icns";
  put_be32(f, static_cast<std::uint32_t>(body.size() + 8));
  return f + body;
}

// Classic 24-bit image data (il32: 32x32, is32: 16x16) of one colour, RLE per channel.
inline std::string rle24_solid(unsigned pixels, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::string out;
  for (std::uint8_t c : {r, g, b}) {
    unsigned left = pixels;
    while (left > 0) {
      unsigned n = left > 130 ? 130 : left;
      if (n < 3) {  // literal run
        out.push_back(static_cast<char>(n - 1));
        for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0x80 + n - 3));
        out.push_back(static_cast<char>(c));
      }
      left -= n;
    }
  }
  return out;
}

inline std::string mask_solid(unsigned pixels) { return std::string(pixels, static_cast<char>(0xff)); }

// A bundle folder <dir>/<name> with Contents/Info.plist and optional files under Contents.
inline fs::path make_bundle(const fs::path& dir, const std::string& name, const std::string& plist,
                            const std::map<std::string, std::string>& files = {}) {
  fs::path b = dir / name;
  testsupport::write_all(b / "Contents" / "Info.plist", plist);
  for (const auto& [rel, content] : files) testsupport::write_all(b / "Contents" / rel, content);
  return b;
}

// A fresh recording application handle, installed as the process's handle.
inline std::shared_ptr<platform::fake::FakeAppHandle> fake_app() {
  auto app = std::make_shared<platform::fake::FakeAppHandle>();
  platform::set_app_handle(app);
  return app;
}

}  // namespace qs_test
