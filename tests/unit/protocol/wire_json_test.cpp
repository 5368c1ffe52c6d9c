// Written and read forms of every session message kind and record.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "service/remote_desk/input/input_msg.h"
#include "service/remote_desk/session/protocol.h"
#include "types/udp_event.h"

namespace rd = service::remote_desk;
using rd::RdpNotifyType;

namespace {

// Fills every field, optional ones included, so writing, reading back and the accepted payload all
// see a complete record. Its expected written text lists keys as monitors, os_info,
// screen_resolution, addr, name, device_id, session_id, dir, trust_uuid, automatic, which pins the
// written order.
rd::RdpRequestPairInfo sample_pair() {
  rd::RdpRequestPairInfo p;
  // Each monitor is width, height, is_primary, index, and is written as an object with those four
  // keys in that order.
  p.monitors = {{1920, 1080, true, 0}, {1440, 900, false, 1}};
  p.os_info = "Debian 12";
  p.screen_resolution = rd::ScreenResolution{1920, 1080};
  p.addr = "";
  p.name = "desk";
  p.device_id = "0b7f";
  p.session_id = "42-1700";
  p.dir = rd::RdpDir::Right;
  p.trust_uuid = "t-1";
  p.automatic = true;
  return p;
}

// The label is streamed on failure to name the case; write is called only inside the check loop,
// so a case may capture locals by reference.
struct WriteCase {
  const char* label;
  std::function<std::string()> write;
  const char* expected;
};

// Compares whole texts, so any change to key order, omission of unset optionals, enum spelling or
// number formatting fails here.
TEST(WireJson, EveryKindIsWrittenByteExact) {
  // The expected Discover text puts device_id before addr, so the written order is fixed by the
  // record and not by the order of these assignments; remember, never set here, is written as
  // false.
  rd::PeerClient announced = rd::PeerClient::create_by_addr("192.168.1.20");
  announced.device_id = "d";
  announced.name = "pc";
  announced.os_info = "Linux 6";
  announced.interface_name = "wlan0";
  announced.network_type = rd::NetworkType::wifi;
  announced.mac_address = "a4:83:e7:01:02:0f";
  announced.session_id = "7-9";
  announced.screen_resolution = rd::ScreenResolution{2560, 1440};

  // The last member is nullopt, and the expected text ends at screen_resolution: an absent
  // optional leaves no key at all, not a null.
  rd::RdpConfirmInfo confirm{"", "dev", "host", "Linux 6", "1-2", rd::ScreenResolution{800, 600}, std::nullopt};
  // Only dir is set. Its expected text still has monitors, os_info, addr, name and automatic as
  // empty or false values, while screen_resolution, device_id, session_id and trust_uuid are left
  // out.
  rd::RdpRequestPairInfo bare;  // no device id, no optional fields at all
  bare.dir = rd::RdpDir::Off;

  const WriteCase cases[] = {
      {"heartbeat", [] { return rd::rdp_notify_text(RdpNotifyType::Heartbeat, std::string()); },
       R"({"evt_type":"Heartbeat","evt_data":""})"},
      {"pair cancel", [] { return rd::rdp_notify_text(RdpNotifyType::PairCancel, std::string()); },
       R"({"evt_type":"PairCancel","evt_data":""})"},
      {"lock screen", [] { return rd::rdp_notify_text(RdpNotifyType::LockScreen, std::string()); },
       R"({"evt_type":"LockScreen","evt_data":""})"},
      {"disconnect", [] { return rd::rdp_notify_text(RdpNotifyType::Disconnect, std::string()); },
       R"({"evt_type":"Disconnect","evt_data":""})"},
      {"peer disconnected",
       [] { return rd::rdp_notify_text(RdpNotifyType::PeerDisconnected, std::string("network_timeout")); },
       R"({"evt_type":"PeerDisconnected","evt_data":"network_timeout"})"},
      {"local pair rejected",
       [] { return rd::rdp_notify_text(RdpNotifyType::LocalPairRejected, std::string("10.0.0.9")); },
       R"({"evt_type":"LocalPairRejected","evt_data":"10.0.0.9"})"},
      {"file switch", [] { return rd::rdp_notify_text(RdpNotifyType::FileTransferSwitch, true); },
       R"({"evt_type":"FileTransferSwitch","evt_data":true})"},
      {"screen position", [] { return rd::rdp_notify_text(RdpNotifyType::ScreenPosition, rd::RdpDir::Top); },
       R"({"evt_type":"ScreenPosition","evt_data":"Top"})"},
      {"request pair", [] { return rd::rdp_notify_text(RdpNotifyType::RequestPair, sample_pair()); },
       R"({"evt_type":"RequestPair","evt_data":{"monitors":[{"width":1920,"height":1080,"is_primary":true,"index":0},)"
       R"({"width":1440,"height":900,"is_primary":false,"index":1}],"os_info":"Debian 12","screen_resolution":)"
       R"({"width":1920,"height":1080},"addr":"","name":"desk","device_id":"0b7f","session_id":"42-1700","dir":"Right",)"
       R"("trust_uuid":"t-1","automatic":true}})"},
      {"request pair without optionals", [&] { return rd::rdp_notify_text(RdpNotifyType::RequestPair, bare); },
       R"({"evt_type":"RequestPair","evt_data":{"monitors":[],"os_info":"","addr":"","name":"","dir":"Off","automatic":false}})"},
      {"request confirm", [&] { return rd::rdp_notify_text(RdpNotifyType::RequestConfirm, confirm); },
       R"({"evt_type":"RequestConfirm","evt_data":{"addr":"","device_id":"dev","name":"host","os_info":"Linux 6",)"
       R"("session_id":"1-2","screen_resolution":{"width":800,"height":600}}})"},
      {"request reject",
       [] {
         // With no reason, the written object stops after trust_uuid.
         return rd::rdp_notify_text(RdpNotifyType::RequestReject, rd::RdpRejectInfo{"", "u", std::nullopt});
       },
       R"({"evt_type":"RequestReject","evt_data":{"addr":"","trust_uuid":"u"}})"},
      {"request reject, busy",
       [] {
         // A set reason is written last, after trust_uuid.
         return rd::rdp_notify_text(RdpNotifyType::RequestReject, rd::RdpRejectInfo{"", "u", "busy"});
       },
       R"({"evt_type":"RequestReject","evt_data":{"addr":"","trust_uuid":"u","reason":"busy"}})"},
      {"request reject, no token",
       [] { return rd::rdp_notify_text(RdpNotifyType::RequestReject, rd::RdpRejectInfo{}); },
       R"({"evt_type":"RequestReject","evt_data":{"addr":""}})"},
      {"trust update",
       [] {
         return rd::rdp_notify_text(RdpNotifyType::TrustUpdate, rd::RdpTrustInfo{"", "abc"});
       },
       R"({"evt_type":"TrustUpdate","evt_data":{"addr":"","trust_uuid":"abc"}})"},
      {"discover", [&] { return rd::rdp_notify_text(RdpNotifyType::Discover, announced); },
       R"({"evt_type":"Discover","evt_data":{"device_id":"d","addr":"192.168.1.20","name":"pc","os_info":"Linux 6",)"
       R"("interface_name":"wlan0","network_type":"wifi","mac_address":"a4:83:e7:01:02:0f","session_id":"7-9",)"
       R"("screen_resolution":{"width":2560,"height":1440},"remember":false}})"},
      {"empty peer", [] { return sjson::to_string(rd::PeerClient::default_()); },
       R"({"addr":"","name":"","os_info":"","remember":false})"},
      {"toc init",
       [] {
         // 0.0f keeps a decimal point (0.0, not 0), and 0.4375 is exact in binary, so its text is
         // fixed.
         return rd::rdp_notify_text(RdpNotifyType::RequestToC, rd::RdpTocType{rd::toc::Init{0.0f, 0.4375f}});
       },
       R"({"evt_type":"RequestToC","evt_data":{"Init":[0.0,0.4375]}})"},
      {"toc release, shortest float, not finite",
       [] {
         // 0.1f is written as 0.1, the shortest text that reads back to the same float rather than
         // its long decimal expansion, and NaN becomes null.
         return sjson::to_string(rd::RdpTocType{rd::toc::Release{0.1f, std::numeric_limits<float>::quiet_NaN()}});
       },
       R"({"Release":[0.1,null]})"},
      {"toc move",
       [] {
         // Each input variant is written as a one-key object naming the variant, holding its
         // fields as an array.
         return sjson::to_string(rd::RdpTocType{rd::toc::MouseMove{-3, 12}});
       },
       R"({"MouseMove":[-3,12]})"},
      {"toc click",
       [] {
         // Button and state enums are written by name, with an initial capital.
         return sjson::to_string(rd::RdpTocType{rd::toc::MouseClick{rd::MouseAction::Right, rd::InputState::Release}});
       },
       R"({"MouseClick":["Right","Release"]})"},
      {"toc scroll",
       [] {
         return sjson::to_string(rd::RdpTocType{rd::toc::MouseScroll{0, -3}});
       },
       R"({"MouseScroll":[0,-3]})"},
      {"toc key",
       [] {
         // The key code stays a plain number while the state and platform are written as names.
         return sjson::to_string(
             rd::RdpTocType{rd::toc::Keyboard{rd::InputState::Press, 56, types::GlobalPlat::MacOS}});
       },
       R"({"Keyboard":["Press",56,"MacOS"]})"},
      {"datagram envelope",
       [] { return rd::session_datagram_text(rd::rdp_notify_value(RdpNotifyType::Heartbeat, std::string())); },
       R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"Heartbeat","evt_data":""},"source_addr":""})"},
  };
  // The label is appended so a failing comparison names its case.
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.expected) << c.label;
}

