#include "service/installed/icons.h"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

extern "C" {
#include <icns.h>
}

#include "utils/bundle_info.h"

namespace service::installed {

namespace {

constexpr const char* kPngPrefix = "data:image/png;base64,";

struct PreferredType {
  const char (&name)[5];
  bool with_mask;  // is32, il32, it32: decoded together with their mask
  bool mask_only;  // s8mk, l8mk, t8mk: an alpha-only image
};

const std::vector<PreferredType>& preference_order() {
  static const std::vector<PreferredType> order = {
      {"icp6", false, false}, {"ic12", false, false}, {"il32", true, false},  {"l8mk", false, true},
      {"icp5", false, false}, {"ic11", false, false}, {"is32", true, false},  {"s8mk", false, true},
      {"icp4", false, false}, {"it32", true, false},  {"t8mk", false, true},  {"ic07", false, false},
      {"ic13", false, false}, {"ic08", false, false}, {"ic14", false, false}, {"ic09", false, false},
      {"ic10", false, false}};
  return order;
}

struct PngWriter {
  std::string out;
  char error[200] = {0};
};

void png_write(png_structp p, png_bytep data, png_size_t n) {
  static_cast<PngWriter*>(png_get_io_ptr(p))->out.append(reinterpret_cast<const char*>(data), n);
}
void png_flush(png_structp) {}
void png_fail(png_structp p, png_const_charp msg) {
  auto* w = static_cast<PngWriter*>(png_get_error_ptr(p));
  std::strncpy(w->error, msg ? msg : "png error", sizeof(w->error) - 1);
  png_longjmp(p, 1);
}
void png_warn(png_structp, png_const_charp) {}

// libpng reports errors by longjmp back to the setjmp of the function that runs its calls. A local
// of that function changed after setjmp is undefined after the jump, and C++ objects between the
// two are skipped without their destructors. So each function that calls setjmp below takes one
// pointer to a job record, changes no local of its own after setjmp, and holds no C++ object:
// everything it computes goes into the record, which lives in the caller's frame.

// One image to write: filled in by encode_png, read by write_png_calls.
struct PngWriteJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const icns_image_t* image = nullptr;
  int color_type = 0;
  std::size_t row_bytes = 0;
  std::uint32_t next_row = 0;
};

// The libpng calls of one write; false when libpng reported an error (the writer's text holds it).
bool write_png_calls(PngWriteJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_set_IHDR(job->png, job->info, job->image->imageWidth, job->image->imageHeight, 8, job->color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(job->png, job->info);
  for (job->next_row = 0; job->next_row < job->image->imageHeight; ++job->next_row)
    png_write_row(job->png, job->image->imageData + job->next_row * job->row_bytes);
  png_write_end(job->png, nullptr);
  return true;
}

// Encodes one decoded image; false (with `w.error`) when the encoder refuses it.
bool encode_png(const icns_image_t& img, bool alpha_only, PngWriter& w) {
  int color_type;
  switch (img.imageChannels) {
    case 4:
      color_type = PNG_COLOR_TYPE_RGBA;
      break;
    case 3:
      color_type = PNG_COLOR_TYPE_RGB;
      break;
    case 2:
      color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case 1:
      color_type = alpha_only ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
      break;
    default:
      std::strcpy(w.error, "unsupported pixel layout");
      return false;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(img.imageWidth) * img.imageChannels;
  // A layout whose rows do not match the colour type (an alpha-only mask written as grey with
  // alpha) is what the encoder refuses.
  const std::size_t expected_row =
      static_cast<std::size_t>(img.imageWidth) * (color_type == PNG_COLOR_TYPE_RGBA         ? 4
                                                  : color_type == PNG_COLOR_TYPE_RGB        ? 3
                                                  : color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                                            : 1);
  if (img.imageWidth == 0 || img.imageHeight == 0 || img.imagePixelDepth != 8 || row_bytes != expected_row ||
      img.imageDataSize < row_bytes * img.imageHeight || !img.imageData) {
    std::strcpy(w.error, "image data does not match its PNG layout");
    return false;
  }
  PngWriteJob job;
  job.image = &img;
  job.color_type = color_type;
  job.row_bytes = row_bytes;
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_fail, png_warn);
  if (!job.png) {
    std::strcpy(w.error, "out of memory");
    return false;
  }
  job.info = png_create_info_struct(job.png);
  if (!job.info) {
    png_destroy_write_struct(&job.png, nullptr);
    std::strcpy(w.error, "out of memory");
    return false;
  }
  png_set_write_fn(job.png, &w, png_write, png_flush);
  const bool ok = write_png_calls(&job);
  png_destroy_write_struct(&job.png, &job.info);
  return ok;
}

struct PngReader {
  std::string_view in;
  std::size_t pos = 0;
};

void png_read(png_structp p, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(p));
  if (n > r->in.size() - r->pos) png_error(p, "truncated PNG");
  std::memcpy(out, r->in.data() + r->pos, n);
  r->pos += n;
}
void png_read_fail(png_structp p, png_const_charp) { png_longjmp(p, 1); }

constexpr std::uint32_t kMaxIconSide = 2048;

// One PNG to read: filled in by read_png_header, its rows by read_png_rows.
struct PngReadJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  png_bytep* rows = nullptr;  // one pointer per row, set by the caller between the two steps
};

