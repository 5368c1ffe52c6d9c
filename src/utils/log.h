#pragma once
// The program's one log: plain-text lines appended to "log.json" in the data folder and echoed to
// standard output. Line format: "[LEVEL][unix seconds][Category]: message\n".
#include <string>
#include <string_view>

namespace utils {

enum class LogLevel { INFO = 0, WARNING = 1, ERROR = 2 };
enum class LogCategory { QuickStart = 0, Mos = 1, ReVuv = 2, SysCmd = 3, Common = 4 };

const char* log_level_text(LogLevel level);
const char* log_category_name(LogCategory category);

// Builds one line exactly as written, for the given Unix seconds (negative: "0").
std::string format_log_line(LogLevel level, long long unix_seconds, LogCategory category, std::string_view message);

// Writes one line; never fails towards the caller. Safe from any thread: each line is one write.
void print_log(LogLevel level, LogCategory category, std::string message);
void print_info_log(std::string message, LogCategory category);

// Creates the data folder and an empty log file when missing; never truncates.
void ensure_log_file_exists();
// Empties the log file when it exists; creates nothing.
void clear_log();

}  // namespace utils
