#include "service/remote_desk/files/install.h"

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
}

}  // namespace service::remote_desk
