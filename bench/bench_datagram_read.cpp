// Reading one datagram, as the UDP endpoint's reader does it (read_weighed_datagram: weighed,
// parsed, the envelope decoded), per datagram in microseconds, on the shapes that matter: a small
// envelope holding one text, a real pairing request, the costliest datagram one Ethernet payload
// holds (about 490 empty objects) and a FileData datagram (the fast reader's shape).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/remote_desk/files/file_msg.h"
#include "types/udp_fast_path.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string envelope_around(const std::string& message) {
  return R"({"evt_type":"RemoteDesk","evt_data":)" + message + R"(,"source_addr":""})";
}

// 300 bytes: the envelope of one text.
std::string one_text_envelope() {
  const std::string head = R"({"evt_type":"RemoteDesk","evt_data":")";
  const std::string tail = R"(","source_addr":""})";
  std::string text;
  for (std::size_t i = 0; head.size() + text.size() + tail.size() < 300; ++i)
    text += static_cast<char>('a' + static_cast<char>(i % 26));
  return head + text + tail;
}

// A pairing request as a peer with two monitors writes it.
std::string pairing_request() {
  return envelope_around(
      R"({"evt_type":"RequestPair","evt_data":{"monitors":[{"width":1920,"height":1080,"is_primary":true,"index":0},)"
      R"({"width":1440,"height":900,"is_primary":false,"index":1}],"os_info":"Debian GNU/Linux 12 bookworm",)"
      R"("screen_resolution":{"width":1920,"height":1080},"addr":"","name":"desk-of-the-second-floor",)"
      R"("device_id":"0b7f5a3c-91d2-4e7a-b1c3-5f0e2d4a6b8c","session_id":"42-1700000000123","dir":"Right",)"
      R"("trust_uuid":"6f1c2e3d-4b5a-4c7d-8e9f-0a1b2c3d4e5f","automatic":true}})");
}

// 1,472 bytes: an envelope whose data is an array of empty objects.
std::string empty_objects() {
  std::string text = R"({"evt_type":"RemoteDesk","evt_data":[{})";
  while (text.size() + 3 + 2 <= 1472) text += ",{}";
  return text + "]}";
}

std::string file_data() {
  std::string chunk(1152, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return service::remote_desk::file_data_datagram("bench-transfer-0001", 123456, chunk);
}

// The best of a few rounds of `count` reads: the figure of an idle core.
double micros_per_read(const std::string& datagram, int count) {
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    std::size_t sink = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) sink += types::read_weighed_datagram(datagram).weight;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
    if (sink == 0) std::abort();
    best = std::min(best, us);
  }
  return best;
}

}  // namespace

int main() {
  struct Shape {
    const char* name;
    std::string datagram;
    int count;
  };
  const std::vector<Shape> shapes = {
      {"one text", one_text_envelope(), 200000},
      {"pairing request", pairing_request(), 50000},
      {"empty objects", empty_objects(), 10000},
      {"FileData", file_data(), 200000},
  };
  std::printf("read_weighed_datagram, per datagram (best of 7 rounds)\n");
  for (const auto& s : shapes)
    std::printf("  %-16s %5zu bytes  %8.3f us\n", s.name, s.datagram.size(), micros_per_read(s.datagram, s.count));
  return 0;
}
