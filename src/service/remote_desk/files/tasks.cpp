#include "service/remote_desk/files/tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "service/remote_desk/session/clock.h"

namespace service::remote_desk {

namespace asio = boost::asio;

namespace {
std::atomic<bool> g_virtual_time{false};
std::atomic<std::size_t> g_running_tasks{0};
}  // namespace

FileTaskMark::FileTaskMark() { g_running_tasks.fetch_add(1); }
FileTaskMark::~FileTaskMark() { g_running_tasks.fetch_sub(1); }
std::size_t running_file_tasks() { return g_running_tasks.load(); }

void set_file_transfer_virtual_time(bool on) { g_virtual_time.store(on); }
bool file_transfer_virtual_time() { return g_virtual_time.load(); }

asio::awaitable<void> file_transfer_pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  auto real = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  if (g_virtual_time.load()) {
    // Virtual time runs a thousand times faster than the real clock, so other tasks (the writer
    // thread, a test's thread) still get their turn in between.
    advance_fake_clock(d);
    real /= 1000;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, real);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace service::remote_desk
