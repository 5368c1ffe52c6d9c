// The router: the inline path has every effect the loop's path has.
#include "unit/files/file_fixture.h"

namespace files_test {
namespace {

using rd::RdpNotifyType;

using Router = FileTest;

// A FileBatchEnd and a FileBatchAck count as contact from the peer whichever way they are read:
// through the session loop, or on the endpoint's receive thread (the inline reader); another
// computer's never do.
TEST_F(Router, BatchMessagesCountAsContactOnBothPaths) {
  rd::SessionMessageHandlers inline_only;
  inline_only.file_inline = rd::read_file_datagram_inline;
  rd::add_session_message_handlers(std::move(inline_only));
  const rd::SessionSendNow send_now = [](std::string_view, std::string_view) { return lib::Status{}; };
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"c1", "c.bin", 2, 2 * 1152, "c1"});

  struct Case {
    RdpNotifyType type;
    bool inline_path;
    const char* source;
    bool contact;
  };
  const Case cases[] = {
      {RdpNotifyType::FileBatchEnd, false, kPeer, true},       {RdpNotifyType::FileBatchEnd, true, kPeer, true},
      {RdpNotifyType::FileBatchAck, false, kPeer, true},       {RdpNotifyType::FileBatchAck, true, kPeer, true},
      {RdpNotifyType::FileBatchEnd, false, "10.0.0.9", false}, {RdpNotifyType::FileBatchEnd, true, "10.0.0.9", false},
      {RdpNotifyType::FileBatchAck, false, "10.0.0.9", false}, {RdpNotifyType::FileBatchAck, true, "10.0.0.9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rd::notify_type_name(c.type)) + (c.inline_path ? " inline" : " through the loop") +
                 " from " + c.source);
    rd::clear_peer_contact();
    rd::advance_fake_clock(5s);
    const std::string text =
        c.type == RdpNotifyType::FileBatchEnd
            ? rd::session_datagram_text(rd::rdp_notify_value(c.type, rd::FileBatchEndMsg{"c1", 0, 2}))
            : rd::session_datagram_text(rd::rdp_notify_value(c.type, rd::FileBatchAckMsg{"c1", 0, 2, {}}));
    if (c.inline_path) {
      rd::note_session_loop_position(3);
      // Another computer's datagram is left to the loop, which drops it.
      EXPECT_EQ(rd::read_datagram_inline(text, c.source, 3, send_now), c.contact) << "taken inline";
      rd::forget_session_loop_position();
    } else if (c.type == RdpNotifyType::FileBatchEnd) {
      says_from(c.source, c.type, rd::FileBatchEndMsg{"c1", 0, 2});
    } else {
      says_from(c.source, c.type, rd::FileBatchAckMsg{"c1", 0, 2, {}});
    }
    if (c.contact) {
      EXPECT_EQ(rd::last_peer_contact(), rd::mono_now());
    } else {
      EXPECT_FALSE(rd::last_peer_contact().has_value());
    }
  }
}

}  // namespace
}  // namespace files_test
