#include "service/tcp/allowed_origins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lib/runtime.h"
#include "utils/log.h"

namespace service::tcp {

using utils::LogCategory;
using utils::LogLevel;

namespace {

void warn(std::string line) { utils::print_log(LogLevel::WARNING, LogCategory::Common, std::move(line)); }

}  // namespace

AllowedOrigins::AllowedOrigins(std::function<std::filesystem::path()> file, Runner runner)
    : state_(std::make_shared<State>()) {
  state_->file = std::move(file);
  state_->runner =
      runner ? std::move(runner)
             : Runner([](std::function<void()> job) { lib::Runtime::global().spawn_blocking(std::move(job)); });
}

AllowedOrigins::Stamp AllowedOrigins::stamp_of(const std::filesystem::path& path) {
  Stamp s;
  s.path = path;
  struct stat st {};
  if (path.empty()) return s;
  if (::stat(path.c_str(), &st) != 0) {
    s.failed = errno != ENOENT && errno != ENOTDIR;  // only these mean no file
    return s;
  }
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  return s;
}

AllowedOrigins::List AllowedOrigins::current() { return state_->current(); }

AllowedOrigins::Ask AllowedOrigins::look(std::function<void(List)> done) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(state_->asks_m);
    id = state_->next_ask++;
    state_->asks.emplace(id, std::move(done));
    if (state_->looking) return Ask(state_, id);  // the look under way takes it up when it ends
    state_->looking = true;
  }
  state_->runner([state = state_] { State::answer_asks(state); });
  return Ask(state_, id);
}

AllowedOrigins::Ask::Ask(Ask&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

AllowedOrigins::Ask& AllowedOrigins::Ask::operator=(Ask&& o) noexcept {
  if (this != &o) {
    withdraw();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void AllowedOrigins::Ask::withdraw() {
  std::function<void(List)> released;  // destroyed after the lock, whatever it holds
  if (auto state = state_.lock(); state && id_ != 0) {
    std::unique_lock lk(state->asks_m);
    if (auto it = state->asks.find(id_); it != state->asks.end()) {
      released = std::move(it->second);
      state->asks.erase(it);
    } else if (state->answering == id_ && state->answering_thread != std::this_thread::get_id()) {
      // Its `done` is running: withdrawn once it returned, so it never runs after this.
      state->answered_cv.wait(lk, [&] { return state->answering != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

std::uint64_t AllowedOrigins::reads() const {
  std::lock_guard lk(state_->m);
  return state_->reads;
}

std::size_t AllowedOrigins::asks_waiting() const {
  std::lock_guard lk(state_->asks_m);
  return state_->asks.size();
}

void AllowedOrigins::State::answer_asks(const std::shared_ptr<State>& self) {
  for (;;) {
    // This round answers the asks made before its look begins; those withdrawn meanwhile are gone.
    std::uint64_t round_end = 0;
    {
      std::lock_guard lk(self->asks_m);
      if (self->asks.empty()) {
        self->looking = false;
        return;
      }
      round_end = self->next_ask;
    }
    List list;
    try {
      list = self->current();
    } catch (const std::exception& e) {
      warn(std::string("Reading the admitted origins failed: ") + e.what());
      list = std::make_shared<const std::vector<std::string>>();
    }
    // Each ask of the round is taken only as its turn comes, so one withdrawn while an earlier
    // one is answered is never answered.
    for (;;) {
      std::function<void(List)> done;
      {
        std::lock_guard lk(self->asks_m);
        auto it = self->asks.begin();
        if (it == self->asks.end() || it->first >= round_end) break;
        done = std::move(it->second);
        self->answering = it->first;
        self->answering_thread = std::this_thread::get_id();
        self->asks.erase(it);
      }
      done(list);
      done = nullptr;  // released before its withdrawal may return
      {
        std::lock_guard lk(self->asks_m);
        self->answering = 0;
      }
      self->answered_cv.notify_all();
    }
  }
}

AllowedOrigins::List AllowedOrigins::State::current() {
  const auto path = file ? file() : std::filesystem::path();
  const Stamp now = stamp_of(path);
  std::lock_guard lk(m);
  if (loaded && now == stamp) return list;
  auto [got, holds] = load(now);
  if (!holds) {
    // A fault of the moment is not what the file says: nothing further admitted this time, and
    // the next knock looks again.
    loaded = false;
    if (!failed_at || !(*failed_at == now))
      warn("Could not read " + now.path.string() + " for now; it is read again at the next knock");
    failed_at = now;
    return got;
  }
  failed_at.reset();
  loaded = true;
  stamp = now;
  list = got;
  return list;
}

// Under m, once per change of the file: every warning below is written once per change.
std::pair<AllowedOrigins::List, bool> AllowedOrigins::State::load(const Stamp& at) {
  static const auto none = std::make_shared<const std::vector<std::string>>();
  if (at.failed) return {none, false};
  if (!at.exists) return {none, true};
  ++reads;
  const std::string name = at.path.string();
  const int fd = ::open(at.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {none, errno == ENOENT || errno == ENOTDIR};  // gone since its stat: no file
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return {none, false};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    warn("Ignoring " + name + ": not a regular file (a JSON array of origin texts is expected)");
    return {none, true};
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxAllowedOriginsFileBytes) {
    ::close(fd);
    warn("Ignoring " + name + ": " + std::to_string(st.st_size) + " bytes, more than the " +
         std::to_string(kMaxAllowedOriginsFileBytes) + " a list of origins may take");
    return {none, true};
  }
  std::string text(kMaxAllowedOriginsFileBytes + 1, '\0');
  std::size_t got = 0;
  bool read_failed = false;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (read_failed) return {none, false};
  if (got > kMaxAllowedOriginsFileBytes) {  // grew while it was read
    warn("Ignoring " + name + ": more than the " + std::to_string(kMaxAllowedOriginsFileBytes) +
         " bytes a list of origins may take");
    return {none, true};
  }
  text.resize(got);
  auto parsed = parse_allowed_origins(text);
  if (!parsed.ok()) {
    warn("Ignoring " + name + " (a JSON array of origin texts is expected): " + parsed.error());
    return {none, true};
  }
  if (parsed->refused > 0) {
    warn("Ignoring " + std::to_string(parsed->refused) + " entr" + (parsed->refused == 1 ? "y" : "ies") + " of " +
         name + ": \"null\" and \"file:\" origins would admit every sandboxed frame or local file");
  }
  return {std::make_shared<const std::vector<std::string>>(std::move(parsed->origins)), true};
}

}  // namespace service::tcp
