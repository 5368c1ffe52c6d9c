#pragma once
// The registry of the maker's connected keyboards and mice: HID interfaces grouped into one
// `types::OrvantisDeviceInfo` per product name in `types::CONNECTED_DEVICES()`, filled by a full
// scan and kept current by the hot-plug watcher, which publishes `DeviceAdded` / `DeviceRemoved`
// on the in-process channel. All hardware access goes through platform::hid_backend().
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/hid.h"
#include "types/devices.h"
#include "types/inside_event.h"

namespace utils::orvantis_device {

// The maker's two USB vendor ids. Build settings (APP_MAKER_VENDOR_ID_1/2); 0 matches no device.
using VendorIds = std::array<std::uint16_t, 2>;
VendorIds maker_vendor_ids();
// Replaces the build's ids for this process (tests, the test agent).
void set_maker_vendor_ids(VendorIds ids);
bool is_maker_vendor(std::uint16_t vendor_id, const VendorIds& ids);

// --- the decisions, over plain values ---------------------------------------------------------------

// Merges one enumeration into the list: interfaces of other vendors are skipped; a product name
// seen for the first time makes a record at the end (vid, pid and vp_id of that interface); each
// interface adds its entry id to its record once (a rescan adds nothing new) and sets the record's
// consumer-control (page 0x0C usage 1) or mouse (page 0x01 usage 2) flag. Never removes anything.
void merge_interfaces(std::vector<types::OrvantisDeviceInfo>& list,
                      const std::vector<platform::HidInterfaceInfo>& interfaces, const VendorIds& vendor_ids);

// What a removal did.
struct Removal {
  std::uint32_t vp_id = 0;
  bool record_removed = false;  // the record's last interface went: the record is gone
};
// Removes the interface's entry id from the first record that holds it; the record itself goes
// with its last id, so unplugging one of two same-named devices keeps the record of the other.
// nullopt when no record holds the id.
std::optional<Removal> remove_interface(std::vector<types::OrvantisDeviceInfo>& list, std::uint64_t entry_id);

// --- the registry ----------------------------------------------------------------------------------

// One full enumeration merged into CONNECTED_DEVICES(). Without a backend, or when it cannot
// enumerate, the list stays as it was.
void scan_device();

// A copy of the whole list.
std::vector<types::OrvantisDeviceInfo> get_connected_km_list();

// Follows arrivals and removals on a thread of its own for the life of the process: an arrival
// rescans and then publishes DeviceAdded with the entry id's decimal text; a removal that touched a
// record publishes DeviceRemoved with the record's vp_id. When the stream loses events (the
// monitor overflowed under a burst) the watcher logs it once, opens a fresh stream (trying again
// every few seconds while none can be made) and then catches up with rescan_after_lost_events.
// Only a stream that ended for good ends the watcher. Returns false (and starts nothing) when
// there is no backend or it offers no event stream. Later calls while one runs do nothing.
bool watch_device_event();

// One full enumeration compared with the list, for events that were lost: an entry id whose node
// is gone, or is now a node with another product name, vendor or product id (hidraw hands a freed
// number to the next node), is removed as a removal event would; then the enumeration is merged
// and every node of the maker's present now is published as DeviceAdded (one per entry id), new
// or known: a known one may have left and come back at its old number meanwhile, and its readers
// saw it close. An enumeration that fails changes nothing.
void rescan_after_lost_events();

// Handles one hot-plug event as the watcher does (tests drive it directly).
void handle_hid_event(const platform::HidEvent& event);

// Tests only: empties CONNECTED_DEVICES() and forgets what each node was when the list took it in.
void clear_for_tests();
// Tests only: stops the watcher thread started by watch_device_event and waits for it.
void stop_watch_for_tests();
// Tests only: the wait between two attempts to open a fresh stream (default 5 s).
void set_watch_retry_for_tests(std::chrono::milliseconds wait);

}  // namespace utils::orvantis_device
