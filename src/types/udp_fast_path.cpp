#include "types/udp_fast_path.h"

#include <cstdint>
#include <cstring>

namespace types {

namespace {

constexpr std::string_view kHead = R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":[")";
constexpr std::string_view kAfterIndex = R"(,")";
constexpr std::string_view kAfterData = R"("]},"source_addr":")";
constexpr std::string_view kTail = R"("})";

// Byte classes of the texts the fast reader takes: printable ASCII without quotation mark or
// reverse solidus, and the Base64 alphabet. One table look-up per byte, no branches on ranges.
struct ByteClasses {
  bool plain[256] = {};
  bool base64[256] = {};
  constexpr ByteClasses() {
    for (int c = 0x20; c <= 0x7e; ++c) plain[c] = c != '"' && c != '\\';
    for (int c = 'A'; c <= 'Z'; ++c) base64[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) base64[c] = true;
    for (int c = '0'; c <= '9'; ++c) base64[c] = true;
    base64[static_cast<unsigned char>('+')] = base64[static_cast<unsigned char>('/')] =
        base64[static_cast<unsigned char>('=')] = true;
  }
};
constexpr ByteClasses kClasses;

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool literal(std::string_view lit) {
    if (s.size() - i < lit.size() || std::memcmp(s.data() + i, lit.data(), lit.size()) != 0) return false;
    i += lit.size();
    return true;
  }
  // The bytes of class `cls` up to the closing quotation mark (not consumed); nothing when another
  // byte comes first or the input ends.
  std::optional<std::string_view> text_of(const bool (&cls)[256]) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size(), start = i;
    std::size_t j = i;
    while (j < n && cls[p[j]]) ++j;
    if (j == n || p[j] != '"') return std::nullopt;
    i = j;
    return s.substr(start, j - start);
  }
  std::optional<std::string_view> plain_text() { return text_of(kClasses.plain); }
  std::optional<std::string_view> base64_text() { return text_of(kClasses.base64); }
  // A JSON integer without sign, fraction or exponent that fits 64 bits.
  std::optional<std::uint64_t> index() {
    const std::size_t start = i;
    std::uint64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return std::nullopt;
    return v;
  }
};

GlobalUdpEvent envelope_of(const FileDataView& v) {
  GlobalUdpEvent evt;
  evt.evt_type = GlobalUdpEvtType::RemoteDesk;
  evt.evt_data = sjson::Json::object();
  evt.evt_data["evt_type"] = "FileData";
  evt.file_data = FileDataFields{std::string(v.id), v.index, std::string(v.data)};
  evt.source_addr = std::string(v.source_addr);
  return evt;
}

}  // namespace

std::optional<FileDataView> match_file_data_view(std::string_view bytes) {
  Cursor c{bytes};
  if (!c.literal(kHead)) return std::nullopt;
  auto id = c.plain_text();
  if (!id || !c.literal("\",")) return std::nullopt;
  auto index = c.index();
  if (!index || !c.literal(kAfterIndex)) return std::nullopt;
  auto data = c.base64_text();
  if (!data || !c.literal(kAfterData)) return std::nullopt;
  auto source = c.plain_text();
  if (!source || !c.literal(kTail) || c.i != bytes.size()) return std::nullopt;
  return FileDataView{*id, *index, *data, *source};
}

std::optional<GlobalUdpEvent> match_file_data_envelope(std::string_view bytes) {
  auto v = match_file_data_view(bytes);
  if (!v) return std::nullopt;
  return envelope_of(*v);
}

sjson::TextCounts file_data_counts(const FileDataView& view, std::size_t bytes) {
  // Two objects (the envelope, the message), one array, five names, five commas, ten texts: the
  // names and the kinds fit in place; the id, the chunk and the source may not.
  sjson::TextCounts c;
  c.bytes = bytes;
  c.values = kFileDataValueBound;
  c.objects = 2;
  c.arrays = 1;
  c.members = 5;
  c.commas = 5;
  c.strings = 10;
  for (const auto text : {view.id, view.data, view.source_addr})
    if (text.size() > sjson::kInlineTextBytes) ++c.long_strings;
  return c;
}

ReadDatagram read_weighed_datagram(std::string_view bytes) {
  if (auto v = match_file_data_view(bytes))
    return {envelope_of(*v), envelope_weight(file_data_counts(*v, bytes.size()))};
  std::string replaced;
  const bool valid = sjson::is_valid_utf8(bytes);
  if (!valid) replaced = sjson::lossy_utf8(bytes);
  const std::string_view text = valid ? bytes : std::string_view(replaced);
  const sjson::TextCounts counts = sjson::count_text(text, sjson::kMaxOutsideValues);
  if (counts.values > sjson::kMaxOutsideValues)
    throw sjson::Error(sjson::too_many_values_text(sjson::kMaxOutsideValues));
  return {parse_udp_event(text), envelope_weight(counts)};
}

GlobalUdpEvent read_udp_datagram(std::string_view bytes) { return read_weighed_datagram(bytes).event; }

}  // namespace types
