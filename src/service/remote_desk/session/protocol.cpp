#include "service/remote_desk/session/protocol.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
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

namespace {

// One reading of a JSON text's structure, building nothing: the strangers' datagrams are weighed
// with it before anything of them is parsed. It follows the text as the strict module reads it
// where that decides what the session would do; where the text is not JSON it may answer either
// way (the parser refuses such a text anyway). It counts the values as sjson::value_bound does
// (one more than the opening square brackets, colons and commas outside texts) and stops, failing,
// once they pass `limit`: a heavy text costs no more than reading the limit's worth of it.
class StructureReader {
 public:
  StructureReader(std::string_view text, std::size_t limit) : t_(text), limit_(limit) {}

  // Whether the reading stopped because the values passed the limit.
  bool over() const { return values_ > limit_; }

  void skip_space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) ++i_;
  }
  // Takes `c` (after white space) when it is next.
  bool take(char c) {
    skip_space();
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return c == ':' || c == ',' ? count() : true;
  }
  bool next_is(char c) {
    skip_space();
    return i_ < t_.size() && t_[i_] == c;
  }
  // A text's bytes between its quotation marks, escapes as written; nothing when none is next.
  std::optional<std::string_view> text() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = i_;
    const std::size_t end = sjson::text_end(t_, start);
    if (end >= t_.size()) {
      i_ = t_.size();
      return std::nullopt;
    }
    i_ = end + 1;
    return t_.substr(start, end - start);
  }
  // Passes over one value, `depth` containers being open around it; false when the text ends
  // first, the value opens a container beyond sjson::kMaxDepth or the values pass the limit.
  bool skip_value(int depth) {
    skip_space();
    if (i_ >= t_.size()) return false;
    if (t_[i_] == '"') return text().has_value();
    if (t_[i_] != '{' && t_[i_] != '[') {
      while (i_ < t_.size() && !is_delimiter(t_[i_])) ++i_;
      return true;
    }
    const int outside = depth;
    do {
      switch (t_[i_]) {
        case '"':
          if (!text()) return false;
          continue;
        case '[':
          if (!count()) return false;
          [[fallthrough]];
        case '{':
          if (++depth > sjson::kMaxDepth) return false;
          break;
        case '}':
        case ']':
          --depth;
          break;
        case ':':
        case ',':
          if (!count()) return false;
          break;
        default:
          break;
      }
      ++i_;
    } while (depth > outside && i_ < t_.size());
    return depth == outside;
  }

 private:
  static bool is_delimiter(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  }
  bool count() { return ++values_ <= limit_; }
  std::string_view t_;
  std::size_t limit_;
  std::size_t i_ = 0;
  std::size_t values_ = 1;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a text, its bytes as written between the quotation marks, reads as `name` (ASCII).
bool text_reads_as(std::string_view written, std::string_view name) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < written.size(); ++at) {
    if (at >= name.size()) return false;
    char c = written[i++];
    if (c == '\\') {
      if (i >= written.size()) return false;
      const char e = written[i++];
      switch (e) {
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'u': {
          if (i + 4 > written.size()) return false;
          int code = 0;
          for (int k = 0; k < 4; ++k) {
            const int d = hex_digit(written[i++]);
            if (d < 0) return false;
            code = code * 16 + d;
          }
          if (code >= 0x80) return false;  // the names are ASCII
          c = static_cast<char>(code);
          break;
        }
        default:
          c = e;  // '"', '\\' and '/' stand for themselves
      }
    }
    if (c != name[at]) return false;
  }
  return at == name.size();
}

constexpr std::string_view kHandshakeKinds[] = {"RequestPair", "RequestConfirm", "RequestReject", "PairCancel",
                                                "Disconnect"};

// Reads the message object at the reader's place to its end: whether its kind (its last `evt_type`
// member, as the untyped tree keeps it) is a text naming a handshake kind.
bool message_names_handshake(StructureReader& r) {
  if (!r.take('{')) return false;
  bool handshake = false;
  if (r.take('}')) return false;
  do {
    const auto key = r.text();
    if (!key || !r.take(':')) return false;
    if (text_reads_as(*key, "evt_type")) {
      handshake = false;
      if (r.next_is('"')) {
        const auto kind = r.text();
        if (!kind) return false;
        for (const std::string_view name : kHandshakeKinds) handshake = handshake || text_reads_as(*kind, name);
        continue;
      }
    }
    if (!r.skip_value(2)) return false;
  } while (r.take(','));
  return r.take('}') && handshake;
}

// The most values (as sjson::value_bound counts them) a datagram of the handshake holds: this
// program's pairing request for a computer of kMaxHandshakeDisplays displays, every optional field
// present, in its envelope. The other kinds of the handshake hold far less.
std::size_t handshake_value_bound() {
  static const std::size_t bound = [] {
    rd::RdpRequestPairInfo pair;
    for (std::uint64_t i = 0; i < rd::kMaxHandshakeDisplays; ++i)
      pair.monitors.push_back(rd::Monitor{UINT32_MAX, UINT32_MAX, i == 0, i});
    pair.screen_resolution = rd::ScreenResolution{UINT32_MAX, UINT32_MAX};
    pair.device_id = pair.session_id = pair.trust_uuid = "";
    pair.automatic = true;
    rd::RdpNotifyOf<rd::RdpRequestPairInfo> request{rd::RdpNotifyType::RequestPair, pair};
    return sjson::value_bound(rd::session_datagram_text(sjson::encode(request)));
  }();
  return bound;
}

}  // namespace

namespace service::remote_desk {

std::size_t stranger_datagram_value_bound() { return handshake_value_bound(); }

namespace {

// Whether the datagram is an envelope holding a message of the handshake, read by `r`.
bool names_handshake(StructureReader& r) {
  if (!r.take('{')) return false;  // anything but an object is no envelope
  bool handshake = false;
  if (r.take('}')) return false;
  do {
    const auto key = r.text();
    if (!key || !r.take(':')) return false;
    if (text_reads_as(*key, "evt_data") && r.next_is('{')) {
      // A repeated `evt_data` makes the envelope unreadable; either one is taken here.
      handshake = message_names_handshake(r) || handshake;
      continue;
    }
    if (!r.skip_value(1)) return false;
  } while (r.take(','));
  return r.take('}') && handshake;
}

}  // namespace

StrangerWeighing weigh_stranger_datagram(std::string_view datagram) {
  const std::size_t bound = handshake_value_bound();
  StructureReader r(datagram, bound);
  if (names_handshake(r)) return StrangerWeighing::Handshake;
  if (r.over() && std::any_of(std::begin(kHandshakeKinds), std::end(kHandshakeKinds),
                              [&](std::string_view kind) { return datagram.find(kind) != std::string_view::npos; }))
    return StrangerWeighing::TooHeavy;
  return StrangerWeighing::Other;
}

bool stranger_text_may_act(std::string_view datagram) {
  return weigh_stranger_datagram(datagram) == StrangerWeighing::Handshake;
}

}  // namespace service::remote_desk
