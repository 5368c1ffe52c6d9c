// One datagram on the discovery port, read as the listener reads it (JSON and text form). A
// record that is reported, announced again, reads back the same.
#include "fuzz_check.h"
#include "service/remote_desk/session/announcement.h"

namespace rd = service::remote_desk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes(data, size);
  const std::string source = "192.0.2.7";
  auto peer = rd::read_announcement(bytes, source, "own-session", false);
  if (!peer) return 0;
  FUZZ_CHECK(peer->addr == source, "the reported address is the datagram's source");
  FUZZ_CHECK(!peer->session_id || *peer->session_id != "own-session", "our own announcements are dropped");
  FUZZ_CHECK(!rd::read_announcement(bytes, source, "own-session", true), "datagrams from this computer are dropped");

  const bool json_form = bytes.starts_with(rd::kDiscoverJsonPrefix);
  const std::string again = json_form ? rd::json_announcement(*peer) : rd::text_announcement(peer->name, peer->os_info);
  auto back = rd::read_announcement(again, source, "own-session", false);
  FUZZ_CHECK(back.has_value(), "an announcement we write is read");
  FUZZ_CHECK(*back == *peer, "the announced record survives the round trip");
  return 0;
}
