#pragma once
// The look at or the opening of one file failing for a moment: `stat` and `lstat` as a soft-mounted
// network home (EIO, ETIMEDOUT) or a process short of memory (ENOMEM) makes them fail, `open` as one
// out of descriptors (EMFILE) or a failing disk (EIO). The calls are interposed in this test binary
// (dlsym(RTLD_NEXT); the stat ones in support/stat_faults.cpp) and act only on the path named, only
// while the fault is set; every other call passes straight on.
#include <filesystem>

namespace cmdtest::read_faults {

// Every stat and lstat of `path` fails with `error` until clear().
void fail_stat(const std::filesystem::path& path, int error);
// Every open of `path` fails with `error` until clear().
void fail_open(const std::filesystem::path& path, int error);
void clear();
// Clears the faults at the end of its scope (a test that fails half-way leaves none set).
struct Mended {
  ~Mended() { clear(); }
};

}  // namespace cmdtest::read_faults
