#pragma once
// The process-wide async runtime: an io_context served by worker threads for every long-lived
// service task, and a separate pool for blocking work (file dialogs, blocking system calls).
//
// Naming rule for the whole code base: a name from the design that is a C++ keyword gets a
// trailing underscore (`default_`, `new_`); everything else keeps its design name.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace lib {

namespace asio = boost::asio;

class Runtime {
 public:
  // workers 0: one per hardware thread (at least 2).
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime of this process, created on first use with default sizes.
  static Runtime& global();

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a detached task; an exception that escapes it is logged under `name`.
  void spawn(asio::awaitable<void> task, std::string name = "task");

  // Runs `fn` on the blocking pool without blocking the caller.
  void spawn_blocking(std::function<void()> fn);

  // Awaits `fn` run on the blocking pool, resuming on the awaiting coroutine's executor.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        blocking_.get_executor(), [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); },
        asio::use_awaitable);
  }

  // Stops the workers and waits for them; pending tasks are abandoned.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace lib
