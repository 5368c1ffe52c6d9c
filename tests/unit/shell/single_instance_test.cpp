#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/single_instance.h"
#include "global/globals.h"
#include "support/temp_dir.h"

// A file system that refuses locks (NFS without its lock manager): flock fails with this errno
// while it is set, for every file or (g_flock_refused_in set) for the files of that folder.
std::atomic<int> g_flock_error{0};
std::string g_flock_refused_in;
// NFS with its lock manager: flock is a byte-range lock there, and an exclusive one on a descriptor
// open only for reading fails with EBADF.
std::atomic<bool> g_flock_as_byte_range{false};

namespace {
// The socket address of `path` (short enough for sun_path in these tests).
sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  return addr;
}

std::string fd_path(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
}  // namespace

extern "C" int flock(int fd, int operation) {
  if (const int err = g_flock_error.load();
      err && (g_flock_refused_in.empty() || fd_path(fd).rfind(g_flock_refused_in + "/", 0) == 0)) {
    errno = err;
    return -1;
  }
  if (g_flock_as_byte_range && (operation & LOCK_EX) && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  using Fn = int (*)(int, int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "flock"));
  return real(fd, operation);
}

namespace {

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<app::InstanceMessage> messages;
  app::SingleInstance::Callback callback() {
    return [this](app::InstanceMessage msg) {
      std::lock_guard lk(m);
      messages.push_back(std::move(msg));
      cv.notify_all();
    };
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return messages.size() >= n; });
  }
};

// The launch ends with a HandOverError whose text holds `words`, never as a second copy.
void expect_hand_over_error(const std::function<void()>& launch, std::string_view words) {
  try {
    launch();
    ADD_FAILURE() << "the launch ran beside the running copy";
  } catch (const app::HandOverError& e) {
    EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
  }
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  testsupport::TempDir dir;
  auto sock = dir.path() / "app.sock";
  Inbox inbox;
  app::SingleInstance first;
  ASSERT_EQ(first.acquire(sock, {{"/bin/app"}, "/"}, inbox.callback()), app::SingleInstance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  app::SingleInstance second;
  app::InstanceMessage msg{{"/bin/app", "verandelmervid://x?background=1", "\xff"}, "/home/u"};
  EXPECT_EQ(second.acquire(sock, msg, nullptr), app::SingleInstance::Role::Secondary);
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.messages[0].args[1], "verandelmervid://x?background=1");
  EXPECT_EQ(inbox.messages[0].args[2], "\xef\xbf\xbd") << "bytes that are not UTF-8 arrive replaced";
  EXPECT_EQ(inbox.messages[0].cwd, "/home/u");

  first.release();
  EXPECT_NE(::access(sock.c_str(), F_OK), 0) << "the socket is removed when released";
}

TEST(SingleInstance, StaleSocketFromACrashedInstanceIsTakenOver) {
  testsupport::TempDir dir;
  auto sock = dir.path() / "app.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto addr = address_of(sock);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // bound, never listened, file left behind

  Inbox inbox;
  app::SingleInstance instance;
  EXPECT_EQ(instance.acquire(sock, {{"/bin/app"}, ""}, inbox.callback()), app::SingleInstance::Role::Primary);
}

TEST(SingleInstance, MalformedMessagesAreSkipped) {
  EXPECT_EQ(app::decode_instance_message("{\"args\":[1]}"), std::nullopt);
  EXPECT_EQ(app::decode_instance_message("[]"), std::nullopt);
  EXPECT_EQ(app::decode_instance_message("{\"cwd\":\"/\"}"), std::nullopt);
  auto m = app::decode_instance_message(app::encode_instance_message({{"a", "b\"c"}, "/x"}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->args, (std::vector<std::string>{"a", "b\"c"}));

  testsupport::TempDir dir;
  auto sock = dir.path() / "app.sock";
  Inbox inbox;
  app::SingleInstance first;
  ASSERT_EQ(first.acquire(sock, {{"/bin/app"}, ""}, inbox.callback()), app::SingleInstance::Role::Primary);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto addr = address_of(sock);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "garbage", 7), 7);
  ::shutdown(fd, SHUT_WR);
  char buf[8];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0) << "no acknowledgement for an unreadable message";
  ::close(fd);
  // The listener goes on serving.
  app::SingleInstance second;
  EXPECT_EQ(second.acquire(sock, {{"/bin/app", "again"}, ""}, nullptr), app::SingleInstance::Role::Secondary);
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.messages.size(), 1u);
}

