/*
 * Keeps a process-wide table from a receiver vp_id to a device vp_id, behind one reader-writer
 * lock. Sets and clears take the lock exclusively, while lookups and the size take it shared.
 * with_mapped_device keeps the shared lock while its callback runs, so a set or clear waits until
 * the callback is done.
 */
#include "service/installed/receiver_map.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "utils/log.h"

namespace service::installed {

namespace {

struct ReceiverMap {
  std::shared_mutex m;
  std::map<std::uint32_t, std::uint32_t> entries;
};

ReceiverMap& RECEIVER_VPID_MAP() {
  // Allocated once and never destroyed, so a caller during static destruction still finds a live
  // map.
  static ReceiverMap* map = new ReceiverMap();
  return *map;
}

}  // namespace

ReceiverMapChange set_receiver_vpid_map(const ReceiverVpidMapMsg& msg) {
  // For example, receiver 5 with device 5, or either one 0, changes nothing.
  if (msg.receiver_vpid == 0 || msg.device_vpid == 0 || msg.receiver_vpid == msg.device_vpid)
    return ReceiverMapChange::Ignored;
  auto& map = RECEIVER_VPID_MAP();
  {
    std::unique_lock lk(map.m);
    // An existing receiver is replaced even when the map is full: the bound refuses only new
    // receivers.
    if (auto it = map.entries.find(msg.receiver_vpid); it != map.entries.end()) {
      it->second = msg.device_vpid;
      return ReceiverMapChange::Set;
    }
    // With 255 entries a new receiver is added; with 256 it falls through to Full.
    if (map.entries.size() < kMaxReceiverMapEntries) {
      map.entries.emplace(msg.receiver_vpid, msg.device_vpid);
      return ReceiverMapChange::Set;
    }
  }
  // Outside the lock: the log may wait on the disk, the mouse-key lookups must not.
  utils::print_log_throttled(utils::LogLevel::WARNING, utils::LogCategory::QuickStart, "receiver-map-full",
                             "Receiver map full (" + std::to_string(kMaxReceiverMapEntries) + " receivers): receiver " +
                                 std::to_string(msg.receiver_vpid) + " not mapped");
  return ReceiverMapChange::Full;
}

std::size_t receiver_map_size() {
  auto& map = RECEIVER_VPID_MAP();
  std::shared_lock lk(map.m);
  return map.entries.size();
}

void clear_receiver_vpid_map(std::uint32_t receiver_vpid) {
  auto& map = RECEIVER_VPID_MAP();
  std::unique_lock lk(map.m);
  map.entries.erase(receiver_vpid);
}

std::optional<std::uint32_t> mapped_device(std::uint32_t receiver_vpid) {
  auto& map = RECEIVER_VPID_MAP();
  std::shared_lock lk(map.m);
  auto it = map.entries.find(receiver_vpid);
  if (it == map.entries.end()) return std::nullopt;
  return it->second;
}

void with_mapped_device(std::uint32_t receiver_vpid, const std::function<void(std::optional<std::uint32_t>)>& fn) {
  auto& map = RECEIVER_VPID_MAP();
  std::shared_lock lk(map.m);
  auto it = map.entries.find(receiver_vpid);
  // fn must not set or clear the map, since the exclusive lock would wait on the shared lock this
  // thread holds.
  fn(it == map.entries.end() ? std::nullopt : std::optional<std::uint32_t>(it->second));
}

void clear_receiver_map_for_tests() {
  auto& map = RECEIVER_VPID_MAP();
  std::unique_lock lk(map.m);
  map.entries.clear();
}

}  // namespace service::installed
