/*
 * Decides whether a local WebSocket connection is let in, on two grounds. The first is the Origin
 * a request presents: it is normalised and compared with the configurator's origin and with a
 * listed set that AllowedOrigins supplies. The second is the account owning the connecting socket,
 * which must equal this process's effective user. Owner lookups run on a fixed set of detached
 * threads that share one mutex-guarded job queue. ask_owner posts each lookup there and hands
 * `done` either the refusal line or nullopt. Origin asks go through AllowedOrigins::look, whose
 * callback receives the list and calls `done` with the verdict.
 */
#include "service/tcp/ws_admission.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "build_config.h"
#include "global/globals.h"
#include "service/tcp/ws_server.h"
#include "utils/fsutil.h"
#include "utils/log.h"

namespace service::tcp {

using utils::LogCategory;
using utils::LogLevel;

bool origin_allowed(std::string_view origin, const std::vector<std::string>& extra) {
  const std::string o = normalise_origin(origin);
  // An origin that normalises to nothing is refused here, before any comparison, so no entry can
  // match it.
  if (o.empty()) return false;
  const std::string configurator = normalise_origin(APP_CONFIGURATOR_ORIGIN);
  if (!configurator.empty() && o == configurator) return true;
  for (const auto& e : extra) {
    const std::string listed = normalise_origin(e);
    if (!listed.empty() && listed == o) return true;
  }
  return false;
}

std::vector<std::string> read_allowed_origins(const std::filesystem::path& file) {
  // Builds a one-off AllowedOrigins whose path source always returns `file` and takes its current
  // list straight away.
  AllowedOrigins once([file] { return file; });
  return *once.current();
}

std::filesystem::path allowed_origins_path(const std::optional<std::filesystem::path>& configured) {
  if (configured) return *configured;
  auto dir = global::data_dir();
  // Without a data folder the result is an empty path.
  return dir ? *dir / kAllowedOriginsFile : std::filesystem::path();
}

// With no further origins passed, only the configurator's own origin can pass origin_allowed.
bool configurator_origin(std::string_view origin) { return origin_allowed(origin, {}); }

AllowedOrigins::Ask ask_origin_admitted(std::string origin, AllowedOrigins& further, std::function<void(bool)> done) {
  return further.look([origin = std::move(origin), done = std::move(done)](const AllowedOrigins::List& listed) {
    bool admitted = false;
    try {
      admitted = origin_allowed(origin, *listed);
    } catch (const std::exception&) {
      // out of memory comparing texts: refused, as an origin that could not be checked
    }
    done(admitted);
  });
}

std::string printable_origin(std::string_view s) {
  std::string out;
  // Each byte below 0x20, and DEL, becomes '?', so a header cannot split or forge a log line. Only
  // the first 200 bytes are kept: a 250-byte origin prints as 200 characters followed by "...".
  for (char c : s.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (s.size() > 200) out += "...";
  return out;
}

platform::TcpEnd tcp_end(const boost::asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return platform::TcpEnd::ipv4(a.to_v4().to_uint(), ep.port());
  return platform::TcpEnd::ipv6(a.to_v6().to_bytes(), ep.port());
}

std::optional<std::string> owner_refusal(const boost::asio::ip::tcp::endpoint& peer,
                                         const boost::asio::ip::tcp::endpoint& ours) {
  std::optional<std::uint32_t> owner;
  // Without an installed lookup, or when it names no owner, `owner` stays empty and the connection
  // is refused below.
  if (auto lookup = platform::socket_owner()) owner = lookup->owner_of(tcp_end(peer), tcp_end(ours));
  const auto self_uid = static_cast<std::uint32_t>(::geteuid());
  if (owner && *owner == self_uid) return std::nullopt;
  return owner ? "WebSocket connection refused: the connecting program runs as another user (uid " +
                     std::to_string(*owner) + ")"
               : std::string("WebSocket connection refused: the owner of the connecting socket was not found");
}

namespace {

// The threads of the owner lookups: started at first use, kept for the life of the process.
class LookupThreads {
 public:
  LookupThreads() {
    // Each thread is detached and loops in serve() for good; capturing `this` holds only because
    // lookup_threads() never destroys the instance.
    for (std::size_t i = 0; i < kOwnerLookupThreads; ++i) std::thread([this] { serve(); }).detach();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lk(m_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(m_);
        // The predicate absorbs spurious wakeups. The job is moved out and run after the lock is
        // released, so a slow lookup holds only its own thread and never blocks post().
        cv_.wait(lk, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

LookupThreads& lookup_threads() {
  static auto* threads = new LookupThreads;  // never destroyed: its threads run to the process's end
  return *threads;
}

}  // namespace

void ask_owner(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& ours,
               std::function<void(std::optional<std::string>)> done) {
  lookup_threads().post([peer, ours, done = std::move(done)] {
    std::optional<std::string> refusal;
    try {
      refusal = owner_refusal(peer, ours);
    } catch (const std::exception& e) {
      // A throwing lookup becomes a refusal carrying its message, so `done` is still called
      // exactly once per ask.
      refusal = std::string("WebSocket connection refused: the owner lookup failed: ") + e.what();
    }
    done(std::move(refusal));
  });
}

}  // namespace service::tcp