TEST(WireJson, TextsEscapeOnlyQuoteBackslashAndControls) {
  rd::RdpTrustInfo t{"", std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "é漢"};
  EXPECT_EQ(sjson::to_string(t),
            "{\"addr\":\"\",\"trust_uuid\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f"
            "é漢\"}");
}

// Unlike the other kinds, this payload comes out with keys sorted alphabetically at both levels.
// Unset optionals inside pair are left out, while the top-level trust_uuid is written as null when
// absent.
TEST(WireJson, LocalPairAcceptedKeysComeOutSorted) {
  auto pair = sample_pair();
  pair.addr = "10.0.0.2";
  // Keeps only the first monitor, so the sorted monitor object is checked once.
  pair.monitors.resize(1);
  // Resetting both optionals checks that they vanish from the sorted pair, just as in field-order
  // writing.
  pair.trust_uuid.reset();
  pair.session_id.reset();
  auto payload = rd::local_pair_accepted_payload(pair, std::nullopt, false);
  EXPECT_EQ(rd::rdp_notify_text(RdpNotifyType::LocalPairAccepted, payload),
            R"({"evt_type":"LocalPairAccepted","evt_data":{"pair":{"addr":"10.0.0.2","automatic":true,)"
            R"("device_id":"0b7f","dir":"Right","monitors":[{"height":1080,"index":0,"is_primary":true,"width":1920}],)"
            R"("name":"desk","os_info":"Debian 12","screen_resolution":{"height":1080,"width":1920}},)"
            R"("trust_uuid":null,"trusted":false}})");
  // With a token, trust_uuid becomes a JSON string instead of null; dumping just that member
  // isolates it from the rest of the payload.
  EXPECT_EQ(sjson::dump(rd::local_pair_accepted_payload(pair, std::string("tok"), true)["trust_uuid"]), "\"tok\"");
}

