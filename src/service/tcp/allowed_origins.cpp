#include "service/tcp/allowed_origins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/log.h"

namespace service::tcp {

using utils::LogCategory;
using utils::LogLevel;

namespace {

void warn(std::string line) { utils::print_log(LogLevel::WARNING, LogCategory::Common, std::move(line)); }

}  // namespace

AllowedOrigins::AllowedOrigins(std::function<std::filesystem::path()> file) : file_(std::move(file)) {}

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

std::shared_ptr<const std::vector<std::string>> AllowedOrigins::current() {
  const auto path = file_ ? file_() : std::filesystem::path();
  const Stamp now = stamp_of(path);
  std::lock_guard lk(m_);
  if (loaded_ && now == stamp_) return list_;
  loaded_ = true;
  stamp_ = now;
  list_ = load(now);
  return list_;
}

std::uint64_t AllowedOrigins::reads() const {
  std::lock_guard lk(m_);
  return reads_;
}

// Under m_, once per change of the file: every warning below is written once per change.
std::shared_ptr<const std::vector<std::string>> AllowedOrigins::load(const Stamp& stamp) {
  static const auto none = std::make_shared<const std::vector<std::string>>();
  if (!stamp.exists) return none;
  ++reads_;
  const std::string name = stamp.path.string();
  const int fd = ::open(stamp.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