// The header and the transformations to 8-bit RGBA; false when the PNG does not read, or is
// empty, larger than kMaxIconSide or of another layout after the transformations.
bool read_png_header(PngReadJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_read_info(job->png, job->info);
  job->width = png_get_image_width(job->png, job->info);
  job->height = png_get_image_height(job->png, job->info);
  if (job->width == 0 || job->height == 0 || job->width > kMaxIconSide || job->height > kMaxIconSide) return false;
  png_set_expand(job->png);
  png_set_strip_16(job->png);
  png_set_gray_to_rgb(job->png);
  png_set_add_alpha(job->png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(job->png);
  png_read_update_info(job->png, job->info);
  return png_get_rowbytes(job->png, job->info) == static_cast<png_size_t>(job->width) * 4;
}

// The pixels into the rows the caller set; false when the data does not decode.
bool read_png_rows(PngReadJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_read_image(job->png, job->rows);
  return true;
}

// Decodes a PNG held in an element (the newer element types carry one) into 8-bit RGBA; false
// when it does not decode or is larger than kMaxIconSide. `pixels` is owned by the caller.
bool decode_png_rgba(std::string_view bytes, icns_image_t& image) {
  PngReader reader{bytes, 0};
  PngReadJob job;
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_read_fail, png_warn);
  if (!job.png) return false;
  job.info = png_create_info_struct(job.png);
  if (!job.info) {
    png_destroy_read_struct(&job.png, nullptr, nullptr);
    return false;
  }
  png_set_read_fn(job.png, &reader, png_read);
  icns_byte_t* pixels = nullptr;
  std::vector<png_bytep> rows;
  bool ok = read_png_header(&job);
  if (ok) {
    const std::size_t row_bytes = static_cast<std::size_t>(job.width) * 4;
    pixels = static_cast<icns_byte_t*>(std::malloc(row_bytes * job.height));
    ok = pixels != nullptr;
    if (ok) {
      rows.resize(job.height);
      for (png_uint_32 y = 0; y < job.height; ++y) rows[y] = pixels + static_cast<std::size_t>(y) * row_bytes;
      job.rows = rows.data();
      ok = read_png_rows(&job);
    }
  }
  png_destroy_read_struct(&job.png, &job.info, nullptr);
  if (!ok) {
    std::free(pixels);
    return false;
  }
  image.imageWidth = job.width;
  image.imageHeight = job.height;
  image.imageChannels = 4;
  image.imagePixelDepth = 8;
  image.imageDataSize = job.width * job.height * 4;
  image.imageData = pixels;
  return true;
}

