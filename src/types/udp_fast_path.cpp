#include "types/udp_fast_path.h"

#include <cstdint>

namespace types {

namespace {

constexpr std::string_view kHead = R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":[")";
constexpr std::string_view kAfterIndex = R"(,")";
constexpr std::string_view kAfterData = R"("]},"source_addr":")";
constexpr std::string_view kTail = R"("})";

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool literal(std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  }
  // A text of printable ASCII without quotation mark or reverse solidus, up to its closing quote
  // (not consumed).
  std::optional<std::string_view> plain_text() {
    const std::size_t start = i;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') return s.substr(start, i - start);
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
      ++i;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> base64_text() {
    const std::size_t start = i;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') return s.substr(start, i - start);
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '/' || c == '=';
      if (!ok) return std::nullopt;
      ++i;
    }
    return std::nullopt;
  }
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

}  // namespace

std::optional<GlobalUdpEvent> match_file_data_envelope(std::string_view bytes) {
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

  GlobalUdpEvent evt;
  evt.evt_type = GlobalUdpEvtType::RemoteDesk;
  sjson::Json payload = sjson::Json::array();
  payload.push_back(std::string(*id));
  payload.push_back(*index);
  payload.push_back(std::string(*data));
  evt.evt_data = sjson::Json::object();
  evt.evt_data["evt_type"] = "FileData";
  evt.evt_data["evt_data"] = std::move(payload);
  evt.source_addr = std::string(*source);
  return evt;
}

GlobalUdpEvent read_udp_datagram(std::string_view bytes) {
  if (auto evt = match_file_data_envelope(bytes)) return std::move(*evt);
  return sjson::is_valid_utf8(bytes) ? parse_udp_event(bytes) : parse_udp_event(sjson::lossy_utf8(bytes));
}

}  // namespace types
