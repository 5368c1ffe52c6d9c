#pragma once
// The agent's side of keyboard and mouse sharing: installs the X11 services when a display is
// given, and answers the agent commands that observe and steer input sharing.
#include <nlohmann/json.hpp>

#include <string>

namespace agent_input {

// Before install_services(): with DISPLAY set (and the X11 library linked) the display list,
// cursor, capture source, injector and key hook are the real ones.
void install_platform();
// After install_services(): the session sender gains switches that drop outgoing Init and Release.
void install_after_services();

// agent.hook_keys     the HookKey events published so far: [{"key", "released"}]
// agent.drop_init     {"on": bool}: outgoing RequestToC Init datagrams are dropped (and logged) while on
// agent.drop_release  {"on": bool}: outgoing RequestToC Release datagrams are dropped (and logged) while on
// agent.dropped       {"init": n, "release": n}: how many of each the switches have dropped so far
// agent.log_every     {"on": bool}: every throttled log line is written while on
// agent.input_state   {"grab": bool, "state": name}
// agent.trace         {"on": bool}: the input path's stage trace on (recording afresh) or off
// agent.trace_take    the stamps recorded so far: [[stage, ns], ...] (lib/stage_trace.h)
// True when `cmd` is one of these; `result` is then the answer.
bool handle(const std::string& cmd, const nlohmann::ordered_json& args, nlohmann::ordered_json& result);

}  // namespace agent_input