TEST(SingleInstance, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto sock = dir.path() / "app.sock";
  Inbox inbox;
  app::SingleInstance first;
  ASSERT_EQ(first.acquire(sock, {{"/bin/app"}, ""}, inbox.callback()), app::SingleInstance::Role::Primary);
  ::chmod(sock.c_str(), 0666);  // let the other user reach the socket so that the uid check decides

  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = address_of(sock);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    std::string msg = app::encode_instance_message({{"/bin/app", "from-other-user"}, ""});
    (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n > 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's message was acknowledged";
  app::SingleInstance mine;
  EXPECT_EQ(mine.acquire(sock, {{"/bin/app", "mine"}, ""}, nullptr), app::SingleInstance::Role::Secondary);
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0].args[1], "mine");
}

// A launch run on a thread of its own, and what it became.
struct Launch {
  app::SingleInstance instance;
  std::future<app::SingleInstance::Role> role;
  void start(const std::filesystem::path& sock, app::InstanceMessage msg, app::SingleInstance::Callback cb = nullptr) {
    role = std::async(std::launch::async, [this, sock, msg = std::move(msg), cb = std::move(cb)] {
      return instance.acquire(sock, msg, cb);
    });
  }
  bool finished() { return role.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// Signalled when a launch waits for the copy that holds the lock (or when it has finished instead).
struct BusySignal {
  std::mutex m;
  std::condition_variable cv;
  bool busy = false;
  BusySignal() {
    app::set_instance_step_hook_for_tests([this](app::InstanceStep step) {
      if (step != app::InstanceStep::PrimaryBusy) return;
      std::lock_guard lk(m);
      busy = true;
      cv.notify_all();
    });
  }
  ~BusySignal() { app::set_instance_step_hook_for_tests(nullptr); }
  // True once the launch waits; false when it finished without waiting (or after the deadline).
  bool wait_busy(Launch& l) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock lk(m);
    while (!busy && !l.finished() && std::chrono::steady_clock::now() < end)
      cv.wait_for(lk, std::chrono::milliseconds(10));
    return busy;
  }
};

// Two launches at the same moment: the second connects while the first is between its bind and its
// listen. It waits for the first instead of taking the socket for a stale one: one primary.
TEST(SingleInstance, TwoLaunchesAtTheSameMomentMakeOnePrimary) {
  testsupport::TempDir dir;
  auto sock = dir.path() / "app.sock";
  Inbox inbox;
  BusySignal busy;
  Launch second;
  std::atomic<bool> once{false};
  std::atomic<bool> second_waited{false};
  app::set_instance_step_hook_for_tests([&](app::InstanceStep step) {
    if (step == app::InstanceStep::PrimaryBusy) {
      std::lock_guard lk(busy.m);
      busy.busy = true;
      busy.cv.notify_all();
      return;
    }
    if (once.exchange(true)) return;  // only the first launch's bind
    second.start(sock, {{"/bin/app", "second"}, ""});
    second_waited = busy.wait_busy(second);
  });
  app::SingleInstance first;
  EXPECT_EQ(first.acquire(sock, {{"/bin/app"}, ""}, inbox.callback()), app::SingleInstance::Role::Primary);
  EXPECT_TRUE(second_waited) << "the second launch did not wait for the first";
  EXPECT_EQ(second.role.get(), app::SingleInstance::Role::Secondary);
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.messages[0].args.at(1), "second");
}

