#pragma once
// Faults of the moment for one file, interposed in this test binary: its next opens fail with a
// given error, or the next reads or fstats of a descriptor opened on it do, as a process out of descriptors
// or a disk that stumbles makes them fail.
#include <filesystem>

namespace endpoints_test::open_faults {

// The next `times` opens of `path` fail with `error`.
void fail_opens(const std::filesystem::path& path, int error, int times = 1);
// The next `times` reads of a descriptor opened on `path` from now on fail with `error`.
void fail_reads(const std::filesystem::path& path, int error, int times = 1);
// The next `times` fstats of a descriptor opened on `path` from now on fail with `error`.
void fail_fstats(const std::filesystem::path& path, int error, int times = 1);
// Faults of `path` still to come (0 once each armed one happened).
int pending();
void clear();

}  // namespace endpoints_test::open_faults