// The session writer and the generic endpoint writer must give identical text. The generic parser
// then hands evt_data to the pair reader, and the record comes back equal to what was written.
TEST(WireJson, DatagramMatchesTheEndpointEnvelope) {
  auto msg = rd::rdp_notify_value(RdpNotifyType::RequestPair, sample_pair());
  auto text = rd::session_datagram_text(msg);
  EXPECT_EQ(text, types::udp_event_text(msg));
  auto received = types::parse_udp_event(text);
  EXPECT_EQ(rd::read_pair_request(received.evt_data).evt_data, sample_pair());
}

// Swaps left with right and top with bottom; Off maps to itself.
TEST(WireJson, OppositeEdges) {
  using D = rd::RdpDir;
  EXPECT_EQ(rd::opposite(D::Left), D::Right);
  EXPECT_EQ(rd::opposite(D::Right), D::Left);
  EXPECT_EQ(rd::opposite(D::Top), D::Bottom);
  EXPECT_EQ(rd::opposite(D::Bottom), D::Top);
  EXPECT_EQ(rd::opposite(D::Off), D::Off);
}

// Reading: every record is read the way the session loop reads it (text parsed to an untyped
// value first), except PeerClient, which discovery reads straight from text.
enum class Kind { Pair, Confirm, Reject, Trust, Peer, Resolution, Monitor, Notify, Dir, Toc };

