#include "app/run.h"

#include <pthread.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "app/autostart.h"
#include "lib/runtime.h"
#include "utils/log.h"
#include "utils/process_limits.h"

#include "commands/register.h"

namespace app {

namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

struct ContextJob {
  const EmbeddedContext* embedded;
  std::optional<AppContext> result;
  std::string error;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    AppContext ctx;
    ctx.config = parse_app_config(job->embedded->config_json);
    ctx.assets = job->embedded->assets;
    ctx.window_icon_png = job->embedded->window_icon_png;
    if (!ctx.assets || !ctx.assets->find("/index.html"))
      throw std::invalid_argument("the asset set has no /index.html");
    job->result = std::move(ctx);
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

// Stops the runtime, but never lets a stuck task hold the process: after a grace period the
// process ends anyway.
void shutdown_runtime() {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([done] {
    lib::Runtime::global().shutdown();
    done->set_value();
  }).detach();
  if (fut.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    (void)utils::flush_log(utils::kLogExitWait);
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace

AppContext build_context_on_thread(const EmbeddedContext& embedded) {
  ContextJob job{&embedded, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result) throw std::runtime_error("building the application context failed: " + job.error);
  return std::move(*job.result);
}

int run(int argc, char** argv, const EmbeddedContext& embedded, const ShellFactory& make_shell) {
  // Every connection holds a descriptor: the soft limit (often 1024) goes up to the hard one, so
  // the data files and the display keep theirs while many clients are connected.
  utils::raise_open_file_limit();
  utils::return_large_blocks_on_free();
  try {
    (void)lib::Runtime::global();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  // The data folder and the settings file come first; a folder that cannot be made stops here.
  if (auto stop = run_settings_step(); !stop.ok()) {
    std::fprintf(stderr, "%s\n", stop.error().c_str());
    return 1;
  }

  std::vector<std::string> args(argv, argv + argc);

  AppContext context;
  try {
    context = build_context_on_thread(embedded);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  }

  std::unique_ptr<Shell> shell = make_shell(argc, argv);

  // Single instance first: a second launch hands over its arguments and ends before it opens
  // anything on the display.
  SingleInstance instance;
  // The first copy's lock lives as long as the process (its ports too).
  instance.keep_lock_until_exit();
  if (auto place = instance_place(context.config.identifier)) {
    InstanceMessage self{args, {}};
    if (char* cwd = ::getcwd(nullptr, 0)) {
      self.cwd = cwd;
      std::free(cwd);
    }
    try {
      auto role = instance.acquire(*place, self, [&shell](InstanceMessage m) { shell->second_instance(std::move(m)); });
      if (role == SingleInstance::Role::Secondary) return 0;
    } catch (const HandOverError& e) {
      // Another copy runs: this launch never becomes a second one (every binding would run twice).
      std::fprintf(stderr, "Another copy of this program is running, and this launch could not hand it over: %s\n",
                   e.what());
      return 1;
    } catch (const std::system_error& e) {
      // This launch is the first but has no socket: it runs, and still holds the lock, so a later
      // launch ends with the message instead of running beside it.
      utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                       std::string("single-instance channel unavailable: ") + e.what());
    }
  } else {
    utils::print_log(utils::LogLevel::WARNING, utils::LogCategory::Common,
                     "single-instance channel unavailable: no runtime or data folder");
  }

  commands::register_all_commands();

  if (auto st = shell->build(context); !st.ok()) {
    std::fprintf(stderr, "error while building the application: %s\n", st.error().c_str());
    instance.release();
    return 1;
  }
  RunOutcome outcome = shell->run(args);
  instance.release();
  run_shutdown_step();
  if (outcome == RunOutcome::Failed) return 1;

  if (outcome == RunOutcome::Restart) {
    utils::print_info_log("restarting", utils::LogCategory::Common);
    (void)utils::flush_log(utils::kLogExitWait);  // the new run starts without this one's writers
    std::fflush(nullptr);
    std::filesystem::path exe = current_executable();
    std::string argv0 = args.empty() ? exe.string() : args.front();
    char* const new_argv[] = {argv0.data(), nullptr};
    // Sockets and files of this run must not reach the new one (they would hold its ports).
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execv(exe.c_str(), new_argv);
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
    return 1;
  }
  shutdown_runtime();
  return 0;
}

}  // namespace app
