#pragma once
// The cross-screen session protocol: one message, `RdpNotify`, with its kind and the records the
// session kinds carry. The same written form goes to the peer (inside a datagram envelope) and to
// our own interface (inside a "notify" event).
//
// Field kinds: plain members are required, std::optional members are optional (left out when
// absent, null reads as absent), and the few defaulted members (`automatic`, and `name` / `os_info`
// of RdpConfirmInfo) take their default when the key is missing but refuse null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/screen.h"
#include "utils/sjson.h"

namespace service::remote_desk {

// The edge of this screen beyond which the peer's screen lies, and a screen's size: shared with the
// command table (types/screen.h).
using types::dir_name;
using types::opposite;
using types::RdpDir;
using types::ScreenResolution;

enum class RdpNotifyType {
  Discover = 0,
  RequestPair,
  RequestConfirm,
  RequestReject,
  PairCancel,
  TrustUpdate,
  ScreenPosition,
  RequestToC,
  FileName,
  FileStart,
  FileData,
  FileBatchEnd,
  FileBatchAck,
  FileEnd,
  FileMissing,
  FileCancel,
  FileResult,
  FileTransferSwitch,
  LockScreen,
  Disconnect,
  Heartbeat,
  PeerDisconnected,
  LocalPairAccepted,
  LocalPairRejected,
};

const char* notify_type_name(RdpNotifyType t);

// The kind of a network interface, written in lower case.
enum class NetworkType { wifi = 0, ethernet = 1, other = 2 };

struct Monitor {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;
  std::uint64_t index = 0;
  bool operator==(const Monitor&) const = default;
};

// What a computer announces about itself; also the session's current peer.
struct PeerClient {
  std::optional<std::string> device_id;
  std::string addr;
  std::string name;
  std::string os_info;
  std::optional<std::string> interface_name;
  std::optional<NetworkType> network_type;
  std::optional<std::string> mac_address;
  std::optional<std::string> session_id;
  std::optional<ScreenResolution> screen_resolution;
  bool remember = false;

  // Every text empty, every optional absent, remember false.
  static PeerClient default_();
  static PeerClient create_by_addr(std::string addr);
  // This computer's announcement for one of its addresses (identity.cpp).
  static PeerClient local(std::string addr);
  bool operator==(const PeerClient&) const = default;
};

// RequestPair payload; also the `pair` argument of the pairing-window commands.
struct RdpRequestPairInfo {
  std::vector<Monitor> monitors;
  std::string os_info;
  std::optional<ScreenResolution> screen_resolution;
  std::string addr;
  std::string name;
  std::optional<std::string> device_id;
  std::optional<std::string> session_id;
  RdpDir dir = RdpDir::Left;
  std::optional<std::string> trust_uuid;
  bool automatic = false;  // defaulted

  // `screen_resolution` is always this computer's (identity.cpp).
  static RdpRequestPairInfo new_(std::vector<Monitor> monitors, std::string os_info, std::string addr, std::string name,
                                 std::optional<std::string> device_id, std::optional<std::string> session_id,
                                 RdpDir dir, std::optional<std::string> trust_uuid, bool automatic);
  // This computer's request (identity.cpp).
  static RdpRequestPairInfo local(std::string addr, std::string session_id, RdpDir dir,
                                  std::optional<std::string> trust_uuid, bool automatic);
  bool operator==(const RdpRequestPairInfo&) const = default;
};

// RequestConfirm payload.
struct RdpConfirmInfo {
  std::string addr;
  std::optional<std::string> device_id;
  std::string name;     // defaulted: ""
  std::string os_info;  // defaulted: ""
  std::optional<std::string> session_id;
  std::optional<ScreenResolution> screen_resolution;
  std::optional<std::string> trust_uuid;
  bool operator==(const RdpConfirmInfo&) const = default;
};

// RequestReject payload. `reason` is kRejectBusy when this computer refused because it was busy (in
// a session, in another pairing, or the two requests crossed); left out when its user or its hold
// refused. Older peers skip the key and read any refusal as the user's.
struct RdpRejectInfo {
  std::string addr;
  std::optional<std::string> trust_uuid;
  std::optional<std::string> reason;
  bool operator==(const RdpRejectInfo&) const = default;
};
inline constexpr const char* kRejectBusy = "busy";

// TrustUpdate payload.
struct RdpTrustInfo {
  std::string addr;
  std::string trust_uuid;
  bool operator==(const RdpTrustInfo&) const = default;
};

// One session message with its payload. `RdpNotify` holds the payload untyped, as received.
// `release`, beside the payload of a hand-over (RequestToC Init or Release) only: a Release carries
// its number (each side counts the Releases it sends in a session, from 1); an Init the newest
// number of the peer's Releases its sender had heard (0: none). Written only when set; a peer that
// does not know it reads the message as before, and one that reads it badly takes it as absent.
template <class P>
struct RdpNotifyOf {
  RdpNotifyType evt_type = RdpNotifyType::Heartbeat;
  P evt_data{};
  std::optional<std::uint64_t> release{};
};
using RdpNotify = RdpNotifyOf<sjson::Json>;

// --- writing -------------------------------------------------------------------------------------

// The message as a JSON tree in writing order ({"evt_type", "evt_data"}).
template <class P>
sjson::OJson rdp_notify_value(RdpNotifyType type, const P& payload);
// The message as compact JSON text.
template <class P>
std::string rdp_notify_text(RdpNotifyType type, const P& payload) {
  return sjson::dump(rdp_notify_value(type, payload));
}

// The datagram text of one session message: {"evt_type":"RemoteDesk","evt_data":msg,"source_addr":""}.
std::string session_datagram_text(const sjson::OJson& rdp_notify);

// The pair record as an untyped value (keys come out in ascending byte order when written).
sjson::Json pair_info_tree(const RdpRequestPairInfo& pair);
// The LocalPairAccepted payload: {"pair": tree, "trust_uuid": text or null, "trusted": bool}.
sjson::Json local_pair_accepted_payload(const RdpRequestPairInfo& pair, const std::optional<std::string>& trust_uuid,
                                        bool trusted);

// --- reading -------------------------------------------------------------------------------------

// Reads a typed value from an untyped one (already parsed: a repeated key kept its last value).
// Throws sjson::Error naming the cause.
template <class T>
T from_untyped(const sjson::Json& v) {
  return sjson::decode<T>(sjson::to_raw(v));
}

RdpNotify read_rdp_notify(const sjson::Json& v);
RdpNotifyOf<RdpRequestPairInfo> read_pair_request(const sjson::Json& v);
// A received refusal's payload: `reason` kept only when it says exactly kRejectBusy, whatever else
// the payload holds; the rest as the record reads, or nothing of it when it does not read (the
// refusal still counts). Never throws. `addr` is left for the caller to set.
RdpRejectInfo read_reject_info(const sjson::Json& v);

// What a computer that is not the session's peer may have read of what it sends: a message of the
// pairing handshake (RequestPair, RequestConfirm, RequestReject, PairCancel, Disconnect) in an
// envelope, holding at most as many values as this program's pairing request for a computer of
// kMaxHandshakeDisplays displays (stranger_datagram_value_bound). False when the datagram's text
// certainly is no such envelope: not an object, no `evt_data` object whose kind (its last
// `evt_type`, escapes read) names a handshake kind, nested deeper than the parser reads, or more
// values than the bound. Reads the bytes once without parsing them, the values' count first: the
// endpoint drops such a datagram of a stranger unread (its stranger text filter), so nothing a
// stranger sends costs more to refuse than reading it, and what is parsed is never heavier than the
// largest handshake message. Whatever it lets through the parser and the loop still judge.
inline constexpr std::uint64_t kMaxHandshakeDisplays = 32;
std::size_t stranger_datagram_value_bound();
bool stranger_text_may_act(std::string_view datagram);
// The same reading, telling apart what is dropped: a datagram over the bound that names a handshake
// kind somewhere in its bytes (perhaps a computer of more displays: worth a line in the log) from
// anything else.
enum class StrangerWeighing { Handshake, TooHeavy, Other };
StrangerWeighing weigh_stranger_datagram(std::string_view datagram);
// A discovery announcement's record from text, its values counted before it is parsed; a repeated
// key, or more than sjson::kMaxOutsideValues values, rejects it.
PeerClient read_peer_client_text(std::string_view text);

}  // namespace service::remote_desk