// A copy that stopped listening (it is quitting) but still lives holds its ports: a launch then
// waits for it to end and only then becomes the primary; one that waits too long ends with an error.
TEST(SingleInstance, ALaunchWhileTheFirstCopyEndsWaitsForItsEnd) {
  testsupport::TempDir dir;
  auto sock = dir.path() / "app.sock";
  auto first = std::make_unique<app::SingleInstance>();
  ASSERT_EQ(first->acquire(sock, {{"/bin/app"}, ""}, nullptr), app::SingleInstance::Role::Primary);
  first->release();  // the socket is gone, the process still ends

  {
    app::set_primary_wait_for_tests(std::chrono::milliseconds(50));
    app::SingleInstance impatient;
    EXPECT_THROW(impatient.acquire(sock, {{"/bin/app"}, ""}, nullptr), app::HandOverError);
    app::set_primary_wait_for_tests(std::chrono::seconds(60));
  }

  BusySignal busy;
  Launch next;
  next.start(sock, {{"/bin/app"}, ""});
  EXPECT_TRUE(busy.wait_busy(next)) << "the launch did not wait for the ending copy";
  EXPECT_FALSE(next.finished()) << "a launch became primary while the first copy lived";
  first.reset();  // the first copy's process ends
  EXPECT_EQ(next.role.get(), app::SingleInstance::Role::Primary);
  app::set_primary_wait_for_tests(std::chrono::seconds(5));
}

// A link whose JSON form passes the listener's limit (backslashes double) is refused by the launch
// itself, and the running copy goes on alone.
TEST(SingleInstance, ALaunchTooLongForTheChannelEndsWithAnError) {
  testsupport::TempDir dir;
  auto sock = dir.path() / "app.sock";
  Inbox inbox;
  app::SingleInstance first;
  ASSERT_EQ(first.acquire(sock, {{"/bin/app"}, ""}, inbox.callback()), app::SingleInstance::Role::Primary);

  // Within the limit as text, twice the limit's half as JSON.
  const std::string link = "verandelmervid://x?q=" + std::string(app::kMaxInstanceMessage / 2 + 16, '\\');
  ASSERT_LT(link.size(), app::kMaxInstanceMessage);
  app::SingleInstance second;
  expect_hand_over_error([&] { second.acquire(sock, {{"/bin/app", link}, "/"}, nullptr); }, "too long");
  // The channel still serves a launch that fits.
  app::SingleInstance third;
  EXPECT_EQ(third.acquire(sock, {{"/bin/app", "fits"}, ""}, nullptr), app::SingleInstance::Role::Secondary);
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.messages.size(), 1u);
}

// The channel's limit is the message's JSON form: one of exactly that many bytes is taken, one byte
// more is refused by the launch itself.
TEST(SingleInstance, ALaunchMessageOfExactlyTheLimitIsTaken) {
  testsupport::TempDir dir;
  auto sock = dir.path() / "app.sock";
  Inbox inbox;
  app::SingleInstance first;
  ASSERT_EQ(first.acquire(sock, {{"/bin/app"}, ""}, inbox.callback()), app::SingleInstance::Role::Primary);
  const std::size_t frame = app::encode_instance_message({{"/bin/app", ""}, "/"}).size();
  for (const std::size_t bytes : {app::kMaxInstanceMessage, app::kMaxInstanceMessage + 1}) {
    SCOPED_TRACE(bytes);
    const app::InstanceMessage message{{"/bin/app", std::string(bytes - frame, 'm')}, "/"};
    ASSERT_EQ(app::encode_instance_message(message).size(), bytes);
    app::SingleInstance launch;
    if (bytes == app::kMaxInstanceMessage) {
      EXPECT_EQ(launch.acquire(sock, message, nullptr), app::SingleInstance::Role::Secondary);
      ASSERT_TRUE(inbox.wait_for_count(1));
      EXPECT_EQ(inbox.messages[0].args.at(1).size(), bytes - frame);
      continue;
    }
    expect_hand_over_error([&] { launch.acquire(sock, message, nullptr); }, "too long");
  }
}