// Returns whether a reader accepts text. Only sjson::Error is caught, so any other exception
// escapes and fails the test instead of counting as a refusal; why receives the error text for the
// failure message.
bool reads(Kind k, const std::string& text, std::string* why = nullptr) {
  try {
    switch (k) {
      // The peer reader parses text itself, so text-level rules such as repeated keys and trailing
      // text are checked by it and not by the untyped parser.
      case Kind::Peer:
        rd::read_peer_client_text(text);
        return true;
      default:
        break;
    }
    // Every other kind is parsed to an untyped value first, as the session loop does, and the
    // typed reader works on that value.
    auto v = sjson::parse_untyped(text);
    switch (k) {
      case Kind::Pair:
        rd::from_untyped<rd::RdpRequestPairInfo>(v);
        break;
      case Kind::Confirm:
        rd::from_untyped<rd::RdpConfirmInfo>(v);
        break;
      case Kind::Reject:
        rd::from_untyped<rd::RdpRejectInfo>(v);
        break;
      case Kind::Trust:
        rd::from_untyped<rd::RdpTrustInfo>(v);
        break;
      case Kind::Resolution:
        rd::from_untyped<rd::ScreenResolution>(v);
        break;
      case Kind::Monitor:
        rd::from_untyped<rd::Monitor>(v);
        break;
      case Kind::Notify:
        rd::read_rdp_notify(v);
        break;
      case Kind::Dir:
        rd::from_untyped<rd::RdpDir>(v);
        break;
      case Kind::Toc:
        rd::from_untyped<rd::RdpTocType>(v);
        break;
      // Unreachable because Peer returned above; listed so the switch names every enumerator.
      case Kind::Peer:
        break;
    }
    return true;
  } catch (const sjson::Error& e) {
    if (why) *why = e.what();
    return false;
  }
}

// The four keys every object-form pair case shares, without braces, so each case appends its own
// dir and extras before closing.
const std::string kPairBase = R"("monitors":[],"os_info":"o","addr":"","name":"n")";

struct ReadCase {
  const char* label;
  Kind kind;
  std::string text;
  bool ok;
};

