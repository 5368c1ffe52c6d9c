#pragma once
// Report readers for the maker's devices: one reader per consumer-control interface of a
// connected keyboard (publishing `HidKey`) and one per mouse interface of a connected mouse
// (publishing `HidMouseKey`), each on a thread of its own. Two listener threads follow the
// registry's DeviceAdded / DeviceRemoved events to start and stop readers.
//
// Readers are keyed by interface (its entry id), not by device model: two plugged-in devices of
// one model are both read, unplugging one stops only its reader, and one interface is never read
// twice, so a press is published once.
//
// One node can hold several collections (a receiver's keyboard, mouse and consumer control, a
// laptop keyboard's keys, hot keys and system control), and each of its readers receives the
// reports of all of them; the node's report descriptor tells them apart (report_descriptor.h). The
// keyboard reader acts only on the reports that carry a key the system does not already deliver
// (consumer control, system control, wireless radio, the vendors' pages; never a keyboard, keypad,
// mouse, pointer, joystick, game pad, multi-axis controller or digitizer collection's, nor a
// battery level); the mouse reader only on its mouse collection's, read where the descriptor lays
// out their fields (by the report's length only where it lays out none). Until the descriptor can
// be read, neither acts on any report; the reader tries it again meanwhile.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace service::device_listener {

enum class ReaderKind { Keyboard, Mouse };
enum class ReaderState { Running, OpenFailed, Closed, Stopped };

struct ReaderInfo {
  std::uint64_t entry_id = 0;
  std::uint32_t vp_id = 0;
  std::string path;
  ReaderState state = ReaderState::Running;
};

// Starts a reader for every consumer-control interface (page 0x0C, usage 1) of every connected
// device with `support_50_key` that has none yet. An interface whose reader could not open it keeps
// its entry until the registry no longer lists it, and is opened again when its node is announced
// again (below), not by a plain search; one whose reader saw it close is read again when it is
// enumerated again.
void find_device();
// The same for mouse interfaces (page 0x01, usage 2) of devices with `support_mouse_key`.
void find_mouse_device();

// Listener threads: DeviceAdded runs find_device / find_mouse_device, opening again the announced
// node where its reader could not open it (a node that had just gone in a dock's burst, a device
// plugged twice quickly); after lost hot-plug events the registry announces every present node, so
// the readers that saw their node close, or could not open it, start again. DeviceRemoved stops the
// readers of interfaces the registry no longer lists for the device they were started for. Falling
// behind the channel (events skipped) does both, opening again every node whose open failed, since
// arrivals and removals may be among the skipped events. They subscribe before returning, so no
// event published after the call is missed. Later calls while one runs do nothing.
void listen_device_event();
void listen_mouse_device_event();

// Publishes HidMouseKey "<vp_id>,<name>", after the hook set below (the default blocker's arming).
void emit_mouse_key(std::uint32_t vp_id, const std::string& name);
// emit_mouse_key with "MOUSE_5" when `flag`, else "MOUSE_4".
void emit_mouse_side_key(std::uint32_t vp_id, bool flag);
// Runs before every HidMouseKey publication, on the reader's thread; empty: nothing.
void set_before_mouse_key(std::function<void(std::uint32_t vp_id, const std::string& name)> hook);

// The readers recorded now.
std::vector<ReaderInfo> readers(ReaderKind kind);
// True while at least one mouse reader is running.
bool mouse_reader_running();

// Tests only: stops the listeners and every reader, waits for their threads and forgets them.
void stop_all_for_tests();

}  // namespace service::device_listener
