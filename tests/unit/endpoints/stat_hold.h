#pragma once
// `stat` of one path held, as a data folder on a stuck network mount holds it: the call waits
// until released. The call is interposed in this test binary (dlsym(RTLD_NEXT)) and acts only on
// the path named, only while a hold is set; every other stat passes straight on.
#include <cstddef>
#include <filesystem>

namespace endpoints_test::stat_hold {

// Every stat of `path` from now on waits until release().
void hold(const std::filesystem::path& path);
// Lets every waiting stat go on, and the later ones pass.
void release();
// Calls of stat on the held path so far, and how many of them were made on a runtime worker.
std::size_t calls();
std::size_t calls_on_workers();

// Releases at the end of its scope (a test that fails half-way leaves nothing held).
struct Released {
  ~Released() { release(); }
};

}  // namespace endpoints_test::stat_hold
