#pragma once
// stat(2) of one path failing as a network home's does for a moment (EIO, ETIMEDOUT on a
// soft-mounted share, ENOMEM): interposed in this test binary (dlsym(RTLD_NEXT)), acting only while
// a fault is set and only on the path it names.
#include <filesystem>

namespace quick_start_test {

// Every stat and lstat of `path` fails with `error`; 0 clears it.
void fail_stat(const std::filesystem::path& path, int error);

// Clears the fault at the end of its scope.
struct StatMended {
  ~StatMended() { fail_stat({}, 0); }
};

}  // namespace quick_start_test
