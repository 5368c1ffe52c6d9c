/*
 * Implements Runtime: each worker thread runs the one shared io_context, which the work guard
 * keeps from running out of work until shutdown, and blocking work goes to a separate thread pool.
 * Workers mark themselves in a thread-local flag, so note_blocking_call counts only calls made on
 * them, into one counter shared by every Runtime. A std::exception escaping a task, a blocking
 * function or a worker's run is logged, and the thread goes on. shutdown releases the guard, stops
 * and joins the workers, then stops and joins the blocking pool.
 */
#include "lib/runtime.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdio>

#include "utils/log.h"

namespace lib {

namespace {
// Set only on threads started by a Runtime constructor, so blocking-pool threads and the caller's
// threads read false.
thread_local bool t_on_worker = false;
// Relaxed ordering is enough because the value is only a count that tests read.
std::atomic<std::uint64_t> g_blocking_on_workers{0};
}  // namespace

bool Runtime::on_worker_thread() { return t_on_worker; }

void Runtime::note_blocking_call() {
  if (t_on_worker) g_blocking_on_workers.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Runtime::blocking_calls_on_workers() { return g_blocking_on_workers.load(std::memory_order_relaxed); }

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  // hardware_concurrency may answer 0 (unknown) or 1; both give 2 workers.
  if (workers == 0) {
    workers = std::thread::hardware_concurrency();
    if (workers < 2) workers = 2;
  }
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      t_on_worker = true;
      // run returns only once the context is stopped, since the guard keeps it from running out of
      // work. An exception from a handler leaves run early, so it is logged and run is entered
      // again.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          utils::print_log(utils::LogLevel::ERROR, utils::LogCategory::Common,
                           std::string("runtime worker caught an exception: ") + e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::global() {
  // Never destroyed: services may still hold its executor while static destructors run.
  static Runtime* rt = new Runtime();
  return *rt;
}

void Runtime::spawn(asio::awaitable<void> task, std::string name) {
  // The completion handler gets a null exception_ptr when the task finished normally.
  asio::co_spawn(io_, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      utils::print_log(utils::LogLevel::ERROR, utils::LogCategory::Common, name + " ended: " + ex.what());
    } catch (...) {
      utils::print_log(utils::LogLevel::ERROR, utils::LogCategory::Common, name + " ended by an unknown exception");
    }
  });
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  // fn runs on a pool thread, where t_on_worker is false, so its blocking calls are not counted.
  asio::post(blocking_, [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      utils::print_log(utils::LogLevel::ERROR, utils::LogCategory::Common,
                       std::string("blocking task ended: ") + e.what());
    }
  });
}

void Runtime::shutdown() {
  // A later call, such as the destructor's after an explicit shutdown, does nothing.
  if (stopped_) return;
  stopped_ = true;
  // Dropping the guard lets run return, and stop makes it return even with handlers pending, which
  // are abandoned.
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace lib
