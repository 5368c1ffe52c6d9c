// What the UDP endpoint holds while a stranger on the LAN sends it the largest datagrams of the
// most expensive shapes, measured in bytes allocated (this binary counts its operator new), with a
// subscriber that takes every envelope at once, as the session loop does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime.h"
#include "service/tcp/udp_server.h"
#include "types/udp_fast_path.h"
#include "unit/allocation_count.h"
#include "unit/endpoints/support.h"
#include "utils/sjson_limits.h"

COUNT_ALLOCATIONS_OF_THIS_BINARY()

namespace {

using endpoints_test::RawUdp;
using service::tcp::UdpServer;
using namespace std::chrono_literals;
namespace allocations = unit_test::allocations;

constexpr std::int64_t kMiB = 1024 * 1024;

// An envelope whose message is `open`, then `fill` repeated with `sep` between, then `close`, as
// long as the whole stays within `size` bytes.
std::string envelope_of(const std::string& open, const std::string& fill, const std::string& sep,
                        const std::string& close, std::size_t size = service::tcp::kMaxDatagram) {
  return endpoints_test::envelope_filled("RemoteDesk", open, fill, sep, close, size);
}

std::string marker(std::uint64_t n) {
  return R"({"evt_type":"RemoteDesk","evt_data":"marker )" + std::to_string(n) + R"("})";
}

// Takes every envelope as it is published and drops it, noting the last marker seen.
class Taker {
 public:
  explicit Taker(lib::BroadcastReceiver<types::SharedUdpEvent> rx) : rx_(std::move(rx)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto r = rx_.recv_for(std::chrono::seconds(1), stop_);
        if (!r.has_value()) continue;
        const auto& data = (*r.value)->evt_data;
        if (data.is_string() && data.get_ref<const std::string&>().starts_with("marker "))
          seen_.store(std::stoull(data.get_ref<const std::string&>().substr(7)));
      }
    });
  }
  ~Taker() {
    stop_ = true;
    rx_.wake_waiting_threads();
    thread_.join();
  }
  // Sends marker `n` until the taker saw it (a datagram may be dropped by the kernel).
  bool sync(const RawUdp& peer, unsigned short port, std::uint64_t n) {
    for (int attempt = 0; attempt < 60; ++attempt) {
      if (!peer.send_to(port, marker(n))) return false;
      if (endpoints_test::eventually([&] { return seen_.load() >= n; }, 500ms)) return true;
    }
    return false;
  }

 private:
  lib::BroadcastReceiver<types::SharedUdpEvent> rx_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> seen_{0};
  std::thread thread_;
};

// An endpoint on loopback whose every envelope a subscriber takes as it is published, and a
// stranger sending to it.
class TakenEndpoint {
 public:
  explicit TakenEndpoint(UdpServer::Options options = {})
      : server_((endpoints_test::temp_data_dir(),
                 std::make_unique<UdpServer>("127.0.0.1:0", lib::Runtime::global().executor(), options))) {}
  // Starts the endpoint; true once its receive thread and buffers are up.
  bool start() {
    if (!server_->run().ok()) return false;
    port_ = server_->local_endpoint()->port();
    taker_ = std::make_unique<Taker>(server_->subscribe());
    return taker_->sync(stranger_, port_, ++markers_);
  }
  // Sends the stranger's next `count` copies of `text`, a few at a time (within its share, so none
  // is dropped), each few taken before the next are sent.
  bool send_taken(const std::string& text, std::size_t count) {
    for (std::size_t sent = 0; sent < count;) {
      for (int i = 0; i < 3 && sent < count; ++i, ++sent)
        if (!stranger_.send_to(port_, text)) return false;
      if (!taker_->sync(stranger_, port_, ++markers_)) return false;
    }
    return true;
  }
  UdpServer& server() { return *server_; }

 private:
  std::unique_ptr<UdpServer> server_;
  std::unique_ptr<Taker> taker_;
  RawUdp stranger_;
  unsigned short port_ = 0;
  std::uint64_t markers_ = 0;
};

