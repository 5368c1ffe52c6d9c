#include "service/init/install.h"

#include <mutex>

#include "commands/register.h"
#include "service/devices/device_commands.h"
#include "service/devices/install.h"
#include "service/installed/install.h"
#include "service/installed/quick_start_service.h"
#include "service/installed/settings_refresh.h"
#include "service/remote_desk/files/commands.h"
#include "service/remote_desk/files/history.h"
#include "service/remote_desk/files/history_commands.h"
#include "service/remote_desk/files/install.h"
#include "service/remote_desk/files/router.h"
#include "service/remote_desk/input/chords.h"
#include "service/remote_desk/input/input_sharing.h"
#include "service/remote_desk/session/discovery.h"
#include "service/remote_desk/session/event_loop.h"
#include "service/remote_desk/session/inline_reader.h"
#include "service/remote_desk/session/liveness.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/protocol_commands.h"
#include "service/remote_desk/session/reset.h"
#include "service/remote_desk/session/session_commands.h"
#include "service/remote_desk/session/state.h"
#include "service/tcp/port_probe.h"
#include "service/tcp/udp_server.h"

namespace service::init {

namespace asio = boost::asio;

namespace {

// The session engine's seams to the process endpoints: session messages leave through the UDP
// endpoint (answers to other computers by its strangers' way), the pairing code stops discovery through the discovery
// switch, the endpoint notes contact from the current peer as datagrams arrive and reads the peer's datagrams before
// strangers', and the watchdog has it read what waits.
void install_session_seams() {
  remote_desk::set_session_sender([](std::string dest, std::string datagram) -> asio::awaitable<lib::Status> {
    auto r = co_await tcp::GLOBAL_UDP_CHANNEL().send_str_to(std::move(dest), std::move(datagram));
    co_return r;
  });
  remote_desk::set_session_batch_sender(
      [](std::string dest, std::vector<std::string_view> datagrams) -> asio::awaitable<lib::Status> {
        auto r = co_await tcp::GLOBAL_UDP_CHANNEL().send_many_to(std::move(dest), std::move(datagrams));
        co_return r;
      });
  remote_desk::set_session_send_now([](std::string_view dest, std::string_view datagram) {
    return tcp::GLOBAL_UDP_CHANNEL().send_str_to_now(dest, datagram);
  });
  remote_desk::set_session_answer_sender([](std::string_view dest, std::string_view datagram) {
    return tcp::GLOBAL_UDP_CHANNEL().answer_stranger(dest, datagram);
  });
  remote_desk::set_stop_discovery_hook([]() -> asio::awaitable<void> {
    remote_desk::broadcast(false);
    co_return;
  });
  remote_desk::set_session_read_waiting(
      [](std::chrono::milliseconds within) { return tcp::GLOBAL_UDP_CHANNEL().read_waiting(within); });
  tcp::GLOBAL_UDP_CHANNEL().set_receive_hook(remote_desk::note_peer_datagram);
  tcp::GLOBAL_UDP_CHANNEL().set_stranger_filter(remote_desk::stranger_may_act);
  tcp::GLOBAL_UDP_CHANNEL().set_stranger_text_filter(remote_desk::admit_stranger_text);
  tcp::GLOBAL_UDP_CHANNEL().set_peer_source(
      [] { return remote_desk::RDP_CONF().read([](const remote_desk::RdpConf& c) { return c.peer.addr; }); });
  tcp::GLOBAL_UDP_CHANNEL().set_inline_reader(
      [](std::string_view datagram, const std::string& source, std::uint64_t position) {
        static const remote_desk::SessionSendNow send_now = [](std::string_view dest, std::string_view text) {
          return tcp::GLOBAL_UDP_CHANNEL().send_str_to_now(dest, text);
        };
        return remote_desk::read_datagram_inline(datagram, source, position, send_now);
      });
}

}  // namespace

void install_command_bodies() {
  commands::add_command_bodies(remote_desk::register_file_transfer_history_commands);
  commands::add_command_bodies(remote_desk::register_protocol_commands);
  commands::add_command_bodies(remote_desk::register_session_commands);
  commands::add_command_bodies(remote_desk::register_file_transfer_commands);
  commands::add_command_bodies(tcp::register_endpoint_commands);
  commands::add_command_bodies(installed::register_quick_start_commands);
  commands::add_command_bodies(devices::register_device_commands);
  commands::add_command_bodies(remote_desk::register_shortcut_commands);
}

void install_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The session engine's seams to the endpoints come first: commands may send at once.
    install_session_seams();
    install_command_bodies();
    // Each service's installer is called below, one line each, in start-up order.
    remote_desk::install_input_sharing();  // first: its key hook leads the input hooks
    installed::install_quick_start();
    service::devices::install_device_services();
    installed::install_app_scan();
    remote_desk::install_file_transfer();
  });
}

void shutdown_services() {
  // Every transfer ends first, its record handed over, so the writer's last write holds it.
  remote_desk::end_file_transfers_for_quit();
  // Then the session, as the user's disconnect ends it (the peer told, what this side held down
  // there released), a bounded short wait. After the transfers, so theirs end as the program's
  // quit and not as the session's end; before the writer stops, so any record the reset hands
  // over is still written.
  remote_desk::end_session_for_quit();
  remote_desk::stop_file_transfer_history_writer();
  installed::end_settings_refresh();
}

}  // namespace service::init