std::uint32_t be32(std::string_view s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// The family's own length when its header and every element header are consistent with it and
// with the bytes at hand; nullopt otherwise (the ICNS reader is never given such bytes: some of its
// error paths leak).
std::optional<std::size_t> icns_family_length(std::string_view b) {
  if (b.size() < 8 || b.substr(0, 4) != "icns") return std::nullopt;
  const std::size_t declared = be32(b, 4);
  if (declared < 8 || declared > b.size()) return std::nullopt;
  std::size_t off = 8;
  while (off + 8 <= declared) {
    const std::size_t len = be32(b, off + 4);
    if (len < 8 || len > declared - off) return std::nullopt;
    off += len;
  }
  if (off != declared) return std::nullopt;
  return declared;
}

std::uint32_t type_code_of(std::string_view t) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(t[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(t[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(t[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(t[3]));
}

struct FamilyFree {
  void operator()(icns_family_t* f) const { std::free(f); }
};

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string png_data_url(std::string_view png) { return kPngPrefix + base64_encode(png); }

bool is_png(std::string_view bytes) {
  static const char sig[] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
  return bytes.size() >= sizeof sig && std::memcmp(bytes.data(), sig, sizeof sig) == 0;
}

namespace {

// Classic 24-bit data: per channel (red, green, blue) a run-length stream of w*h bytes. false when
// the stream does not fill exactly the image.
bool decode_rle24(std::string_view data, std::size_t pixels, std::vector<std::uint8_t>& rgba) {
  rgba.assign(pixels * 4, 0xff);
  std::size_t in = 0;
  for (int channel = 0; channel < 3; ++channel) {
    std::size_t out = 0;
    while (out < pixels) {
      if (in >= data.size()) return false;
      const unsigned c = static_cast<unsigned char>(data[in++]);
      if (c < 0x80) {
        const std::size_t n = c + 1;
        if (n > pixels - out || n > data.size() - in) return false;
        for (std::size_t i = 0; i < n; ++i) rgba[(out++) * 4 + channel] = static_cast<std::uint8_t>(data[in++]);
      } else {
        const std::size_t n = c - 0x80 + 3;
        if (n > pixels - out || in >= data.size()) return false;
        const auto v = static_cast<std::uint8_t>(data[in++]);
        for (std::size_t i = 0; i < n; ++i) rgba[(out++) * 4 + channel] = v;
      }
    }
  }
  return true;
}

// A JPEG 2000 element of a type the ICNS reader knows (ic08, ic09, ic10), decoded by it from a
// family of that one, already checked element.
bool decode_with_icns_reader(std::string_view type, std::string_view payload, icns_image_t& image) {
  static const bool quiet = [] {
    icns_set_print_errors(0);
    return true;
  }();
  (void)quiet;
  std::string family = "icns";
  auto put = [&](std::uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) family.push_back(static_cast<char>((v >> sh) & 0xff));
  };
  put(static_cast<std::uint32_t>(payload.size() + 16));
  family += type;
  put(static_cast<std::uint32_t>(payload.size() + 8));
  family += payload;
  std::vector<icns_byte_t> data(family.begin(), family.end());
  icns_family_t* raw = nullptr;
  const int imported = icns_import_family_data(static_cast<icns_size_t>(data.size()), data.data(), &raw);
  std::unique_ptr<icns_family_t, FamilyFree> owner(raw);
  if (imported != ICNS_STATUS_OK || !raw) return false;
  icns_element_t* element = nullptr;
  if (icns_get_element_from_family(raw, type_code_of(type), &element) != ICNS_STATUS_OK || !element) return false;
  const int rc = icns_get_image_from_element(element, &image);
  std::free(element);
  if (rc != ICNS_STATUS_OK) {
    icns_free_image(&image);
    return false;
  }
  return true;
}

}  // namespace

std::string icns_to_data_url(std::string_view icns) {
  if (icns.size() < 8 || icns.substr(0, 4) != "icns") throw IconError("not an ICNS file");
  if (icns.size() > kMaxIconFileBytes) throw IconError("ICNS file too large");
  const auto length = icns_family_length(icns);
  if (!length) throw IconError("ICNS elements cannot be read");
  // The elements, checked against the family's length; the first of each type counts.
  std::map<std::string, std::string_view> elements;
  for (std::size_t off = 8; off < *length;) {
    const std::size_t len = be32(icns, off + 4);
    elements.emplace(std::string(icns.substr(off, 4)), icns.substr(off + 8, len - 8));
    off += len;
  }

  for (const auto& t : preference_order()) {
    auto it = elements.find(t.name);
    if (it == elements.end()) continue;
    const std::string_view data = it->second;
    const std::size_t side = t.name[1] == 's' || t.name[0] == 's'   ? 16
                             : t.name[0] == 'l' || t.name[1] == 'l' ? 32
                                                                    : 128;
    icns_image_t image{};
    std::vector<std::uint8_t> pixels;
    bool decoded = false;
    bool from_reader = false;
    if (t.mask_only) {
      // A mask reached on its own decodes to an alpha-only image (one byte per pixel), which the
      // PNG encoder refuses for its colour type: the read fails and later types are not tried.
      if (data.size() != side * side) continue;  // cannot be decoded: counts as absent
      throw IconError("PNG encoding refused: an alpha-only image");
    }
    if (t.with_mask) {
      static const std::map<std::string, std::string> mask_of = {{"is32", "s8mk"}, {"il32", "l8mk"}, {"it32", "t8mk"}};
      auto mask = elements.find(mask_of.at(t.name));
      if (mask == elements.end() || mask->second.size() != side * side) continue;  // no usable mask: absent
      std::string_view rle = data;
      if (std::string_view(t.name) == "it32" && rle.size() >= 4 && rle.substr(0, 4) == std::string_view("\0\0\0\0", 4))
        rle.remove_prefix(4);
      if (!decode_rle24(rle, side * side, pixels)) continue;
      for (std::size_t i = 0; i < side * side; ++i) pixels[i * 4 + 3] = static_cast<std::uint8_t>(mask->second[i]);
      image.imageWidth = image.imageHeight = static_cast<std::uint32_t>(side);
      image.imageChannels = 4;
      image.imagePixelDepth = 8;
      image.imageDataSize = static_cast<std::uint32_t>(pixels.size());
      image.imageData = pixels.data();
      decoded = true;
    } else if (is_png(data)) {
      decoded = decode_png_rgba(data, image);  // malloc'ed pixels
      from_reader = decoded;
    } else if (std::string_view(t.name).substr(0, 3) == "ic0" || std::string_view(t.name) == "ic10") {
      const std::string_view n(t.name);
      if (n == "ic08" || n == "ic09" || n == "ic10") {
        decoded = decode_with_icns_reader(n, data, image);
        from_reader = decoded;
      }
    }
    if (!decoded) continue;  // cannot be decoded: counts as absent
    PngWriter w;
    const bool ok = encode_png(image, false, w);
    if (from_reader) icns_free_image(&image);
    if (!ok) throw IconError(std::string("PNG encoding refused: ") + w.error);
    return png_data_url(w.out);
  }
  return "";
}

std::string icon_data_url_from_file(const std::string& icon_path) {
  auto bytes = utils::read_regular_file(icon_path, kMaxIconFileBytes);
  if (!bytes) throw IconError("icon file cannot be read");
  return icns_to_data_url(*bytes);
}

std::optional<std::string> find_png_icon(const std::string& icon, const std::vector<std::filesystem::path>& data_dirs) {
  auto usable = [](const std::string& p) -> bool {
    auto bytes = utils::read_regular_file(p, kMaxPngIconBytes);
    return bytes && is_png(*bytes);
  };
  if (icon.empty() || icon.find('\0') != std::string::npos) return std::nullopt;
  if (icon.front() == '/') {
    if (icon.size() < 4 || icon.substr(icon.size() - 4) != ".png") return std::nullopt;
    return usable(icon) ? std::optional<std::string>(icon) : std::nullopt;
  }
  if (icon.find('/') != std::string::npos || icon == "." || icon == "..") return std::nullopt;
  std::string name = icon;
  if (name.size() > 4 && name.substr(name.size() - 4) == ".png") name.resize(name.size() - 4);
  static const char* sizes[] = {"128x128", "96x96", "64x64", "48x48", "256x256", "512x512",
                                "72x72",   "36x36", "32x32", "24x24", "22x22",   "16x16"};
  for (const auto& dir : data_dirs) {
    for (const char* size : sizes) {
      const auto p = (dir / "icons" / "hicolor" / size / "apps" / (name + ".png")).string();
      if (usable(p)) return p;
    }
    const auto p = (dir / "pixmaps" / (name + ".png")).string();
    if (usable(p)) return p;
  }
  return std::nullopt;
}

}  // namespace service::installed