SJSON_ENUM(service::remote_desk::RdpNotifyType, Discover, RequestPair, RequestConfirm, RequestReject, PairCancel,
           TrustUpdate, ScreenPosition, RequestToC, FileName, FileStart, FileData, FileBatchEnd, FileBatchAck, FileEnd,
           FileMissing, FileCancel, FileResult, FileTransferSwitch, LockScreen, Disconnect, Heartbeat, PeerDisconnected,
           LocalPairAccepted, LocalPairRejected)
SJSON_ENUM(service::remote_desk::NetworkType, wifi, ethernet, other)
SJSON_RECORD(service::remote_desk::Monitor, width, height, is_primary, index)
SJSON_RECORD(service::remote_desk::PeerClient, device_id, addr, name, os_info, interface_name, network_type,
             mac_address, session_id, screen_resolution, remember)
SJSON_RECORD(service::remote_desk::RdpRejectInfo, addr, trust_uuid, reason)
SJSON_RECORD(service::remote_desk::RdpTrustInfo, addr, trust_uuid)

// Records with defaulted fields: a missing key takes the default, null is refused, and the pair
// request's array form may leave off its trailing `automatic`.
template <>
struct sjson::Codec<service::remote_desk::RdpRequestPairInfo> {
  static ::sjson::OJson encode(const service::remote_desk::RdpRequestPairInfo& v);
  static service::remote_desk::RdpRequestPairInfo decode(const ::sjson::OJson& raw);
};
template <>
struct sjson::Codec<service::remote_desk::RdpConfirmInfo> {
  static ::sjson::OJson encode(const service::remote_desk::RdpConfirmInfo& v);
  static service::remote_desk::RdpConfirmInfo decode(const ::sjson::OJson& raw);
};

template <class P>
struct sjson::Codec<service::remote_desk::RdpNotifyOf<P>> {
  static ::sjson::OJson encode(const service::remote_desk::RdpNotifyOf<P>& v) {
    ::sjson::OJson o = ::sjson::OJson::object();
    o["evt_type"] = ::sjson::encode(v.evt_type);
    o["evt_data"] = ::sjson::encode(v.evt_data);
    if (v.release) o["release"] = *v.release;
    return o;
  }
  static service::remote_desk::RdpNotifyOf<P> decode(const ::sjson::OJson& raw) {
    using R = service::remote_desk::RdpNotifyOf<P>;
    return ::sjson::RecordCodec<R, ::sjson::Field<R, service::remote_desk::RdpNotifyType>, ::sjson::Field<R, P>,
                                ::sjson::Field<R, std::optional<std::uint64_t>>>::
        decode(raw, std::make_tuple(::sjson::field("evt_type", &R::evt_type), ::sjson::field("evt_data", &R::evt_data),
                                    ::sjson::field_lenient("release", &R::release)));
  }
};

namespace service::remote_desk {
template <class P>
sjson::OJson rdp_notify_value(RdpNotifyType type, const P& payload) {
  return sjson::encode(RdpNotifyOf<P>{type, payload});
}
}  // namespace service::remote_desk
