#pragma once
// What the sending and the receiving side of file transfer share about their tasks: the timing
// seam their pauses go through, and the count of tasks still running (tests wait for it to drop).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

namespace service::remote_desk {

// With virtual time on, every timed pause advances the fake clock (clock.h) and sleeps a thousandth
// of it, and every wait for an acknowledgement that would run into its deadline advances the fake
// clock at once, so tests play minutes of retransmissions and watcher cycles in well under a
// second. Off by default.
void set_file_transfer_virtual_time(bool on);
bool file_transfer_virtual_time();
boost::asio::awaitable<void> file_transfer_pause(std::chrono::milliseconds d);

// Tests: transfer tasks, result watchers, re-send tasks and result senders still running.
std::size_t running_file_tasks();

// Counts a running file-transfer task for running_file_tasks() while it lives.
struct FileTaskMark {
  FileTaskMark();
  ~FileTaskMark();
  FileTaskMark(const FileTaskMark&) = delete;
  FileTaskMark& operator=(const FileTaskMark&) = delete;
};

}  // namespace service::remote_desk
