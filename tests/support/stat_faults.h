#pragma once
// stat(2) of one path failing as a network home's or a share's does for a moment (EIO, ETIMEDOUT
// on a soft-mounted share, ENOMEM): stat, stat64, lstat and lstat64 (not fstat) are interposed in
// each test binary linking stat_faults.cpp (dlsym(RTLD_NEXT)), acting only while a fault is set and
// only on the path it names; every other call passes straight on.
#include <filesystem>

namespace testsupport {

// Every stat and lstat of `path` fails with `error`; 0 clears it.
void fail_stat(const std::filesystem::path& path, int error);

// Clears the fault at the end of its scope (a test that fails half-way leaves none set).
struct StatMended {
  ~StatMended() { fail_stat({}, 0); }
};

}  // namespace testsupport
