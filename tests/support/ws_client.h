#pragma once
// A browser-like WebSocket client over Boost.Beast for tests: connects to loopback, sends text
// frames and reads with a time limit, on an io_context of its own.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

namespace ws_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
}  // namespace ws_detail

using namespace ws_detail;

// A browser-like client with its own io_context; reads wait at most a given time.
class WsClient {
 public:
  // Connects and performs the handshake; `origin` adds an Origin header; `rcvbuf` shrinks the
  // socket's receive buffer (a client that never reads then stalls the server's writes sooner).
  boost::system::error_code connect(unsigned short port, std::optional<std::string> origin = std::nullopt,
                                    int rcvbuf = 0) {
    boost::system::error_code ec;
    auto& sock = ws_.next_layer();
    sock.open(tcp::v4(), ec);
    if (rcvbuf > 0) sock.set_option(asio::socket_base::receive_buffer_size(rcvbuf), ec);
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return ec;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), "/any/path", ec);
    return ec;
  }

  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void send_binary(const std::string& data) {
    ws_.binary(true);
    ws_.write(asio::buffer(data));
    ws_.text(true);
  }
  void ping() { ws_.ping({}); }
  boost::system::error_code try_send(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return ec;
  }

  // The next text frame, or nullopt when the connection ended or nothing came in time (the
  // client is unusable after a time-out).
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    beast::flat_buffer buf;
    bool done = false;
    ws_.async_read(buf, [&](boost::system::error_code ec, std::size_t) {
      last_error_ = ec;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      boost::system::error_code ignored;
      ws_.next_layer().close(ignored);
      ioc_.restart();
      ioc_.run_for(std::chrono::seconds(1));
      last_error_ = asio::error::timed_out;
      return std::nullopt;
    }
    if (last_error_) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

  const websocket::response_type& response() const { return response_; }
  boost::system::error_code last_error() const { return last_error_; }
  // The close frame the server sent, once a read ended with websocket::error::closed.
  const websocket::close_reason& close_reason() const { return ws_.reason(); }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  websocket::response_type response_;
  boost::system::error_code last_error_;
};

}  // namespace testsupport
