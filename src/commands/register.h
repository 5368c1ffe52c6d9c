#pragma once
// One place that attaches every command body to the dispatcher. The program calls it once before
// the shell starts dispatching; calling it again is harmless (bodies are replaced by equal ones).

namespace commands {

void register_all_commands();

}  // namespace commands
