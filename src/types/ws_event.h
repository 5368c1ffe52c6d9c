#pragma once
// The WebSocket envelope and the configurator's Common family.
#include <cstdint>
#include <string>
#include <vector>

#include "utils/sjson.h"

namespace types {

enum class GlobalWsEventType { QuickStart, Mos, REVuv, CrossScreen, Common, SysCmd };

// A received envelope: the family and its message, held untyped until the family's handler reads it.
struct GlobalWsEvent {
  GlobalWsEventType evt_type = GlobalWsEventType::Common;
  sjson::Json evt_data;
  // Not part of the envelope: the endpoint's number of the connection it came from (0: none), so
  // a handler can tell the endpoint it is answering it (WsServer::answering).
  std::uint64_t connection = 0;
  // Not part of the envelope either: some object of evt_data holds a key twice (evt_data keeps the
  // last of them), which makes a request record invalid.
  bool repeated_key = false;
};

enum class GlobalCommonWsCmd { GetVersion, OpenApp };

// A received Common message; `data` is ignored by the handler.
struct GlobalCommonMsg {
  GlobalCommonWsCmd cmd = GlobalCommonWsCmd::GetVersion;
  sjson::Json data;
};

struct Feature {
  std::string name;
  std::string version;
};

struct GlobalVersionInfo {
  std::string version;
  std::vector<Feature> feature;

  // The only value ever sent: version "1.1.1" and the four announced features.
  static GlobalVersionInfo default_();
};

enum class GlobalPlat { Windows, MacOS, Linux, Android, IOS, Other };

// Reads a text frame into an envelope, noting whether its data repeats a key anywhere. Throws
// sjson::Error when the frame is not a valid envelope.
GlobalWsEvent parse_ws_event(std::string_view text);
// Reads the Common message out of an envelope's data. Throws sjson::Error.
GlobalCommonMsg parse_common_msg(const sjson::Json& evt_data);

// One compact text frame {"evt_type": family, "evt_data": payload}.
std::string ws_event_text(GlobalWsEventType type, const sjson::OJson& payload);
template <class P>
std::string ws_event_text_of(GlobalWsEventType type, const P& payload) {
  return ws_event_text(type, sjson::encode(payload));
}

// The two Common answers, byte for byte.
std::string get_version_answer_text();
std::string open_app_answer_text();

}  // namespace types

SJSON_ENUM(types::GlobalWsEventType, QuickStart, Mos, REVuv, CrossScreen, Common, SysCmd)
SJSON_ENUM(types::GlobalCommonWsCmd, GetVersion, OpenApp)
SJSON_ENUM(types::GlobalPlat, Windows, MacOS, Linux, Android, IOS, Other)
SJSON_RECORD(types::GlobalWsEvent, evt_type, evt_data)
SJSON_RECORD(types::GlobalCommonMsg, cmd, data)
SJSON_RECORD(types::Feature, name, version)
SJSON_RECORD(types::GlobalVersionInfo, version, feature)
