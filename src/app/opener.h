#pragma once
// Starting other programs: always an argument vector, never a shell.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace app {

// Starts argv[0] (searched on PATH) with the given arguments and does not wait for it; the child
// is reaped in the background. Fails with the error text when it could not be started.
lib::Status spawn_detached(const std::vector<std::string>& argv);

// True for an absolute http or https address without blanks or control characters.
bool is_openable_url(std::string_view url, const std::vector<std::string>& schemes = {"https", "http"});

// Opens an http(s) address in the default browser through xdg-open. The error text when the
// address is refused or xdg-open cannot be started.
lib::Status open_url(std::string_view url, const std::vector<std::string>& schemes = {"https", "http"});

}  // namespace app
