// One received cross-screen datagram, read as the endpoint and the session event loop read it:
// the stranger text filter (what it drops holds no kind the loop takes from a stranger), the envelope (invalid UTF-8
// replaced first and its values counted, as the endpoint does; what it keeps holds at most the values admitted), the
// session message, then the payload of each kind that carries one (a Disconnect's, read into the fixed set of reasons;
// a refusal's, whose reason is kept only when it says "busy"). Every typed payload that is accepted is written again,
// in its own datagram, and must read back to the same written form.
#include <cmath>
#include <variant>

#include "fuzz_check.h"
#include "service/remote_desk/input/input_msg.h"
#include "service/remote_desk/session/end_reasons.h"
#include "service/remote_desk/session/protocol.h"
#include "types/udp_event.h"
#include "types/udp_fast_path.h"
#include "utils/sjson_limits.h"

namespace rd = service::remote_desk;

namespace {

// Writes `payload` as a session datagram, reads it back like a received one, and checks that the
// payload read from it writes the same.
template <class P, class Read>
void resend(rd::RdpNotifyType type, const P& payload, Read read) {
  const std::string datagram = rd::session_datagram_text(rd::rdp_notify_value(type, payload));
  types::GlobalUdpEvent back;
  try {
    back = types::parse_udp_event(datagram);
  } catch (const sjson::Error& e) {
    std::fprintf(stderr, "datagram: %s\nrefused: %s\n", datagram.c_str(), e.what());
    FUZZ_CHECK(false, "a written datagram reads back");
  }
  const rd::RdpNotify msg = rd::read_rdp_notify(back.evt_data);
  FUZZ_CHECK(msg.evt_type == type, "the kind survives the round trip");
  const P again = read(back, msg);
  FUZZ_CHECK(sjson::to_string(again) == sjson::to_string(payload), "the payload survives the round trip");
}

template <class P>
P payload_of(const types::GlobalUdpEvent&, const rd::RdpNotify& msg) {
  return rd::from_untyped<P>(msg.evt_data);
}

bool toc_finite(const rd::RdpTocType& v) {
  if (auto* i = std::get_if<rd::toc::Init>(&v)) return std::isfinite(i->x) && std::isfinite(i->y);
  if (auto* r = std::get_if<rd::toc::Release>(&v)) return std::isfinite(r->x) && std::isfinite(r->y);
  return true;
}

void read_payload(const types::GlobalUdpEvent& event, const rd::RdpNotify& msg) {
  using T = rd::RdpNotifyType;
  switch (msg.evt_type) {
    case T::RequestPair: {
      auto pair = rd::read_pair_request(event.evt_data).evt_data;
      resend(T::RequestPair, pair, [](const types::GlobalUdpEvent& e, const rd::RdpNotify&) {
        return rd::read_pair_request(e.evt_data).evt_data;
      });
      (void)rd::pair_info_tree(pair);
      break;
    }
    case T::RequestConfirm:
      resend(T::RequestConfirm, rd::from_untyped<rd::RdpConfirmInfo>(msg.evt_data), payload_of<rd::RdpConfirmInfo>);
      break;
    case T::RequestReject: {
      // What the page hears: a reason only when the peer said exactly "busy"; the record it reads
      // writes and reads back the same.
      const rd::RdpRejectInfo heard = rd::read_reject_info(msg.evt_data);
      FUZZ_CHECK(!heard.reason || *heard.reason == rd::kRejectBusy, "a refusal's reason is busy or none");
      resend(T::RequestReject, heard, payload_of<rd::RdpRejectInfo>);
      resend(T::RequestReject, rd::from_untyped<rd::RdpRejectInfo>(msg.evt_data), payload_of<rd::RdpRejectInfo>);
      break;
    }
    case T::TrustUpdate:
      resend(T::TrustUpdate, rd::from_untyped<rd::RdpTrustInfo>(msg.evt_data), payload_of<rd::RdpTrustInfo>);
      break;
    case T::ScreenPosition:
      resend(T::ScreenPosition, rd::from_untyped<rd::RdpDir>(msg.evt_data), payload_of<rd::RdpDir>);
      break;
    case T::RequestToC: {
      auto toc = rd::from_untyped<rd::RdpTocType>(msg.evt_data);
      (void)rd::toc_name(toc);
      // A ratio out of float range reads as an infinity, which is written as null.
      if (toc_finite(toc)) resend(T::RequestToC, toc, payload_of<rd::RdpTocType>);
      if (msg.release) {
        // The Release number beside it survives a round trip; a message without one writes none.
        const std::string text =
            sjson::dump(sjson::encode(rd::RdpNotifyOf<rd::RdpTocType>{T::RequestToC, toc, msg.release}));
        FUZZ_CHECK(rd::read_rdp_notify(sjson::parse_untyped(text)).release == msg.release,
                   "the Release number survives the round trip");
      }
      break;
    }
    case T::Disconnect: {
      // Whatever the peer wrote, the reason reported is one of the fixed set, and only its own
      // reason's exact text names another end than the user's.
      const rd::PeerEnd said = rd::read_disconnect_payload(msg.evt_data);
      FUZZ_CHECK(said != rd::PeerEnd::Silence, "a Disconnect is never read as silence");
      FUZZ_CHECK(rd::peer_gone_reason(rd::peer_end_reason(said)), "the reported reason says the peer is gone");
      if (said != rd::PeerEnd::Disconnect) {
        FUZZ_CHECK(msg.evt_data.is_string() && msg.evt_data.get_ref<const std::string&>().size() <= 16,
                   "only a known reason's text names another end");
      }
      break;
    }
    default:
      break;  // the other kinds carry nothing the event loop reads, or belong to the file transfer
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes(data, size);
  types::GlobalUdpEvent event;
  std::size_t weight = 0;
  try {
    auto read = types::read_weighed_datagram(bytes);
    event = std::move(read.event);
    weight = read.weight;
  } catch (const sjson::Error&) {
    return 0;
  }
  // What the endpoint's text filter drops unread from a stranger's object holds no kind the loop takes
  // from one, unless it holds more values than a stranger's datagram may.
  const auto start = bytes.find_first_not_of(" \t\r\n");
  const bool object = start != std::string_view::npos && bytes[start] == '{';
  if (object && !rd::stranger_text_may_act(bytes) &&
      sjson::value_bound(bytes, rd::stranger_datagram_value_bound()) <= rd::stranger_datagram_value_bound()) {
    const auto it = event.evt_data.is_object() ? event.evt_data.find("evt_type") : event.evt_data.end();
    if (event.evt_data.is_object() && it != event.evt_data.end() && it->is_string()) {
      try {
        const auto kind = rd::from_untyped<rd::RdpNotifyType>(*it);
        using T = rd::RdpNotifyType;
        FUZZ_CHECK(kind != T::RequestPair && kind != T::RequestConfirm && kind != T::RequestReject &&
                       kind != T::PairCancel && kind != T::Disconnect,
                   "a datagram the text filter drops holds no handshake kind");
      } catch (const sjson::Error&) {
      }
    }
  }
  // What the endpoint keeps holds at most the values admitted, and weighs at least those.
  const std::size_t values = fuzz::json_values(types::message_of(event));
  FUZZ_CHECK(values <= sjson::kMaxOutsideValues, "an envelope holds at most the values admitted");
  FUZZ_CHECK(weight >= types::kEnvelopeBytes + values * sizeof(sjson::Json), "an envelope weighs at least its values");
  // The envelope written around the same message reads back to the same message.
  const std::string written = types::udp_event_text(sjson::to_raw(event.evt_data));
  FUZZ_CHECK(sjson::dump(types::parse_udp_event(written).evt_data) == sjson::dump(event.evt_data),
             "the envelope's message survives the round trip");

  rd::RdpNotify msg;
  try {
    msg = rd::read_rdp_notify(event.evt_data);
  } catch (const sjson::Error&) {
    return 0;
  }
  try {
    read_payload(event, msg);
  } catch (const sjson::Error&) {
  }
  return 0;
}