TEST(UdpMemory, AStrangersWorstShapedLargestDatagramsKeepWhatTheEndpointHoldsWithin64MiB) {
  TakenEndpoint endpoint;
  ASSERT_TRUE(endpoint.start());

  const std::string deep = std::string(125, '[') + "0" + std::string(125, ']');  // the parser's depth, all but 3
  const std::size_t admitted = sjson::kMaxOutsideValues;
  const auto values_then_string = [](std::size_t values) {
    // The envelope, evt_type, evt_data and the array, then zeros, then the string.
    std::string text = R"({"evt_type":"RemoteDesk","evt_data":[0)";
    for (std::size_t i = 6; i < values; ++i) text += ",0";
    const std::string tail = R"("]})";
    text += ",\"";
    return text + std::string(service::tcp::kMaxDatagram - text.size() - tail.size(), 'b') + tail;
  };
  struct Shape {
    const char* name;
    std::string text;
    int datagrams;  // enough to pass the channel's budget twice over where the shape is taken
  };
  const Shape shapes[] = {
      {"[{},...] (the shape seen in the field)", envelope_of("[", "{}", ",", "]"), 200},
      {"[0,...]", envelope_of("[", "0", ",", "]"), 200},
      {"[[],...]", envelope_of("[", "[]", ",", "]"), 200},
      {"{\"k\":{},...}", envelope_of("{", "\"k\":{}", ",", "}"), 200},
      {"nested to the parser's limit", envelope_of("[", deep, ",", "]"), 200},
      {"one long string", envelope_of("\"", "a", "", "\""), 1100},
      {"as many values as admitted, then a string", values_then_string(admitted), 300},
      {"strings of 16 bytes", envelope_of("[", "\"" + std::string(16, 'c') + "\"", ",", "]"), 300},
      {"a FileData chunk as large as a datagram",
       R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":["id",1,")" +
           std::string(service::tcp::kMaxDatagram - 120, 'A') + R"("]},"source_addr":""})",
       1100},
  };
  ASSERT_EQ(sjson::value_bound(values_then_string(admitted)), admitted);
  constexpr std::int64_t kBound = 64 * kMiB;
  const std::int64_t baseline = allocations::live_bytes();
  allocations::mark_peak();
  std::int64_t worst = 0;
  for (const auto& shape : shapes) {
    ASSERT_LE(shape.text.size(), service::tcp::kMaxDatagram) << shape.name;
    for (int sent = 0; sent < shape.datagrams; sent += 12) {
      ASSERT_TRUE(endpoint.send_taken(shape.text, std::min(12, shape.datagrams - sent))) << shape.name;
      worst = std::max(worst, allocations::peak_bytes() - baseline);
      // Stop at once beyond the bound rather than go on filling memory.
      ASSERT_LE(worst, kBound) << shape.name << ", datagram " << sent;
    }
    std::cout << shape.name << ": the channel keeps " << endpoint.server().channel_bytes() / kMiB
              << " MiB by weight; growth at most " << worst / kMiB << " MiB so far\n";
  }
  EXPECT_LE(endpoint.server().channel_bytes(), service::tcp::kUdpChannelBytes);
  std::cout << "worst growth of what is allocated: " << worst / kMiB << " MiB (bound " << kBound / kMiB << ")\n";
}

// `fill` repeated with `sep` between, within `open` and `close`, in an envelope: as many times as
// the endpoint admits (at most 4,096 values, at most the largest datagram).
std::string admitted_of(const std::string& open, const std::string& fill, const std::string& sep,
                        const std::string& close) {
  const std::string head = R"({"evt_type":"RemoteDesk","evt_data":)" + open + fill;
  const std::string tail = close + "}";
  const std::size_t more = sjson::value_bound(sep + fill) - 1;
  std::size_t values = sjson::value_bound(head) + sjson::value_bound(tail) - 1;
  std::string text = head;
  while (values + more <= sjson::kMaxOutsideValues &&
         text.size() + sep.size() + fill.size() + tail.size() <= service::tcp::kMaxDatagram) {
    text += sep;
    text += fill;
    values += more;
  }
  return text + tail;
}

// The worst shapes a stranger can send that the endpoint reads: the tree of each as costly as a
// text admitted can make it, per object, member, array, element, text and nesting level.
struct AdmittedShape {
  const char* name;
  std::string text;
};
std::vector<AdmittedShape> admitted_shapes() {
  std::string chain;  // {"":{"":...{}...}}: one member per level, to the parser's depth
  for (int level = 0; level < 125; ++level) chain += R"({"":)";
  chain += "{}" + std::string(125, '}');
  const std::string nested = std::string(125, '[') + "0" + std::string(125, ']');
  std::string members = R"({"k0":{})";  // distinct names, so that every member is kept
  std::string long_names = "{\"" + std::string(16, 'n') + "0\":0";
  for (int i = 1; sjson::value_bound(members) < sjson::kMaxOutsideValues - 8; ++i)
    members += ",\"k" + std::to_string(i) + "\":{}";
  for (int i = 1; sjson::value_bound(long_names) < sjson::kMaxOutsideValues - 8; ++i)
    long_names += ",\"" + std::string(16, 'n') + std::to_string(i) + "\":0";
  const auto whole = [](const std::string& data) { return R"({"evt_type":"RemoteDesk","evt_data":)" + data + "}"; };
  return {
      {"chains of one-member objects {\"\":{\"\":...}}", admitted_of("[", chain, ",", "]")},
      {"[{},...]", admitted_of("[", "{}", ",", "]")},
      {"[[],...]", admitted_of("[", "[]", ",", "]")},
      {"[\"\",...]", admitted_of("[", R"("")", ",", "]")},
      {"texts just too long to be kept in place", admitted_of("[", "\"" + std::string(16, 'c') + "\"", ",", "]")},
      {"[0,...]", admitted_of("[", "0", ",", "]")},
      {"arrays nested to the parser's limit", admitted_of("[", nested, ",", "]")},
      {"members holding objects {\"k0\":{},...}", whole(members + "}")},
      {"members with long names", whole(long_names + "}")},
      {"one long text", admitted_of("\"", "a", "", "\"")},
  };
}

