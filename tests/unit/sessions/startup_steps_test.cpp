// Start-up steps contributed by several services: every contribution to a slot runs, in order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "service/init/startup.h"

namespace sessions_test {
namespace {

using namespace service::init;
namespace asio = boost::asio;

class StartupStepsTest : public ::testing::Test {
 protected:
  // Both SetUp and TearDown clear the process-wide list of contributions, so steps added by one
  // test never show up in another test's startup_steps() count or run order.
  void SetUp() override { clear_startup_steps_for_tests(); }
  void TearDown() override { clear_startup_steps_for_tests(); }

  // Returns a plain step that records its name in ran when it runs; it captures this, so it must
  // run while the fixture is alive.
  std::function<void()> step(std::string name) {
    return [this, name] { ran.push_back(name); };
  }
  // The coroutine form of step: the name is recorded only when the awaitable is awaited, not when
  // it is created.
  std::function<asio::awaitable<void>()> async_step(std::string name) {
    return [this, name]() -> asio::awaitable<void> {
      ran.push_back(name);
      co_return;
    };
  }
  // Drives one awaitable to completion on its own io_context; f.get() rethrows anything the
  // awaitable let escape, so a slot that passes on a step's throw fails the test here.
  static void run(asio::awaitable<void> a) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run();
    f.get();
  }

  // Names in the order the steps actually ran, shared by every lambda from step and async_step.
  std::vector<std::string> ran;
};

TEST_F(StartupStepsTest, ASecondContributionToASharedSlotKeepsTheFirst) {
  StartupSteps first;
  first.sys_cmd_handler = step("handler-1");
  first.quick_start = async_step("quick-start-1");
  first.input_hooks = async_step("hooks-1");
  add_startup_steps(first);

  StartupSteps second;  // a failing step does not stop the ones after it
  second.sys_cmd_handler = [] { throw std::runtime_error("no bus"); };
  second.quick_start = []() -> asio::awaitable<void> {
    throw std::runtime_error("no apps");
    co_return;
  };
  add_startup_steps(second);

  StartupSteps third;
  third.sys_cmd_handler = step("handler-3");
  third.quick_start = async_step("quick-start-3");
  add_startup_steps(third);

  const auto all = startup_steps();
  // Each add_startup_steps call adds one entry, even where an entry leaves some slots empty.
  ASSERT_EQ(all.size(), 3u);
  run_slot(all, &StartupSteps::sys_cmd_handler, "SysCmd handler");
  run(await_slot(all, &StartupSteps::quick_start, "quick-start services"));
  run(await_slot(all, &StartupSteps::input_hooks, "input hooks"));
  run_slot(all, &StartupSteps::chord_listener, "chord listener");  // nobody filled it
  // Plain slots run before awaited ones because run_slot is called first. The throwing steps
  // record nothing, and only the first entry filled input_hooks.
  EXPECT_EQ(ran, (std::vector<std::string>{"handler-1", "handler-3", "quick-start-1", "quick-start-3", "hooks-1"}));
}

// From the table: an empty list, or entries with no probe, gives false; a probe that throws forces
// false. For {yes, no}, the access pairs (true,true) and (true,false) combine field by field to
// (true,false), in either order.
TEST_F(StartupStepsTest, ProbesAndAccessCombineEveryContribution) {
  auto probe = [](bool answer) { return [answer] { return answer; }; };
  auto access = [](bool a, bool b) { return [a, b] { return std::pair{a, b}; }; };
  struct Case {
    std::vector<StartupSteps> steps;
    bool keys;
    std::pair<bool, bool> access;
  };
  StartupSteps none, yes, no, throws;
  yes.keyboard_tap_probe = probe(true);
  yes.system_access = access(true, true);
  no.keyboard_tap_probe = probe(false);
  no.system_access = access(true, false);
  throws.keyboard_tap_probe = []() -> bool { throw std::runtime_error("x"); };
  throws.system_access = []() -> std::pair<bool, bool> { throw std::runtime_error("x"); };
  const Case cases[] = {
      {{}, false, {false, false}},
      {{none}, false, {false, false}},
      {{yes}, true, {true, true}},
      {{yes, none, yes}, true, {true, true}},
      {{yes, no}, false, {true, false}},
      {{no, yes}, false, {true, false}},
      {{yes, throws}, false, {false, false}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The row index names the failing case, since the rows have no names of their own.
    SCOPED_TRACE(i);
    EXPECT_EQ(keyboard_tap_allowed(cases[i].steps), cases[i].keys);
    EXPECT_EQ(combined_system_access(cases[i].steps), cases[i].access);
  }
}

}  // namespace
}  // namespace sessions_test
