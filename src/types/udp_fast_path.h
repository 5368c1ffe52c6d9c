#pragma once
// A fast reader for the one datagram that comes in bulk: the FileData envelope exactly as this
// program writes it,
//   {"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":["<id>",<index>,"<base64>"]},"source_addr":"<text>"}
// compact, keys in this order, texts of printable ASCII without escapes, the index a plain JSON
// integer that fits 64 bits, the chunk in the Base64 alphabet. Whatever it accepts is valid JSON
// that the strict module reads to the same value (so every rule of that module holds); anything
// else, however slightly different, is left to the strict module. Whatever it accepts is also
// counted and weighed exactly as the strict path counts and weighs its text (read_udp_datagram
// below): its value bound is kFileDataValueBound whatever the texts hold.
#include <cstdint>
#include <optional>
#include <string_view>

#include "types/udp_event.h"
#include "utils/sjson_limits.h"

namespace types {

// The fields of a FileData envelope of the shape above, as views into the datagram's bytes.
struct FileDataView {
  std::string_view id;
  std::uint64_t index = 0;
  std::string_view data;  // the chunk in Base64, not decoded yet
  std::string_view source_addr;
};

// The fields when `bytes` has exactly the shape above; nothing otherwise.
std::optional<FileDataView> match_file_data_view(std::string_view bytes);

// The envelope when `bytes` has exactly the shape above, its message in `file_data` (message_of
// gives the tree); nothing otherwise (read it with parse_udp_event then).
std::optional<GlobalUdpEvent> match_file_data_envelope(std::string_view bytes);

// The value bound (sjson::value_bound) of every datagram of the shape above.
inline constexpr std::size_t kFileDataValueBound = 12;
// sjson::count_text of a datagram of `bytes` bytes of the shape above whose fields are `view`,
// without reading it again.
sjson::TextCounts file_data_counts(const FileDataView& view, std::size_t bytes);

// What one envelope held by the endpoint's channel is counted as: the most its parsed text can
// hold (sjson::parsed_weight) and the envelope itself, shared.
inline constexpr std::size_t kEnvelopeBytes = sizeof(GlobalUdpEvent) + 64;
inline std::size_t envelope_weight(const sjson::TextCounts& counts) {
  return sjson::parsed_weight(counts) + kEnvelopeBytes;
}

// A datagram read, and its weight.
struct ReadDatagram {
  GlobalUdpEvent event;
  std::size_t weight = 0;
};

// The envelope of any datagram: the fast shape when it matches, else the strict module (invalid
// UTF-8 replaced first), the text's values counted before it is parsed. Throws sjson::Error when
// the datagram is not an envelope, or holds more than sjson::kMaxOutsideValues values (then it is
// never parsed). The weight is envelope_weight of the text read, counted.
ReadDatagram read_weighed_datagram(std::string_view bytes);
GlobalUdpEvent read_udp_datagram(std::string_view bytes);

}  // namespace types
