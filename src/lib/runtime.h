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

#include <cstdint>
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

  // Awaits `fn` run on the blocking pool, resuming on the awaiting coroutine's executor. An
  // exception `fn` throws is rethrown to the awaiting coroutine. `fn` is destroyed exactly once.
  //
  // GCC 12 destroys twice a lambda written inline in a co_await expression: with captures that
  // own something (`co_await run_blocking([c] {...})`, c a string or shared_ptr) that is a double
  // free in the caller's own frame, whatever the callee does. So such a function is accepted only
  // by name (copied from the caller's lvalue); a function with nothing to destroy ([&], [] or
  // trivially destructible captures) may still be written inline. Inside, no coroutine lambda is
  // used: the function moves into a heap-held state that a plain coroutine takes by pointer.
  template <class F>
  requires(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>)
          asio::awaitable < std::invoke_result_t < std::remove_cvref_t<F>
  & >> run_blocking(F&& fn) {
    using Fn = std::remove_cvref_t<F>;
    using R = std::invoke_result_t<Fn&>;
    return asio::co_spawn(blocking_.get_executor(), call_held<R, Fn>(std::make_shared<Fn>(std::forward<F>(fn))),
                          asio::use_awaitable);
  }

  // Stops the workers and waits for them; pending tasks are abandoned.
  void shutdown();

  // True on a worker thread of any Runtime, where nothing may block.
  static bool on_worker_thread();
  // Called by code that blocks (the settings file's reads and writes): a call made on a runtime
  // worker is counted, so tests can show that an operation kept its blocking work off the workers.
  static void note_blocking_call();
  static std::uint64_t blocking_calls_on_workers();

 private:
  template <class R, class F>
  static asio::awaitable<R> call_held(std::shared_ptr<F> fn) {
    co_return (*fn)();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace lib
