#pragma once
// The receiver map: a wireless receiver's vp_id -> the vp_id of the device behind it, set and
// cleared by the configurator (QuickStart SetReceiverVpidMap / ClearReceiverVpidMap). Mouse keys
// read from a mapped receiver are looked up under the device's bindings. Process-wide, behind a
// blocking reader-writer lock, never saved. Safe from any thread.
//
// A client fills it, so it is bounded: at most kMaxReceiverMapEntries receivers (a user has a few),
// each entry two numbers and its node, kReceiverMapEntryBytes counted, so the map never holds more
// than kMaxReceiverMapBytes. A new receiver beyond the bound is refused (the QuickStart service
// answers CommandFailed); replacing or clearing an entry is always taken.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace service::installed {

// The configurator's request to map a receiver; device_type is read and not used.
struct ReceiverVpidMapMsg {
  std::uint32_t receiver_vpid = 0;
  std::uint32_t device_vpid = 0;
  std::optional<std::string> device_type;
};

struct ClearReceiverVpidMapMsg {
  std::uint32_t receiver_vpid = 0;
};

inline constexpr std::size_t kMaxReceiverMapEntries = 256;
// What one entry is counted as: its two numbers and the map's node around them.
inline constexpr std::size_t kReceiverMapEntryBytes = 48;
inline constexpr std::size_t kMaxReceiverMapBytes = 16 * 1024;
static_assert(kMaxReceiverMapEntries * kReceiverMapEntryBytes <= kMaxReceiverMapBytes);

enum class ReceiverMapChange {
  Set,      // mapped (a new entry, or an earlier one replaced)
  Ignored,  // either vp_id is 0 or both are equal: nothing changed
  Full,     // a new receiver while the map holds kMaxReceiverMapEntries: refused, nothing changed
};

// Maps receiver -> device, replacing an earlier entry; nothing when either is 0 or both are equal,
// or when a new receiver would pass the bound (logged).
ReceiverMapChange set_receiver_vpid_map(const ReceiverVpidMapMsg& msg);
// The number of entries.
std::size_t receiver_map_size();
// Forgets the receiver's entry, if any.
void clear_receiver_vpid_map(std::uint32_t receiver_vpid);
// The device mapped to `receiver_vpid`, if any.
std::optional<std::uint32_t> mapped_device(std::uint32_t receiver_vpid);

// Runs `fn` with the mapped device (or nullopt) while the map's read lock is held, so a set or a
// clear waits until `fn` is done (the mouse-key lookup reads the settings under it).
void with_mapped_device(std::uint32_t receiver_vpid, const std::function<void(std::optional<std::uint32_t>)>& fn);

// Tests only: empties the map.
void clear_receiver_map_for_tests();

}  // namespace service::installed