// Pins the field rules case by case: which keys may be missing, which may be null, exact enum
// spelling, integer ranges and array lengths.
TEST(WireJson, ReadersAcceptAndRejectByTheFieldRules) {
  // Highlights: automatic may be missing but not null; dir is required, case-exact, and may be
  // {"Left":null}. Unknown keys are skipped; a null optional text is accepted, a wrong type is
  // not; array form needs nine or ten items. Confirm needs addr, and its defaulted texts refuse
  // null. Resolution is two unsigned 32-bit whole numbers with no fraction or exponent, so
  // 4294967295 passes and 4294967296 fails. Monitor index reaches the unsigned 64-bit maximum.
  // Each input holds exactly one known variant with an exact-length array.
  const ReadCase cases[] = {
      {"pair without automatic", Kind::Pair, "{" + kPairBase + R"(,"dir":"Left"})", true},
      {"pair with automatic null", Kind::Pair, "{" + kPairBase + R"(,"dir":"Left","automatic":null})", false},
      {"pair without dir", Kind::Pair, "{" + kPairBase + "}", false},
      {"pair dir in lower case", Kind::Pair, "{" + kPairBase + R"(,"dir":"left"})", false},
      {"pair dir as object form", Kind::Pair, "{" + kPairBase + R"(,"dir":{"Left":null}})", true},
      {"pair dir object with a value", Kind::Pair, "{" + kPairBase + R"(,"dir":{"Left":1}})", false},
      {"pair with future key", Kind::Pair, "{" + kPairBase + R"(,"dir":"Top","future":{"x":[1]}})", true},
      {"pair device id null", Kind::Pair, "{" + kPairBase + R"(,"dir":"Top","device_id":null})", true},
      {"pair device id number", Kind::Pair, "{" + kPairBase + R"(,"dir":"Top","device_id":5})", false},
      {"pair array of nine", Kind::Pair, R"([[],"o",null,"","n",null,null,"Bottom",null])", true},
      {"pair array of ten", Kind::Pair, R"([[],"o",null,"","n",null,null,"Bottom",null,true])", true},
      {"pair array of eight", Kind::Pair, R"([[],"o",null,"","n",null,null,"Bottom"])", false},
      {"pair array of eleven", Kind::Pair, R"([[],"o",null,"","n",null,null,"Bottom",null,true,1])", false},
      {"pair array automatic null", Kind::Pair, R"([[],"o",null,"","n",null,null,"Bottom",null,null])", false},
      {"confirm with addr only", Kind::Confirm, R"({"addr":""})", true},
      {"confirm without addr", Kind::Confirm, R"({"name":"x"})", false},
      {"confirm name null", Kind::Confirm, R"({"addr":"","name":null})", false},
      {"confirm os_info number", Kind::Confirm, R"({"addr":"","os_info":3})", false},
      {"confirm os_info null", Kind::Confirm, R"({"addr":"","os_info":null})", false},
      {"confirm array of seven", Kind::Confirm, R"(["",null,"n","o",null,null,null])", true},
      {"confirm array of six", Kind::Confirm, R"(["",null,"n","o",null,null])", false},
      {"confirm array without its defaulted texts", Kind::Confirm, R"(["",null])", false},
      {"reject without token", Kind::Reject, R"({"addr":""})", true},
      {"trust without token", Kind::Trust, R"({"addr":""})", false},
      {"trust token null", Kind::Trust, R"({"addr":"","trust_uuid":null})", false},
      {"peer minimal", Kind::Peer, R"({"addr":"","name":"","os_info":"","remember":false})", true},
      {"peer without remember", Kind::Peer, R"({"addr":"","name":"","os_info":""})", false},
      {"peer network type capitalised", Kind::Peer,
       R"({"addr":"","name":"","os_info":"","remember":false,"network_type":"Wifi"})", false},
      {"peer network type null", Kind::Peer,
       R"({"addr":"","name":"","os_info":"","remember":false,"network_type":null})", true},
      {"peer repeated key", Kind::Peer, R"({"addr":"","name":"","name":"x","os_info":"","remember":false})", false},
      {"peer remember as text", Kind::Peer, R"({"addr":"","name":"","os_info":"","remember":"false"})", false},
      {"peer trailing garbage", Kind::Peer, R"({"addr":"","name":"","os_info":"","remember":false} x)", false},
      {"resolution as array", Kind::Resolution, "[1920, 1080]", true},
      {"resolution array of one", Kind::Resolution, "[1920]", false},
      {"resolution array of three", Kind::Resolution, "[1920, 1080, 1]", false},
      {"resolution width negative", Kind::Resolution, R"({"width":-1,"height":1})", false},
      {"resolution width fraction", Kind::Resolution, R"({"width":1.5,"height":1})", false},
      {"resolution width exponent", Kind::Resolution, R"({"width":1e3,"height":1})", false},
      {"resolution width too large", Kind::Resolution, R"({"width":4294967296,"height":1})", false},
      {"resolution width largest u32", Kind::Resolution, R"({"width":4294967295,"height":1})", true},
      {"monitor largest index", Kind::Monitor,
       R"({"width":1,"height":1,"is_primary":false,"index":18446744073709551615})", true},
      {"monitor index too large", Kind::Monitor,
       R"({"width":1,"height":1,"is_primary":false,"index":18446744073709551616})", false},
      {"monitor primary as number", Kind::Monitor, R"({"width":1,"height":1,"is_primary":1,"index":0})", false},
      {"notify discover", Kind::Notify, R"({"evt_type":"Discover","evt_data":{}})", true},
      {"notify interface-only kind", Kind::Notify, R"({"evt_type":"LocalPairRejected","evt_data":"x"})", true},
      {"notify null data", Kind::Notify, R"({"evt_type":"Heartbeat","evt_data":null})", true},
      {"notify unknown kind", Kind::Notify, R"({"evt_type":"Bogus","evt_data":""})", false},
      {"notify kind in lower case", Kind::Notify, R"({"evt_type":"heartbeat","evt_data":""})", false},
      {"notify without data", Kind::Notify, R"({"evt_type":"Heartbeat"})", false},
      {"dir off", Kind::Dir, R"("Off")", true},
      {"dir number", Kind::Dir, "4", false},
      {"toc keyboard linux", Kind::Toc, R"({"Keyboard":["Press",56,"Linux"]})", true},
      {"toc keyboard platform lower case", Kind::Toc, R"({"Keyboard":["Press",56,"linux"]})", false},
      {"toc move of three", Kind::Toc, R"({"MouseMove":[1,2,3]})", false},
      {"toc init of one", Kind::Toc, R"({"Init":[0.5]})", false},
      {"toc init integer ratios", Kind::Toc, R"({"Init":[0,1]})", true},
      {"toc init null ratio", Kind::Toc, R"({"Init":[null,1]})", false},
      {"toc click lower case", Kind::Toc, R"({"MouseClick":["left","Press"]})", false},
      {"toc two variants", Kind::Toc, R"({"MouseMove":[1,2],"MouseScroll":[1,2]})", false},
      {"toc scroll beyond i32", Kind::Toc, R"({"MouseScroll":[0,2147483648]})", false},
      {"toc move fraction", Kind::Toc, R"({"MouseMove":[1.5,2]})", false},
      {"toc unknown variant", Kind::Toc, R"({"Teleport":[1,2]})", false},
      {"toc not an array", Kind::Toc, R"({"MouseMove":{"dx":1,"dy":2}})", false},
      {"toc bare name", Kind::Toc, R"("MouseMove")", false},
  };
  for (const auto& c : cases) {
    std::string why;
    // The reader's error text is added only when one was captured.
    EXPECT_EQ(reads(c.kind, c.text, &why), c.ok) << c.label << (why.empty() ? "" : ": " + why);
  }
}

