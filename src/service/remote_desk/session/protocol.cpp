#include "service/remote_desk/session/protocol.h"

#include <initializer_list>
#include <tuple>

#include "types/udp_event.h"
#include "utils/sjson_limits.h"

namespace service::remote_desk {

const char* notify_type_name(RdpNotifyType t) { return sjson::enum_name(t); }

PeerClient PeerClient::default_() { return PeerClient{}; }

PeerClient PeerClient::create_by_addr(std::string addr) {
  PeerClient p;
  p.addr = std::move(addr);
  return p;
}

std::string session_datagram_text(const sjson::OJson& rdp_notify) { return types::udp_event_text(rdp_notify); }

sjson::Json pair_info_tree(const RdpRequestPairInfo& pair) { return sjson::to_untyped(sjson::encode(pair)); }

sjson::Json local_pair_accepted_payload(const RdpRequestPairInfo& pair, const std::optional<std::string>& trust_uuid,
                                        bool trusted) {
  sjson::Json o = sjson::Json::object();
  o["pair"] = pair_info_tree(pair);
  o["trust_uuid"] = trust_uuid ? sjson::Json(*trust_uuid) : sjson::Json(nullptr);
  o["trusted"] = trusted;
  return o;
}

RdpNotify read_rdp_notify(const sjson::Json& v) { return from_untyped<RdpNotify>(v); }

RdpNotifyOf<RdpRequestPairInfo> read_pair_request(const sjson::Json& v) {
  return from_untyped<RdpNotifyOf<RdpRequestPairInfo>>(v);
}

RdpRejectInfo read_reject_info(const sjson::Json& v) {
  // The reason is read on its own: a reason this side does not know never costs the rest.
  std::optional<std::string> reason;
  sjson::Json rest = v;
  if (rest.is_object()) {
    if (const auto it = rest.find("reason"); it != rest.end()) {
      if (it->is_string() && it->get_ref<const std::string&>() == kRejectBusy) reason = kRejectBusy;
      rest.erase(it);
    }
  }
  RdpRejectInfo info;
  try {
    info = from_untyped<RdpRejectInfo>(rest);
  } catch (const std::exception&) {
    info = RdpRejectInfo{};  // the refusal counts; only its details are lost
  }
  info.reason = std::move(reason);
  return info;
}

PeerClient read_peer_client_text(std::string_view text) { return sjson::from_counted_text<PeerClient>(text); }

}  // namespace service::remote_desk

namespace {

namespace rd = service::remote_desk;

auto pair_fields() {
  using T = rd::RdpRequestPairInfo;
  return std::make_tuple(sjson::field("monitors", &T::monitors), sjson::field("os_info", &T::os_info),
                         sjson::field("screen_resolution", &T::screen_resolution), sjson::field("addr", &T::addr),
                         sjson::field("name", &T::name), sjson::field("device_id", &T::device_id),
                         sjson::field("session_id", &T::session_id), sjson::field("dir", &T::dir),
                         sjson::field("trust_uuid", &T::trust_uuid), sjson::field_default("automatic", &T::automatic));
}

auto confirm_fields() {
  using T = rd::RdpConfirmInfo;
  return std::make_tuple(
      sjson::field("addr", &T::addr), sjson::field("device_id", &T::device_id), sjson::field_default("name", &T::name),
      sjson::field_default("os_info", &T::os_info), sjson::field("session_id", &T::session_id),
      sjson::field("screen_resolution", &T::screen_resolution), sjson::field("trust_uuid", &T::trust_uuid));
}

}  // namespace

sjson::OJson sjson::Codec<rd::RdpRequestPairInfo>::encode(const rd::RdpRequestPairInfo& v) {
  return sjson::encode_record(v, pair_fields());
}

rd::RdpRequestPairInfo sjson::Codec<rd::RdpRequestPairInfo>::decode(const sjson::OJson& raw) {
  return sjson::decode_record<rd::RdpRequestPairInfo>(raw, pair_fields());
}

sjson::OJson sjson::Codec<rd::RdpConfirmInfo>::encode(const rd::RdpConfirmInfo& v) {
  return sjson::encode_record(v, confirm_fields());
}

rd::RdpConfirmInfo sjson::Codec<rd::RdpConfirmInfo>::decode(const sjson::OJson& raw) {
  return sjson::decode_record<rd::RdpConfirmInfo>(raw, confirm_fields());
}

namespace service::remote_desk {

bool stranger_text_may_act(std::string_view datagram) {
  // A kind is read as a JSON text equal to its name: written plainly, or with an escape in it.
  if (datagram.find('\\') != std::string_view::npos) return true;
  for (const std::string_view kind :
       {"\"RequestPair\"", "\"RequestConfirm\"", "\"RequestReject\"", "\"PairCancel\"", "\"Disconnect\""}) {
    if (datagram.find(kind) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace service::remote_desk