// What the tree of each admitted worst shape holds, in the allocator's blocks, is at most what the
// endpoint weighs it: the weight is a bound, whatever the shape. The worst of them, the chains,
// is weighed within a tenth of what it holds: a channel full of them keeps nearly its budget (with
// the program's allocator; a sanitizer's sizes its blocks its own way).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kProgramsAllocator = false;
#else
constexpr bool kProgramsAllocator = true;
#endif
TEST(UdpMemory, TheWeightOfEveryAdmittedShapeBoundsWhatItsTreeHolds) {
  const auto shapes = admitted_shapes();
  for (const auto& shape : shapes) {
    ASSERT_LE(shape.text.size(), service::tcp::kMaxDatagram) << shape.name;
    ASSERT_LE(sjson::value_bound(shape.text), sjson::kMaxOutsideValues) << shape.name;
    const std::int64_t before = allocations::heap_bytes_held_here();
    auto kept = std::make_shared<const types::GlobalUdpEvent>(types::read_weighed_datagram(shape.text).event);
    const std::int64_t held = allocations::heap_bytes_held_here() - before;
    const auto weight = types::read_weighed_datagram(shape.text).weight;
    std::cout << shape.name << ": holds " << held << " bytes, weighs " << weight << "\n";
    EXPECT_LE(held, static_cast<std::int64_t>(weight)) << shape.name;
    if (kProgramsAllocator && &shape == &shapes.front()) {
      EXPECT_GE(held * 10, static_cast<std::int64_t>(weight) * 9) << shape.name;
    }
  }
}

// The channel filled with each admitted worst shape in turn, as a stranger fills it, every
// envelope taken at once by a subscriber: what stays allocated is within the channel's budget.
TEST(UdpMemory, AChannelFilledWithTheAdmittedWorstShapesHoldsNoMoreThanItsBudget) {
  UdpServer::Options opt;
  opt.max_channel_bytes = 8 * kMiB;
  TakenEndpoint endpoint(opt);
  ASSERT_TRUE(endpoint.start());
  const auto shapes = admitted_shapes();
  const std::int64_t baseline = allocations::live_heap_bytes();
  for (const auto& shape : shapes) {
    const auto weight = types::read_weighed_datagram(shape.text).weight;
    const std::size_t fill = 2 * opt.max_channel_bytes / weight + 2;  // the budget passed twice over
    ASSERT_TRUE(endpoint.send_taken(shape.text, fill)) << shape.name;
    const std::int64_t held = allocations::live_heap_bytes() - baseline;
    std::cout << shape.name << ": the channel keeps " << endpoint.server().channel_bytes() << " bytes by weight, "
              << held << " allocated\n";
    EXPECT_LE(held, static_cast<std::int64_t>(opt.max_channel_bytes)) << shape.name;
  }
}

// The value bound of a datagram, at the bound and one past it, and what a refusal costs: a
// datagram of exactly 4,096 JSON values is read, one of 4,097 is refused without being parsed.
TEST(UdpMemory, ADatagramOfExactly4096ValuesIsReadAndOneMoreIsRefusedUnparsed) {
  struct Case {
    std::size_t values;
    bool read;
  };
  for (const Case c : {Case{4096, true}, Case{4097, false}, Case{21000, false}}) {
    // Four values before the array's first element: the envelope, evt_type, evt_data and the array.
    std::string text = R"({"evt_type":"RemoteDesk","evt_data":[0)";
    for (std::size_t i = 5; i < c.values; ++i) text += ",0";
    text += "]}";
    ASSERT_EQ(sjson::value_bound(text), c.values);
    ASSERT_LE(text.size(), service::tcp::kMaxDatagram);
    const auto before = allocations::allocated_on_this_thread();
    if (c.read) {
      const auto got = types::read_weighed_datagram(text);
      EXPECT_EQ(got.event.evt_data.size(), c.values - 4);
      EXPECT_EQ(got.weight, types::envelope_weight(sjson::count_text(text)));
    } else {
      try {
        types::read_weighed_datagram(text);
        ADD_FAILURE() << c.values << " values read";
      } catch (const sjson::Error& e) {
        EXPECT_EQ(std::string(e.what()), "holds more than 4096 JSON values");
      }
      EXPECT_LT(allocations::allocated_on_this_thread() - before, 4096u) << c.values << " values parsed";
    }
  }
}

