#pragma once
// Recognising the background deep link: verandelmervid://...?background=1
#include <string>
#include <string_view>
#include <vector>

namespace utils {

inline constexpr std::string_view kDeepLinkScheme = "verandelmervid";

// Works on bytes, without percent-decoding or a URL parser.
bool is_background_deep_link(std::string_view url);

// True when `arg` is a link of our scheme (any case), background or not.
bool is_our_deep_link(std::string_view arg);

// ["a", "b\"c"] — the bracketed list used in the deep-link log lines.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace utils