// A launch that connects and then says nothing (stopped, or not ours to trust) holds the running copy
// for the hand-over's limit only: it is closed unanswered, and a later launch is served after it.
TEST(SingleInstance, ALaunchThatSaysNothingHoldsTheCopyOnlyForTheHandOversLimit) {
  testsupport::TempDir dir;
  auto sock = dir.path() / "app.sock";
  Inbox inbox;
  app::SingleInstance first;
  ASSERT_EQ(first.acquire(sock, {{"/bin/app"}, ""}, inbox.callback()), app::SingleInstance::Role::Primary);
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = address_of(sock);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The later launch waits far longer than the copy's limit for one launch (3 s): it is served once
  // the silent one's time is up, well before its own patience ends.
  app::set_hand_over_limit_for_tests(std::chrono::seconds(20));
  struct LimitBack {
    ~LimitBack() { app::set_hand_over_limit_for_tests(std::chrono::seconds(3)); }
  } limit_back;
  app::SingleInstance later;
  EXPECT_EQ(later.acquire(sock, {{"/bin/app", "later"}, ""}, nullptr), app::SingleInstance::Role::Secondary);
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.messages[0].args.at(1), "later");
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char buf[8];
  EXPECT_EQ(::recv(silent, buf, sizeof buf, 0), 0) << "the silent launch is closed unanswered";
  ::close(silent);
}