// The fast reader keeps the strict path's rules: what it takes is weighed as the strict path
// weighs the same text, and its bound is the text's own.
TEST(UdpMemory, TheFastReaderWeighsAsTheStrictPathCounts) {
  struct Fields {
    std::string id, data, source;
  };
  // Texts short enough to be kept in place, and each one byte either side of that.
  const Fields cases[] = {{"i,d:[", "QUJD", "x"},
                          {std::string(15, 'i'), std::string(16, 'Q'), std::string(15, 's')},
                          {std::string(16, 'i'), std::string(12, 'Q'), std::string(16, 's')}};
  for (const auto& f : cases) {
    const std::string message = R"({"evt_type":"FileData","evt_data":[")" + f.id + R"(",7,")" + f.data + R"("]})";
    const std::string fast =
        R"({"evt_type":"RemoteDesk","evt_data":)" + message + R"(,"source_addr":")" + f.source + R"("})";
    const std::string strict =
        R"({"evt_type":"RemoteDesk","evt_data":)" + message + R"(, "source_addr":")" + f.source + R"("})";
    ASSERT_TRUE(types::match_file_data_view(fast));
    ASSERT_FALSE(types::match_file_data_view(strict));
    EXPECT_EQ(sjson::value_bound(fast), types::kFileDataValueBound);
    for (const auto& text : {fast, strict}) {
      const auto got = types::read_weighed_datagram(text);
      EXPECT_EQ(got.weight, types::envelope_weight(sjson::count_text(text))) << text;
      EXPECT_EQ(sjson::dump(types::message_of(got.event)),
                R"({"evt_data":[")" + f.id + R"(",7,")" + f.data + R"("],"evt_type":"FileData"})");
    }
  }
  // Invalid UTF-8 is replaced before the text is read: the text read is what is weighed.
  const std::string invalid = "{\"evt_type\":\"RemoteDesk\",\"evt_data\":\"" + std::string(100, '\xff') + "\"}";
  const std::string replaced = sjson::lossy_utf8(invalid);
  ASSERT_GT(replaced.size(), invalid.size());
  EXPECT_EQ(types::read_weighed_datagram(invalid).weight, types::envelope_weight(sjson::count_text(replaced)));
}

// Datagrams read in one go are published as soon as what waits weighs an eighth of the channel's
// budget, not once the whole batch is read: a burst of heavy datagrams never waits whole beside
// what the channel keeps. The receive thread is held on a first datagram while the burst queues,
// so the burst is read in one go; each datagram is offered to the inline reader before it is read,
// which looks whether those before it were published already.
TEST(UdpMemory, AHeavyBurstIsPublishedAsItIsReadNotHeldWhole) {
  endpoints_test::temp_data_dir();
  UdpServer::Options opt;
  opt.max_channel_bytes = 1024 * 1024;  // each datagram below weighs more than an eighth of it
  auto server = std::make_unique<UdpServer>("127.0.0.1:0", lib::Runtime::global().executor(), opt);
  server->set_peer_source([] { return std::string("127.0.0.1"); });  // the inline reader sees the peer's
  ASSERT_TRUE(server->run().ok());
  struct Reading : endpoints_test::ReceiveHold {
    int offered = 0, saw_earlier_published = 0;
    lib::BroadcastReceiver<types::SharedUdpEvent> probe;  // read on the receive thread only
  };
  auto st = std::make_shared<Reading>();
  st->probe = server->subscribe();
  server->set_inline_reader([st](std::string_view datagram, const std::string&, std::uint64_t) {
    std::unique_lock lk(st->m);
    if (st->hold_here(lk, datagram)) return true;
    if (st->offered++ > 0 && st->probe.try_recv().status != lib::RecvStatus::Empty) ++st->saw_earlier_published;
    return false;
  });
  RawUdp peer;
  const auto port = server->local_endpoint()->port();
  ASSERT_TRUE(st->hold(peer, port));
  const std::string heavy = envelope_of("[", "0", ",", "]", 8000);  // about 4,000 values
  constexpr int kBurst = 6;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(peer.send_to(port, heavy));
  st->release();
  ASSERT_TRUE(endpoints_test::eventually([&] {
    std::lock_guard lk(st->m);
    return st->offered == kBurst;
  }));
  std::lock_guard lk(st->m);
  EXPECT_EQ(st->saw_earlier_published, kBurst - 1) << "the burst waited whole before it was published";
  server->stop();
}

}  // namespace
