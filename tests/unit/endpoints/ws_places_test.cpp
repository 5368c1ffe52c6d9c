// The places of the WebSocket endpoint on their own, on time points the test gives: which open
// connection makes room for a newcomer, and how many newcomers beyond the bound may wait for
// their request to be read.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "service/tcp/ws_places.h"

namespace {

namespace asio = boost::asio;
using service::tcp::Admission;
using service::tcp::Conn;
using service::tcp::SteadyTime;
using service::tcp::WsPlaces;
using namespace std::chrono_literals;

const SteadyTime t0{std::chrono::hours(1)};

class WsPlacesTest : public ::testing::Test {
 protected:
  std::shared_ptr<Conn> conn(WsPlaces& places, SteadyTime at) {
    return places.make_conn(asio::make_strand(asio::any_io_executor(ioc_.get_executor())), at);
  }
  asio::io_context ioc_;
};

// Three open connections, none answered and none with an admitted Origin, silent for different
// times (the one silent longest placed between the others): whichever rule picks, it closes the
// one silent longest, never the one heard last.
TEST_F(WsPlacesTest, TheConnectionSilentLongestMakesRoom) {
  struct Case {
    const char* what;
    std::size_t max_over_bound;  // 0: the newcomer is judged at its accept, as one without Origin
    bool newcomer_origin;
    std::chrono::seconds newcomer_at;
  };
  const Case cases[] = {
      {"judged at its accept, all three silent past 10 s", 0, false, 20s},
      {"its request read, no Origin, all three silent past 10 s", 1, false, 20s},
      {"its request read, an admitted Origin, all three heard lately", 1, true, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WsPlaces places(3, c.max_over_bound, 10s);
    std::shared_ptr<Conn> evicted;
    std::vector<std::shared_ptr<Conn>> open;
    for (int i = 0; i < 3; ++i) {
      open.push_back(conn(places, t0));
      ASSERT_EQ(places.admit_connection(open.back(), t0, evicted), Admission::Admitted);
      ASSERT_EQ(places.request_read(open.back(), false, t0, evicted), Admission::Admitted);
    }
    open[0]->hear(t0 + 1s);  // silent for 1 s less than open[1]
    open[2]->hear(t0 + 2s);  // heard last
    const SteadyTime at = t0 + c.newcomer_at;
    auto newcomer = conn(places, at);
    if (c.max_over_bound == 0) {
      EXPECT_EQ(places.admit_connection(newcomer, at, evicted), Admission::MadeRoom);
    } else {
      ASSERT_EQ(places.admit_connection(newcomer, at, evicted), Admission::OverBound);
      EXPECT_EQ(places.request_read(newcomer, c.newcomer_origin, at, evicted), Admission::MadeRoom);
    }
    EXPECT_EQ(evicted, open[1])
        << "closed the connection heard at "
        << (evicted ? std::chrono::duration_cast<std::chrono::seconds>(evicted->heard() - t0).count() : -1) << " s";
    std::lock_guard lk(places.m);
    EXPECT_EQ(places.open().size(), 3u);
  }
}

// At the bound, up to max_over_bound newcomers wait for their request to be read; one more is
// judged at its accept (refused here: every open connection was heard just now). A newcomer that
// is placed or ends gives its turn back.
TEST_F(WsPlacesTest, AtMostMaxOverBoundNewcomersWaitBeyondTheBound) {
  for (const std::size_t bound : {std::size_t{0}, std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE(bound);
    WsPlaces places(2, bound, 10s);
    std::shared_ptr<Conn> evicted;
    std::vector<std::shared_ptr<Conn>> open, waiting;
    for (int i = 0; i < 2; ++i) {
      open.push_back(conn(places, t0));
      ASSERT_EQ(places.admit_connection(open.back(), t0, evicted), Admission::Admitted);
    }
    for (std::size_t i = 0; i < bound; ++i) {
      waiting.push_back(conn(places, t0));
      EXPECT_EQ(places.admit_connection(waiting.back(), t0, evicted), Admission::OverBound) << "newcomer " << i + 1;
    }
    auto one_past = conn(places, t0);
    EXPECT_EQ(places.admit_connection(one_past, t0, evicted), Admission::Refused) << "newcomer " << bound + 1;
    places.forget(one_past.get());
    EXPECT_EQ(evicted, nullptr);
    if (bound == 0) continue;
    // One waiting newcomer refused once its request is read, one that ends meanwhile: two turns back.
    EXPECT_EQ(places.request_read(waiting[0], false, t0, evicted), Admission::Refused);
    places.forget(waiting[0].get());
    places.forget(waiting.back().get());
    places.forget(waiting.back().get());  // a second end gives back nothing
    const std::size_t back = bound == 1 ? 1 : 2;
    for (std::size_t i = 0; i < back; ++i) {
      auto again = conn(places, t0);
      EXPECT_EQ(places.admit_connection(again, t0, evicted), Admission::OverBound) << "turn given back " << i + 1;
      waiting.push_back(again);
    }
    auto past_again = conn(places, t0);
    EXPECT_EQ(places.admit_connection(past_again, t0, evicted), Admission::Refused);
  }
}

}  // namespace
