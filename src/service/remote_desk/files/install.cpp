#include "service/remote_desk/files/install.h"

#include "global/globals.h"
#include "service/init/startup.h"
#include "service/remote_desk/files/events.h"
#include "service/remote_desk/files/history.h"
#include "service/remote_desk/files/receiver.h"
#include "service/remote_desk/files/router.h"
#include "service/remote_desk/session/reset.h"
#include "service/remote_desk/session/session.h"

namespace service::remote_desk {

void install_file_transfer() {
  SessionMessageHandlers handlers;
  handlers.file = handle_file_message;
  handlers.file_data = handle_file_data;
  handlers.file_inline = read_file_datagram_inline;
  add_session_message_handlers(std::move(handlers));
  ResetHooks hooks;
  hooks.terminate_file_transfers = terminate_file_transfers_for_disconnect;
  add_reset_hooks(std::move(hooks));
  // The page hears when the history cannot be written, and when it is written again.
  set_file_transfer_history_unwritable_notice(notify_file_transfer_history_unwritable);
  set_file_transfer_history_writable_notice(notify_file_transfer_history_writable);
  // A crash or a kill mid-receive leaves its temporary file in the receive folder: removed at the
  // next start (a folder the page chooses is cleaned when it is set).
  init::StartupSteps steps;
  steps.leftovers = [] { remove_stale_receive_temporaries(global::RDP_FILE_FOLDER()); };
  init::add_startup_steps(std::move(steps));
}

}  // namespace service::remote_desk
