#pragma once
// `stat` and `lstat` of one path failing as a soft-mounted network home (EIO, ETIMEDOUT) or a
// process short of memory (ENOMEM) makes them fail for a moment. The calls are interposed in this
// test binary (dlsym(RTLD_NEXT)) and act only on the path named, only while the fault is set; every
// other call passes straight on.
#include <filesystem>

namespace cmdtest::stat_faults {

// Every stat and lstat of `path` fails with `error` until clear().
void fail_stat(const std::filesystem::path& path, int error);
void clear();
// Clears the fault at the end of its scope (a test that fails half-way leaves none set).
struct Mended {
  ~Mended() { clear(); }
};

}  // namespace cmdtest::stat_faults
