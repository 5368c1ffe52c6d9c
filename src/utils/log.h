#pragma once
// The program's one log: plain-text lines appended to "log.json" in the data folder and echoed to
// standard output. Line format: "[LEVEL][unix seconds][Category]: message\n".
//
// Nothing slow holds a thread that logs: print_log hands the line to two writers, one for standard
// output and one for the file, each a thread of its own that writes what it was handed in order.
// A writer that cannot write (a stuck disk, a standard output nobody reads) keeps at most
// kLogQueueLines lines or kLogQueueBytes bytes waiting; further lines are dropped, and once there is
// room again their count is written as a line of its own where they went missing. What was handed
// is written when the process exits normally (waited for at most kLogExitWait).
//
// The file is bounded: once it passes kLogSizeBound (checked at start-up and after every write),
// its older half goes to "log.json.1", replacing an older one, and the newer half stays. Lines
// that something outside the user can cause again and again (a LAN peer, a web page, another
// account) go through print_log_throttled, so nobody outside fills the log or the disk.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace utils {

enum class LogLevel { INFO = 0, WARNING = 1, ERROR = 2 };
enum class LogCategory { QuickStart = 0, Mos = 1, ReVuv = 2, SysCmd = 3, Common = 4 };

const char* log_level_text(LogLevel level);
const char* log_category_name(LogCategory category);

// Builds one line exactly as written, for the given Unix seconds (negative: "0"). The message's
// control characters are escaped ("\n", "\r", "\t", else "\xNN"; C1 controls by their code
// point), so every call writes exactly one line whatever the message holds.
std::string format_log_line(LogLevel level, long long unix_seconds, LogCategory category, std::string_view message);

// Hands one line to the writers and returns without waiting for them; never fails towards the
// caller. Safe from any thread: a line is never split by another, and the lines of one thread keep
// their order.
void print_log(LogLevel level, LogCategory category, std::string message);
void print_info_log(std::string message, LogCategory category);

// What each writer keeps waiting at most (see above).
inline constexpr std::size_t kLogQueueLines = 4096;
inline constexpr std::size_t kLogQueueBytes = 1024 * 1024;
// How long the file's own steps (ensure_log_file_exists, clear_log) wait for the file's writer.
inline constexpr std::chrono::seconds kLogStepWait{2};
inline constexpr std::chrono::milliseconds kLogExitWait{1000};

// Waits at most `within` until both writers wrote every line handed before the call; true when
// they did.
bool flush_log(std::chrono::milliseconds within);

// At most one line per `key` per kThrottledLogInterval (keys are fixed texts of the call sites);
// the next line written for a key says how many were kept silent since the last one.
inline constexpr std::chrono::seconds kThrottledLogInterval{10};
void print_log_throttled(LogLevel level, LogCategory category, std::string_view key, std::string message);
// Tests: the clock of the rule above (empty: std::chrono::steady_clock), and forgetting every key.
void set_log_throttle_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

// Tests: runs at the start of every print_log call with its message, holding the caller there
// (empty: nothing runs).
void set_log_write_hook_for_tests(std::function<void(std::string_view message)> hook);

// The log's two outputs, each with its writer.
enum class LogOutput { StandardOutput, File };
// Tests: runs on a writer before each of its writes with what it writes (whole lines), as an
// output that waits (a stuck disk, a standard output nobody reads) holds its writer there (empty:
// nothing runs).
void set_log_output_hook_for_tests(std::function<void(LogOutput output, std::string_view lines)> hook);

// The size beyond which the log file is split (see above).
inline constexpr std::size_t kLogSizeBound = 10u * 1024u * 1024u;
// Tests: another bound; returns the previous one.
std::size_t set_log_size_bound_for_tests(std::size_t bytes);
// The file that takes the older half, beside the log ("log.json.1").
const char* rotated_log_suffix();

// Creates the data folder and an empty log file when missing; never truncates, but splits a file
// beyond the bound as above. Runs on the file's writer after the lines handed before it; waits for
// it at most kLogStepWait (a stuck disk: it is done when the disk answers).
void ensure_log_file_exists();
// Empties the log file when it exists and removes the older half kept beside it; creates nothing.
// The lines handed before it go with it. Runs on the file's writer as above.
void clear_log();

}  // namespace utils
