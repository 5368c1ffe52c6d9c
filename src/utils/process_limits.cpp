#include "utils/process_limits.h"

#include <malloc.h>
#include <sys/resource.h>

#include <fstream>

namespace utils {

std::optional<std::uint64_t> raise_open_file_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    // An unlimited hard limit cannot be the soft one: the kernel's ceiling is.
    std::uint64_t nr_open = 0;
    std::ifstream in("/proc/sys/fs/nr_open");
    if (!(in >> nr_open) || nr_open == 0) return static_cast<std::uint64_t>(lim.rlim_cur);
    target = static_cast<rlim_t>(nr_open);
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
    struct rlimit raised = lim;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = target;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

void return_large_blocks_on_free() {
  // Setting either value fixes both: glibc no longer raises them after freeing a large block.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace utils
