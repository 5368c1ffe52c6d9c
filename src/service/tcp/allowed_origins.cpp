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
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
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
    std::lock_guard lk(state->asks_m);
    if (auto it = state->asks.find(id_); it != state->asks.end()) {
      released = std::move(it->second);
      state->asks.erase(it);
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
    std::vector<std::function<void(List)>> round;
    {
      std::lock_guard lk(self->asks_m);
      for (auto it = self->asks.begin(); it != self->asks.end() && it->first < round_end;) {
        round.push_back(std::move(it->second));
        it = self->asks.erase(it);
      }
    }
    for (auto& done : round) done(list);
  }
}

AllowedOrigins::List AllowedOrigins::State::current() {
  const auto path = file ? file() : std::filesystem::path();
  const Stamp now = stamp_of(path);
  std::lock_guard lk(m);
  if (loaded && now == stamp) return list;
  loaded = true;
  stamp = now;
  list = load(now);
  return list;
}

// Under m, once per change of the file: every warning below is written once per change.
AllowedOrigins::List AllowedOrigins::State::load(const Stamp& at) {
  static const auto none = std::make_shared<const std::vector<std::string>>();
  if (!at.exists) return none;
  ++reads;
  const std::string name = at.path.string();
  const int fd = ::open(at.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    warn("Ignoring " + name + ": not a readable file (a JSON array of origin texts is expected)");
    return none;
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxAllowedOriginsFileBytes) {
    ::close(fd);
    warn("Ignoring " + name + ": " + std::to_string(st.st_size) + " bytes, more than the " +
         std::to_string(kMaxAllowedOriginsFileBytes) + " a list of origins may take");
    return none;
  }
  std::string text(kMaxAllowedOriginsFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxAllowedOriginsFileBytes) {  // grew while it was read
    warn("Ignoring " + name + ": more than the " + std::to_string(kMaxAllowedOriginsFileBytes) +
         " bytes a list of origins may take");
    return none;
  }
  text.resize(got);
  auto parsed = parse_allowed_origins(text);
  if (!parsed.ok()) {
    warn("Ignoring " + name + " (a JSON array of origin texts is expected): " + parsed.error());
    return none;
  }
  if (parsed->refused > 0) {
    warn("Ignoring " + std::to_string(parsed->refused) + " entr" + (parsed->refused == 1 ? "y" : "ies") + " of " +
         name + ": \"null\" and \"file:\" origins would admit every sandboxed frame or local file");
  }
  return std::make_shared<const std::vector<std::string>>(std::move(parsed->origins));
}

}  // namespace service::tcp