// A copy that listens and holds the lock but does not acknowledge the launch: the launch ends with
// an error instead of running beside it.
TEST(SingleInstance, ALaunchTheRunningCopyDoesNotAcknowledgeEndsWithAnError) {
  testsupport::TempDir dir;
  auto sock = dir.path() / "app.sock";
  int lock = ::open(app::instance_lock_path(sock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto addr = address_of(sock);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread closer([&] {
    for (int i = 0; i < 8; ++i) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      ::close(c);  // takes the connection and answers nothing
    }
  });
  app::SingleInstance launch;
  expect_hand_over_error([&] { launch.acquire(sock, {{"/bin/app"}, ""}, nullptr); }, "did not acknowledge");
  ::shutdown(listener, SHUT_RDWR);
  closer.join();
  ::close(listener);
  ::close(lock);
}

// Where the file system refuses locks, launches follow the rule without one: a hand-over to a
// listening copy, a socket nobody listens on taken for one left over.
TEST(SingleInstance, WithoutLocksTheSocketAloneDecides) {
  testsupport::TempDir dir;
  auto sock = dir.path() / "app.sock";
  for (int err : {ENOLCK, EOPNOTSUPP, EINVAL}) {
    g_flock_error = err;
    Inbox inbox;
    auto first = std::make_unique<app::SingleInstance>();
    ASSERT_EQ(first->acquire(sock, {{"/bin/app"}, ""}, inbox.callback()), app::SingleInstance::Role::Primary) << err;
    app::SingleInstance second;
    EXPECT_EQ(second.acquire(sock, {{"/bin/app", "x"}, ""}, nullptr), app::SingleInstance::Role::Secondary) << err;
    ASSERT_TRUE(inbox.wait_for_count(1));
    first->release();
    app::SingleInstance after;
    EXPECT_EQ(after.acquire(sock, {{"/bin/app"}, ""}, nullptr), app::SingleInstance::Role::Primary) << err;
    first.reset();
  }
  g_flock_error = 0;

  // A lock file that cannot be opened (here a folder in its place) counts as no lock.
  auto other = dir.path() / "other.sock";
  ASSERT_TRUE(std::filesystem::create_directory(app::instance_lock_path(other)));
  auto first = std::make_unique<app::SingleInstance>();
  ASSERT_EQ(first->acquire(other, {{"/bin/app"}, ""}, nullptr), app::SingleInstance::Role::Primary);
  first->release();
  app::SingleInstance after;
  EXPECT_EQ(after.acquire(other, {{"/bin/app"}, ""}, nullptr), app::SingleInstance::Role::Primary);
}

// The socket's folder depends on the environment, the lock's does not: it stays in the data folder.
TEST(SingleInstance, TheLockHasOnePlaceWhateverTheRuntimeFolder) {
  testsupport::TempDir dir;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  const auto data = global::data_dir().value();
  ::chmod(dir.path().c_str(), 0700);
  struct Case {
    const char* runtime;  // nullptr: unset
    std::filesystem::path socket_folder;
  };
  const Case cases[] = {{dir.path().c_str(), dir.path()}, {nullptr, data}, {"/tmp", data}};
  for (const Case& c : cases) {
    if (c.runtime)
      ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    const auto place = app::instance_place("com.example.app");
    ASSERT_TRUE(place) << (c.runtime ? c.runtime : "unset");
    EXPECT_EQ(place->socket, c.socket_folder / "com.example.app.sock");
    EXPECT_EQ(place->lock, data / "com.example.app.lock");
  }
  if (old)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

// The lock is one per account while the socket's folder depends on the environment: a launch whose
// socket would sit elsewhere (no $XDG_RUNTIME_DIR) hands over to the copy that holds the lock, and
// one whose lock differs (another data folder) to the copy at its socket's place.
TEST(SingleInstance, ALaunchFromAnotherPlaceFindsTheRunningCopy) {
  testsupport::TempDir dir;
  for (const char* folder : {"run", "data", "data2", "other"}) {
    ASSERT_TRUE(std::filesystem::create_directory(dir.path() / folder));
    std::filesystem::permissions(dir.path() / folder, std::filesystem::perms::owner_all);
  }
  const app::InstancePlace first_place{dir.path() / "run/app.sock", dir.path() / "data/app.lock"};
  struct Case {
    const char* what;
    app::InstancePlace second;
  };
  const Case cases[] = {
      {"same lock, socket elsewhere", {dir.path() / "other/app.sock", first_place.lock}},
      {"another lock, same socket", {first_place.socket, dir.path() / "data2/app.lock"}},
  };
  for (const Case& c : cases) {
    Inbox inbox;
    auto first = std::make_unique<app::SingleInstance>();
    ASSERT_EQ(first->acquire(first_place, {{"/bin/app"}, ""}, inbox.callback()), app::SingleInstance::Role::Primary)
        << c.what;
    app::SingleInstance second;
    EXPECT_EQ(second.acquire(c.second, {{"/bin/app", "second"}, ""}, nullptr), app::SingleInstance::Role::Secondary)
        << c.what;
    ASSERT_TRUE(inbox.wait_for_count(1)) << c.what;
    EXPECT_EQ(inbox.messages[0].args.at(1), "second") << c.what;
  }
}

// The lock file names the running copy's socket; a launch follows it only to a socket of ours in a
// folder of ours that nobody else may enter, and otherwise waits for the copy and ends with an error.
TEST(SingleInstance, ALaunchFollowsTheLocksRecordOnlyToAPrivateSocketOfOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  testsupport::TempDir dir;
  const auto lock_path = dir.path() / "data/app.lock";
  const auto own = app::InstancePlace{dir.path() / "own/app.sock", lock_path};
  const auto folder = dir.path() / "run";
  const auto listener = folder / "app.sock";
  ASSERT_TRUE(std::filesystem::create_directories(lock_path.parent_path()));
  app::set_primary_wait_for_tests(std::chrono::milliseconds(100));

  struct Case {
    const char* what;
    std::string record;
    std::function<void()> spoil;  // what makes the socket or its folder unfit (nothing: fit)
    bool followed;
  };
  const Case cases[] = {
      {"private socket of ours", listener.string() + "\n", [] {}, true},
      {"record without its newline", listener.string(), [] {}, false},
      {"folder its group may enter", listener.string() + "\n", [&] { ::chmod(folder.c_str(), 0710); }, false},
      {"folder others may enter", listener.string() + "\n", [&] { ::chmod(folder.c_str(), 0701); }, false},
      {"folder of another user", listener.string() + "\n", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
       false},
      {"socket of another user", listener.string() + "\n",
       [&] { ASSERT_EQ(::lchown(listener.c_str(), 65534, 65534), 0); }, false},
      {"a link to the socket", (folder / "link").string() + "\n",
       [&] { std::filesystem::create_symlink(listener, folder / "link"); }, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ::chmod(folder.c_str(), 0700);
    Inbox inbox;
    app::SingleInstance copy;  // listens at the recorded socket, under a lock of its own
    ASSERT_EQ(
        copy.acquire(app::InstancePlace{listener, dir.path() / "copy.lock"}, {{"/bin/app"}, ""}, inbox.callback()),
        app::SingleInstance::Role::Primary);
    c.spoil();
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(lock, c.record.data(), c.record.size()), static_cast<ssize_t>(c.record.size()));

    app::SingleInstance launch;
    if (c.followed) {
      EXPECT_EQ(launch.acquire(own, {{"/bin/app", "x"}, ""}, nullptr), app::SingleInstance::Role::Secondary) << c.what;
      EXPECT_TRUE(inbox.wait_for_count(1)) << c.what;
    } else {
      EXPECT_THROW(launch.acquire(own, {{"/bin/app", "x"}, ""}, nullptr), app::HandOverError) << c.what;
      copy.release();
      std::lock_guard lk(inbox.m);
      EXPECT_TRUE(inbox.messages.empty()) << c.what << ": the launch handed over to an unfit socket";
    }
    ::close(lock);
  }
  app::set_primary_wait_for_tests(std::chrono::seconds(5));
}

// The lock is taken before anything is done with the socket and holds whatever the socket can do: a
// path longer than a socket address takes (no $XDG_RUNTIME_DIR and a long home) still makes one
// listening copy, and a copy with no socket at all still keeps later launches from running.
TEST(SingleInstance, TheLockHoldsWhateverTheSocketCanDo) {
  testsupport::TempDir dir;
  const auto deep = dir.path() / std::string(100, 'h') / ".data";
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  const auto sock = deep / "app.sock";
  ASSERT_GE(sock.string().size(), sizeof(sockaddr_un{}.sun_path));
  {
    Inbox inbox;
    app::SingleInstance first;
    ASSERT_EQ(first.acquire(sock, {{"/bin/app"}, ""}, inbox.callback()), app::SingleInstance::Role::Primary);
    app::SingleInstance second;
    EXPECT_EQ(second.acquire(sock, {{"/bin/app", "long"}, ""}, nullptr), app::SingleInstance::Role::Secondary);
    ASSERT_TRUE(inbox.wait_for_count(1));
    EXPECT_EQ(inbox.messages[0].args.at(1), "long");
  }

  // A socket name no address can take, even through its folder: the first copy runs without one.
  const auto unreachable = deep / (std::string(120, 's') + ".sock");
  const app::InstancePlace place{unreachable, deep / "app.lock"};
  app::SingleInstance first;
  EXPECT_THROW(first.acquire(place, {{"/bin/app"}, ""}, nullptr), std::system_error);
  app::set_primary_wait_for_tests(std::chrono::milliseconds(50));
  app::SingleInstance second;
  EXPECT_THROW(second.acquire(place, {{"/bin/app"}, ""}, nullptr), app::HandOverError)
      << "a second launch ran beside a copy without a socket";
  app::set_primary_wait_for_tests(std::chrono::seconds(5));
}

// A copy that is hung (here in its handler) accepts nothing more: once its queue is full, a launch
// still ends within its limit with an error instead of waiting on connect() for ever.
TEST(SingleInstance, ALaunchBesideAHungCopyWithAFullQueueEndsWithinItsLimit) {
  testsupport::TempDir dir;
  const auto sock = dir.path() / "app.sock";
  app::SingleInstance copy;
  // The copy's handler waits for this; released at the latest when the test ends, so that a
  // launch of the unbounded kind gets through and the test fails instead of hanging.
  struct Hang {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    std::once_flag once;
    void release() {
      std::call_once(once, [this] { promise.set_value(); });
    }
    ~Hang() { release(); }
  } hang;
  ASSERT_EQ(copy.acquire(sock, {{"/bin/app"}, ""}, [f = hang.future](app::InstanceMessage) { f.wait(); }),
            app::SingleInstance::Role::Primary);
  {
    app::SingleInstance taken;  // acknowledged, then the copy hangs in its handler
    ASSERT_EQ(taken.acquire(sock, {{"/bin/app"}, ""}, nullptr), app::SingleInstance::Role::Secondary);
  }
  // Launches whose connection the hung copy's queue still takes: neither the message (here more than
  // the socket's buffer holds) nor the acknowledgement is waited for past the limit.
  app::set_hand_over_limit_for_tests(std::chrono::milliseconds(200));
  struct LimitBack {
    ~LimitBack() { app::set_hand_over_limit_for_tests(std::chrono::seconds(3)); }
  } limit_back;
  for (std::size_t bytes : {std::size_t{16}, app::kMaxInstanceMessage - 1024}) {
    Launch queued_launch;
    queued_launch.start(sock, {{"/bin/app", std::string(bytes, 'q')}, ""});
    if (queued_launch.role.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << bytes << " bytes: the launch waits on the hung copy with no limit";
      hang.release();
      return;
    }
    EXPECT_THROW(queued_launch.role.get(), app::HandOverError) << bytes;
  }

  std::vector<int> queued;
  auto addr = address_of(sock);
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  EXPECT_LT(queued.size(), 1000u) << "the queue never filled";

  Launch launch;
  launch.start(sock, {{"/bin/app"}, ""});
  const bool ended = launch.role.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the launch waits on the hung copy with no limit";
  for (int fd : queued) ::close(fd);
  hang.release();  // lets a launch of the unbounded kind through too
  expect_hand_over_error([&] { launch.role.get(); }, "in time");
}

// Where flock is a byte-range lock (NFS), an exclusive one needs a descriptor open for writing: the
// first copy holds its lock there too.
TEST(SingleInstance, TheLockHoldsWhereFlockIsAByteRangeLock) {
  testsupport::TempDir dir;
  const auto sock = dir.path() / "app.sock";
  g_flock_as_byte_range = true;
  app::SingleInstance first;
  ASSERT_EQ(first.acquire(sock, {{"/bin/app"}, ""}, nullptr), app::SingleInstance::Role::Primary);
  int probe = ::open(app::instance_lock_path(sock).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the first copy holds no lock";
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(probe);
  g_flock_as_byte_range = false;
}

// Where the data folder refuses locks, the lock beside the socket holds: a launch while the first
// copy ends waits for it instead of taking its place.
TEST(SingleInstance, WhereTheDataFolderRefusesLocksTheOneBesideTheSocketHolds) {
  testsupport::TempDir dir;
  for (const char* folder : {"run", "data"}) ASSERT_TRUE(std::filesystem::create_directory(dir.path() / folder));
  const app::InstancePlace place{dir.path() / "run/app.sock", dir.path() / "data/app.lock"};
  g_flock_refused_in = (dir.path() / "data").string();
  g_flock_error = ENOLCK;
  auto first = std::make_unique<app::SingleInstance>();
  ASSERT_EQ(first->acquire(place, {{"/bin/app"}, ""}, nullptr), app::SingleInstance::Role::Primary);
  first->release();  // stopped listening, still ending
  app::set_primary_wait_for_tests(std::chrono::milliseconds(50));
  app::SingleInstance next;
  EXPECT_THROW(next.acquire(place, {{"/bin/app"}, ""}, nullptr), app::HandOverError)
      << "a launch took the place of a copy still ending";
  app::set_primary_wait_for_tests(std::chrono::seconds(5));
  g_flock_error = 0;
  g_flock_refused_in.clear();
}

}  // namespace
