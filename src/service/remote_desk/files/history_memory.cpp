// The history's copy in memory, from which every read answers. What it keeps true:
// - A read never takes the history lock and never writes; it touches the disk only for a file it
//   does not know yet (its first read), outside every lock, so a write stuck on the disk holds up
//   no read and no read holds up another.
// - A record handed over is, at every moment, queued, being written, or in the file memory knows:
//   the writer moves it on under HistoryState::m in one step each time, so a read finds it.
// - At most kHistoryKnownFiles files and kHistoryKnownBytes bytes are known; beyond either, the file
//   read least recently is forgotten (read again when next asked for), never the one just read.
// - A file whose read or write failed is forgotten: memory never answers what the disk may no
//   longer hold.
#include <algorithm>

#include "service/remote_desk/files/history_parts.h"

namespace service::remote_desk::history_parts {

namespace {

// The answer of a read: the file's records, then those being written, then those queued, as
// written in turn.
FileTransferHistoryList answer(std::unique_lock<std::mutex>& lk, std::shared_ptr<const Records> file,
                               const std::string& device_id) {
  auto& s = state();
  Records writing;
  Records queued;
  if (auto it = s.writing.find(device_id); it != s.writing.end()) writing = it->second;
  if (auto it = s.queue.find(device_id); it != s.queue.end()) queued = it->second;
  lk.unlock();
  Records list = file ? *file : Records{};
  merge_queued(list, std::move(writing));
  merge_queued(list, std::move(queued));
  for (auto& r : list) {
    r.device_id = device_id;
    populate_file_transfer_directory(r);
  }
  return list;
}

}  // namespace

void remember_file(const std::string& key, std::shared_ptr<const Records> list) {
  auto& s = state();
  forget_file(key);
  KnownFile k;
  k.bytes = list_bytes(*list) + key.size();
  k.records = std::move(list);
  k.used = ++s.uses;
  s.known_bytes += k.bytes;
  s.known.emplace(key, std::move(k));
  while (s.known.size() > kHistoryKnownFiles || (s.known_bytes > kHistoryKnownBytes && s.known.size() > 1)) {
    auto victim = s.known.end();
    for (auto it = s.known.begin(); it != s.known.end(); ++it) {
      if (it->first == key) continue;
      if (victim == s.known.end() || it->second.used < victim->second.used) victim = it;
    }
    if (victim == s.known.end()) break;
    s.known_bytes -= victim->second.bytes;
    s.known.erase(victim);
  }
}

void forget_file(const std::string& key) {
  auto& s = state();
  auto it = s.known.find(key);
  if (it == s.known.end()) return;
  s.known_bytes -= it->second.bytes;
  s.known.erase(it);
}

void hand_over_written(const std::string& device_id, const std::optional<Records>& list) {
  auto& s = state();
  s.writing.erase(device_id);
  ++s.writes;
  const auto path = file_transfer_history_path(device_id);
  if (!path) return;
  if (!list) {
    forget_file(path->string());
    return;
  }
  Records copy = *list;
  keep_as_read(copy);
  remember_file(path->string(), std::make_shared<const Records>(std::move(copy)));
}

void forget_device_file(const std::string& device_id) {
  auto& s = state();
  ++s.writes;
  if (auto path = file_transfer_history_path(device_id)) forget_file(path->string());
}

FileTransferHistoryList read_from_memory(const std::string& device_id) {
  auto& s = state();
  const auto path = file_transfer_history_path(device_id);
  if (!path) {
    std::unique_lock lk(s.m);
    return answer(lk, nullptr, device_id);
  }
  const std::string key = path->string();
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::uint64_t writes_before = 0;
    {
      std::unique_lock lk(s.m);
      if (auto it = s.known.find(key); it != s.known.end()) {
        it->second.used = ++s.uses;
        return answer(lk, it->second.records, device_id);
      }
      writes_before = s.writes;
    }
    // First read of this file: outside every lock, so no other read waits on this disk.
    auto file = read_history_file(device_id);
    // An unreadable or damaged file is answered with its text and left as it is, so the interface
    // can say why there is no history instead of showing an empty one.
    if (file.error) return lib::fail(*file.error);
    Records list = std::move(file.value);
    keep_as_read(list);
    auto shared = std::make_shared<const Records>(std::move(list));
    std::unique_lock lk(s.m);
    if (s.known.count(key)) continue;  // written meanwhile: that is the file now
    // A write that ended while the file was read may have left it otherwise (and been forgotten
    // since): read it again rather than keep what may be stale.
    if (s.writes != writes_before && attempt < 2) continue;
    if (s.writes == writes_before) remember_file(key, shared);
    return answer(lk, shared, device_id);
  }
  std::unique_lock lk(s.m);
  auto it = s.known.find(key);
  return answer(lk, it == s.known.end() ? nullptr : it->second.records, device_id);
}

}  // namespace service::remote_desk::history_parts
