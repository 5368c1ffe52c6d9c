#pragma once
// The configurator's QuickStart family: the message record, its fifteen commands, the result
// codes, the application-list stream item and the three request records with their readers.
// Every reader here is a pure function over a JSON value (fuzzed); a key repeated inside a record
// is refused, while the envelope's untyped data keeps the last value of a repeated key.
#include <cstdint>
#include <optional>
#include <string>

#include "service/installed/receiver_map.h"
#include "service/installed/settings.h"
#include "types/devices.h"
#include "utils/sjson.h"

namespace service::installed {

enum class QuickStartWsCmd {
  Get,
  FetchStart,
  Fetch,
  FetchEnd,
  RemoveApp,
  AddApp,
  AddKeyBind,
  RemoveKeyBind,
  UpdateKeyBind,
  GetKeyBinds,
  ClearKeyBind,
  SetReceiverVpidMap,
  ClearReceiverVpidMap,
  SelectAppByNative,
  InstalledAppUpdate,
};

enum class ResultCode {
  PathNotExists,
  CommandFailed,
  OpenFailed,
  AppNotFound,
  AppExist,
  Success,
  KeyDuplicate,
  NotExist
};

// One message: the command and its data (untyped until the command reads it).
struct QuickStartWsMsg {
  QuickStartWsCmd cmd = QuickStartWsCmd::Get;
  sjson::Json data;
};

// One item of the stream that answers Get.
struct QuickStartFetchEvent {
  QuickStartWsCmd action = QuickStartWsCmd::FetchStart;
  std::uint32_t count = 0;
  std::optional<types::Installed> data;  // written as null when absent
};

// A key-binding request.
struct KeyBindWsMsg {
  std::uint32_t vp_id = 0;
  std::string key;
  MervidKeyBind bind;
};

// Reads a message from an envelope's evt_data: {"cmd", "data"} (both required, data may be null)
// or [cmd, data]. Throws sjson::Error.
QuickStartWsMsg parse_quick_start_msg(const sjson::Json& evt_data);

// The request readers: `data` itself, or a JSON text holding the record (unwrapped once; a text
// holding more than sjson::kMaxOutsideValues values is refused unparsed). Throw sjson::Error.
KeyBindWsMsg parse_key_bind(const sjson::Json& data);
ReceiverVpidMapMsg parse_receiver_vpid_map(const sjson::Json& data);
ClearReceiverVpidMapMsg parse_clear_receiver_vpid_map(const sjson::Json& data);
// An application (AddApp's data): the four texts, as an object or an array. Throws sjson::Error.
types::Installed parse_installed(const sjson::Json& data);

// A device named in text (GetKeyBinds, ClearKeyBind): a JSON string of a decimal vp_id.
std::optional<std::uint32_t> parse_device_data(const sjson::Json& data);

// One outgoing QuickStart envelope as compact text.
std::string quick_start_text(QuickStartWsCmd cmd, const sjson::OJson& data);
template <class T>
std::string quick_start_text_of(QuickStartWsCmd cmd, const T& data) {
  return quick_start_text(cmd, sjson::encode(data));
}

}  // namespace service::installed

SJSON_ENUM(service::installed::QuickStartWsCmd, Get, FetchStart, Fetch, FetchEnd, RemoveApp, AddApp, AddKeyBind,
           RemoveKeyBind, UpdateKeyBind, GetKeyBinds, ClearKeyBind, SetReceiverVpidMap, ClearReceiverVpidMap,
           SelectAppByNative, InstalledAppUpdate)
SJSON_ENUM(service::installed::ResultCode, PathNotExists, CommandFailed, OpenFailed, AppNotFound, AppExist, Success,
           KeyDuplicate, NotExist)
SJSON_RECORD(service::installed::QuickStartWsMsg, cmd, data)
SJSON_RECORD(service::installed::KeyBindWsMsg, vp_id, key, bind)
SJSON_RECORD(service::installed::ReceiverVpidMapMsg, receiver_vpid, device_vpid, device_type)
SJSON_RECORD(service::installed::ClearReceiverVpidMapMsg, receiver_vpid)

template <>
struct sjson::Codec<service::installed::QuickStartFetchEvent> {
  static OJson encode(const service::installed::QuickStartFetchEvent& v) {
    OJson o = OJson::object();
    o["action"] = sjson::encode(v.action);
    o["count"] = v.count;
    o["data"] = v.data ? sjson::encode(*v.data) : OJson(nullptr);
    return o;
  }
};