TEST(WireJson, ReadValuesRoundTripAndKeepLastRepeatedKey) {
  // A full request reads back equal to what was written.
  auto pair = sample_pair();
  // Goes through text, untyped value and the typed pair reader, and must give back both the
  // message kind and an equal record.
  auto msg = rd::read_pair_request(sjson::parse_untyped(rd::rdp_notify_text(RdpNotifyType::RequestPair, pair)));
  EXPECT_EQ(msg.evt_type, RdpNotifyType::RequestPair);
  EXPECT_EQ(msg.evt_data, pair);

  // Nine-element array form: automatic defaults to false.
  auto nine = rd::from_untyped<rd::RdpRequestPairInfo>(
      sjson::parse_untyped(R"([[[1,2,true,0]],"o",[3,4],"","n","d",null,"Bottom",null])"));
  // In the nine-item array form, automatic is the missing tenth item and defaults to false.
  EXPECT_FALSE(nine.automatic);
  EXPECT_EQ(nine.dir, rd::RdpDir::Bottom);
  ASSERT_EQ(nine.monitors.size(), 1u);
  // A monitor given as a four-item array reads like the object form, and so does the resolution
  // [3,4].
  EXPECT_EQ(nine.monitors[0], (rd::Monitor{1, 2, true, 0}));
  EXPECT_EQ(nine.screen_resolution, (rd::ScreenResolution{3, 4}));
  EXPECT_EQ(nine.device_id, "d");
  // A null in the session_id slot reads as absent.
  EXPECT_FALSE(nine.session_id);

  // Confirm with only addr.
  auto confirm = rd::from_untyped<rd::RdpConfirmInfo>(sjson::parse_untyped(R"({"addr":""})"));
  // Missing texts take the same defaults as a default-constructed record, so the whole value
  // compares equal to RdpConfirmInfo{}.
  EXPECT_EQ(confirm, rd::RdpConfirmInfo{});

  // A session payload holding trust_uuid twice keeps the second value.
  auto trust =
      rd::from_untyped<rd::RdpTrustInfo>(sjson::parse_untyped(R"({"addr":"","trust_uuid":"a","trust_uuid":"b"})"));
  // The untyped path keeps the last of two repeated keys, while the peer text reader refuses
  // repeats outright.
  EXPECT_EQ(trust.trust_uuid, "b");

  // An untyped payload stays as received.
  auto n = rd::read_rdp_notify(sjson::parse_untyped(R"({"evt_type":"ScreenPosition","evt_data":"Bottom"})"));
  // read_rdp_notify checks only the kind; evt_data is left untyped until the caller reads it as
  // the type that kind carries.
  EXPECT_EQ(n.evt_type, RdpNotifyType::ScreenPosition);
  EXPECT_EQ(rd::from_untyped<rd::RdpDir>(n.evt_data), rd::RdpDir::Bottom);

  // Peer from text: null network type is absent, unknown keys are skipped.
  auto peer = rd::read_peer_client_text(
      R"({"addr":"1.2.3.4","name":"n","os_info":"o","remember":false,"network_type":null,"x":[1,{"y":2}]})");
  EXPECT_EQ(peer.addr, "1.2.3.4");
  // A null network_type is treated as absent, and the unknown nested key "x" is skipped without
  // error.
  EXPECT_FALSE(peer.network_type);

  // Forwarded input reads back to the same values.
  const rd::RdpTocType inputs[] = {
      rd::toc::Init{0.1f, 0.4375f},
      rd::toc::Release{1.0f, 0.0f},
      rd::toc::MouseMove{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
      rd::toc::MouseClick{rd::MouseAction::Left, rd::InputState::Press},
      rd::toc::MouseScroll{std::numeric_limits<std::int32_t>::min(), 7},
      rd::toc::Keyboard{rd::InputState::Release, 0x5B, types::GlobalPlat::Windows},
  };
  // Wraps each input in a RequestToC message and reads it back, covering the 64-bit limits for
  // moves, the 32-bit minimum for scroll and a raw key code of 0x5B.
  for (const auto& in : inputs) {
    auto text = rd::rdp_notify_text(RdpNotifyType::RequestToC, in);
    auto back = rd::read_rdp_notify(sjson::parse_untyped(text));
    // The written text is streamed so a failure shows what was produced.
    EXPECT_EQ(rd::from_untyped<rd::RdpTocType>(back.evt_data), in) << text;
  }

  // Ratios beyond the float range read as infinities, never as undefined values.
  auto huge = rd::from_untyped<rd::RdpTocType>(sjson::parse_untyped(R"({"Init":[1e300,-1e39]})"));
  // 1e300 and -1e39 both lie past the float limit of about 3.4e38 in size, so they read as
  // +infinity and -infinity.
  auto init = std::get<rd::toc::Init>(huge);
  EXPECT_EQ(init.x, std::numeric_limits<float>::infinity());
  EXPECT_EQ(init.y, -std::numeric_limits<float>::infinity());
}

}  // namespace

