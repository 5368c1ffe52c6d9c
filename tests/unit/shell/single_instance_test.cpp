#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "app/single_instance.h"
#include "support/temp_dir.h"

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
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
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
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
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
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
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

}  // namespace
