// One received datagram as the file-transfer path reads it: the fast FileData reader must agree
// with the strict module, counted as the endpoint counts, on every input, and weigh what it takes
// as the strict path weighs the same text; a file message's payload that reads is written again and
// must read back the same; a chunk decodes or gives one of the decoder's texts; an announced name
// becomes a single safe component.
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz_check.h"
#include "service/remote_desk/files/file_msg.h"
#include "service/remote_desk/files/names.h"
#include "types/udp_fast_path.h"
#include "utils/base64.h"

namespace rd = service::remote_desk;

namespace {

// The text the strict path reads: the datagram, its invalid UTF-8 replaced.
std::string text_of(std::string_view bytes) {
  return sjson::is_valid_utf8(bytes) ? std::string(bytes) : sjson::lossy_utf8(bytes);
}

// The strict module's reading of a datagram within the endpoint's value bound.
std::optional<types::GlobalUdpEvent> strict(std::string_view bytes) {
  const std::string text = text_of(bytes);
  if (sjson::value_bound(text) > sjson::kMaxOutsideValues) return std::nullopt;
  try {
    return types::parse_udp_event(text);
  } catch (const sjson::Error&) {
    return std::nullopt;
  }
}

template <class P>
void round_trip(rd::RdpNotifyType type, const sjson::Json& data) {
  P payload;
  try {
    payload = rd::read_file_payload<P>(data);
  } catch (const sjson::Error&) {
    return;
  }
  const auto back = types::parse_udp_event(rd::file_datagram(type, payload));
  const auto msg = rd::read_rdp_notify(back.evt_data);
  FUZZ_CHECK(msg.evt_type == type, "the kind survives the round trip");
  FUZZ_CHECK(rd::read_file_payload<P>(msg.evt_data) == payload, "the payload survives the round trip");
}

void check_name(const std::string& announced) {
  const std::string name = rd::received_file_name(announced);
  FUZZ_CHECK(!name.empty() && name.size() <= rd::kMaxFileNameBytes, "a name of 1 to 255 bytes");
  FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos, "one component");
  FUZZ_CHECK(name[0] != '.', "never hidden, never . or ..");
  for (unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7f, "no control characters");
  if (sjson::is_valid_utf8(announced)) FUZZ_CHECK(sjson::is_valid_utf8(name), "valid text stays valid");
  // The name taken: each alternative fits the file system too, and differs from the name.
  for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{10}, std::numeric_limits<std::uint64_t>::max()}) {
    const std::string alt = rd::duplicate_file_name(name, n);
    FUZZ_CHECK(alt.size() <= rd::kMaxFileNameBytes && alt != name, "an alternative of at most 255 bytes");
    FUZZ_CHECK(alt.find('/') == std::string::npos && alt[0] != '.', "an alternative is one visible component");
    if (sjson::is_valid_utf8(name)) FUZZ_CHECK(sjson::is_valid_utf8(alt), "valid text stays valid");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes(data, size);
  check_name(std::string(bytes));
  const auto decoded = utils::base64_decode(bytes);
  if (decoded.ok()) FUZZ_CHECK(utils::base64_encode(*decoded) == bytes, "canonical Base64 only");
  char room[64];
  const auto into = utils::base64_decode_to(bytes, room, sizeof room);
  FUZZ_CHECK(into.ok() == decoded.ok(), "decoding into a buffer refuses what decoding refuses");
  if (!into.ok()) FUZZ_CHECK(into.error() == decoded.error(), "with the same text");
  if (into.ok()) {
    FUZZ_CHECK(*into == decoded->size(), "and counts the same bytes");
    if (*into <= sizeof room) FUZZ_CHECK(std::string_view(room, *into) == *decoded, "written as decoded");
  }

  const auto reference = strict(bytes);
  std::optional<types::GlobalUdpEvent> fast;
  try {
    const auto read = types::read_weighed_datagram(bytes);
    const std::string text = text_of(bytes);
    FUZZ_CHECK(read.weight == types::envelope_weight(sjson::count_text(text)),
               "what is taken weighs as the strict path weighs its text");
    fast = read.event;
  } catch (const sjson::Error&) {
  }
  FUZZ_CHECK(reference.has_value() == fast.has_value(), "the fast reader accepts what the strict module accepts");
  if (!fast) return 0;
  FUZZ_CHECK(types::message_of(*reference) == types::message_of(*fast) && reference->source_addr == fast->source_addr,
             "the fast reader reads the same value");

  rd::RdpNotify msg;
  try {
    msg = rd::read_rdp_notify(types::message_of(*fast));
  } catch (const sjson::Error&) {
    return 0;
  }
  using T = rd::RdpNotifyType;
  switch (msg.evt_type) {
    case T::FileName:
      round_trip<rd::FileNameMsg>(msg.evt_type, msg.evt_data);
      break;
    case T::FileStart:
      round_trip<rd::FileStartMsg>(msg.evt_type, msg.evt_data);
      break;
    case T::FileData:
      round_trip<rd::FileDataMsg>(msg.evt_type, msg.evt_data);
      break;
    case T::FileBatchEnd:
      round_trip<rd::FileBatchEndMsg>(msg.evt_type, msg.evt_data);
      break;
    case T::FileBatchAck:
      round_trip<rd::FileBatchAckMsg>(msg.evt_type, msg.evt_data);
      break;
    case T::FileMissing:
      round_trip<rd::FileMissingMsg>(msg.evt_type, msg.evt_data);
      break;
    case T::FileResult:
      round_trip<rd::FileResultMsg>(msg.evt_type, msg.evt_data);
      break;
    case T::FileEnd:
    case T::FileCancel:
      round_trip<std::string>(msg.evt_type, msg.evt_data);
      break;
    default:
      break;
  }
  return 0;
}