namespace {

// The Release number beside a hand-over's payload: written after it only when set; read when it is
// a whole number in range, else taken as absent, the message itself always read (a peer that
// writes it oddly loses the numbering, never the hand-over).
TEST(WireJson, ReleaseNumberBesideTheHandOverIsOptionalAndNeverCostsTheMessage) {
  using Toc = rd::RdpNotifyOf<rd::RdpTocType>;
  // When the third member is set, release is written after evt_data.
  EXPECT_EQ(sjson::dump(sjson::encode(Toc{RdpNotifyType::RequestToC, rd::toc::Init{0.0f, 0.5f}, 3})),
            R"({"evt_type":"RequestToC","evt_data":{"Init":[0.0,0.5]},"release":3})");
  // Without a third member, no release key appears.
  EXPECT_EQ(sjson::dump(sjson::encode(Toc{RdpNotifyType::RequestToC, rd::toc::MouseMove{1, 2}})),
            R"({"evt_type":"RequestToC","evt_data":{"MouseMove":[1,2]}})");
  // member is text spliced in just before the closing brace; read is what the reader should report
  // for it.
  const struct Case {
    const char* member;
    std::optional<std::uint64_t> read;
  } cases[] = {
      {"", std::nullopt},
      {R"(,"release":0)", 0},
      {R"(,"release":7)", 7},
      {R"(,"release":18446744073709551615)", std::numeric_limits<std::uint64_t>::max()},
      {R"(,"release":18446744073709551616)", std::nullopt},
      {R"(,"release":-1)", std::nullopt},
      {R"(,"release":1.5)", std::nullopt},
      {R"(,"release":"7")", std::nullopt},
      {R"(,"release":null)", std::nullopt},
      {R"(,"release":[7])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // An empty member adds nothing, so the first case checks a message with no release at all.
    const std::string text = std::string(R"({"evt_type":"RequestToC","evt_data":{"Release":[0,0.5]})") + c.member + "}";
    const rd::RdpNotify msg = rd::read_rdp_notify(sjson::parse_untyped(text));
    EXPECT_EQ(msg.evt_type, RdpNotifyType::RequestToC);
    // Only a whole number from 0 to 2^64-1 is kept. For example 2^64, -1, 1.5, "7", null and [7]
    // all read as absent.
    EXPECT_EQ(msg.release, c.read);
    // Whatever release holds, the payload is still read in full.
    EXPECT_EQ(rd::from_untyped<rd::RdpTocType>(msg.evt_data), rd::RdpTocType(rd::toc::Release{0.0f, 0.5f}));
  }
}

}  // namespace
