/*
 * Keeps a deduplicated list of service registration functions and runs it after the command
 * layer's own bodies. The list lives in a function-local static, built on first use, and is read
 * or changed only while g_registrars_mutex is held.
 */
#include "commands/register.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "commands/language_store.h"
#include "commands/rdp_history_store.h"
#include "commands/rdp_settings_store.h"
#include "commands/thin_commands.h"

namespace commands {

namespace {

std::mutex g_registrars_mutex;
std::vector<CommandBodies>& registrars() {
  static std::vector<CommandBodies> list;
  return list;
}

}  // namespace

void add_command_bodies(CommandBodies registrar) {
  if (!registrar) return;
  std::lock_guard lk(g_registrars_mutex);
  auto& list = registrars();
  if (std::find(list.begin(), list.end(), registrar) == list.end()) list.push_back(registrar);
}

void register_all_commands() {
  // Thin bodies and the three stores of this layer.
  thin::register_commands();
  language::register_commands();
  rdp_settings::register_commands();
  rdp_history::register_commands();
  // The services' bodies, as their installers added them.
  std::vector<CommandBodies> added;
  {
    std::lock_guard lk(g_registrars_mutex);
    added = registrars();
  }
  // Runs on a copy taken under the lock, so a registrar that itself calls add_command_bodies
  // cannot deadlock on the mutex.
  for (auto registrar : added) registrar();
}

}  // namespace commands
