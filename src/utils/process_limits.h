#pragma once
// Process-wide resource limits set once at start.
#include <cstdint>
#include <optional>

namespace utils {

// Raises the soft limit of open descriptors to the hard limit (to the kernel's per-process
// ceiling when the hard limit is unlimited), so many connections cannot starve the data files
// of descriptors as early as the usual soft limit of 1024 would. Returns the soft limit in force
// afterwards; nullopt when the limits cannot be read. Programs we start inherit the raised limit.
std::optional<std::uint64_t> raise_open_file_limit();

// Makes the allocator give every block of 128 KiB or more its own mapping, returned to the system
// when it is freed, instead of raising that threshold as large blocks come and go (glibc's
// default): the large messages clients send are then released once handled rather than kept by
// each worker thread's arena, so what the program holds stays what its bounds allow.
void return_large_blocks_on_free();

}  // namespace utils
