#include "platform/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dir_identity.h"
#include "util/testing.h"

namespace pageloom::platform {
namespace {

using pageloom::testing::TempDir;
using pageloom::testing::exists;
using pageloom::testing::readFile;
using pageloom::testing::writeFile;

// Collects handed-over paths.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> paths;

  FileCallback callback() {
    return [this](const std::string& p) {
      std::lock_guard lock(mu);
      paths.push_back(p);
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, pageloom::testing::kPatience, [&] { return paths.size() >= n; });
  }
};

// A listening socket at `path` that is not Page Loom: it greets with `greeting`.
class ForeignListener {
 public:
  ForeignListener(const std::string& path, std::string greeting) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this, greeting] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        (void)!::write(c, greeting.data(), greeting.size());
        ::close(c);
      }
    });
  }
  ~ForeignListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_;
  std::thread thread_;
};

std::string pidLine() { return std::to_string(::getpid()) + "\n"; }

// Hands `path` to the primary listening on `sock` as a second start does,
// and returns once the primary is done with it: it closes the connection
// after the path is queued (or delivered).
void handOff(const std::string& sock, const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string banner(kInstanceBanner.size(), '\0');
  ASSERT_EQ(::recv(fd, banner.data(), banner.size(), MSG_WAITALL), static_cast<ssize_t>(banner.size()));
  EXPECT_EQ(banner, kInstanceBanner);
  ASSERT_EQ(::send(fd, path.data(), path.size(), MSG_NOSIGNAL), static_cast<ssize_t>(path.size()));
  ::shutdown(fd, SHUT_WR);
  char byte;
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(pageloom::testing::kPatience).count())), 1);
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

TEST(SingleInstance, PrimaryTakesHandOffsByteForByte) {
  TempDir dir;
  auto primary = NewSingleInstance(dir.path());
  ASSERT_EQ(primary->TryLock().value(), true);
  EXPECT_EQ(readFile(dir / "lock"), pidLine());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = NewSingleInstance(dir.path());
  EXPECT_EQ(second->TryLock().value(), false);

  // Paths that arrive before a callback is set wait, in arrival order.
  const std::string odd = "/home/u/My Notes/Grüße \xe6\x97\xa5\xe6\x9c\xac.html";
  // Each connection has its own thread: two paths sent back to back may be
  // queued either way round, so the second goes once the first is in. Both
  // are in before the callback is set.
  handOff(dir / "sock", "/home/u/first.html");
  handOff(dir / "sock", odd);
  // A liveness probe sends nothing and must not reach the callback.
  EXPECT_EQ(NewSingleInstance(dir.path())->TryLock().value(), false);

  Inbox inbox;
  primary->OnFileReceived(inbox.callback());
  ASSERT_TRUE(inbox.waitFor(2));
  EXPECT_EQ(inbox.paths, (std::vector<std::string>{"/home/u/first.html", odd}));

  Inbox replaced;
  primary->OnFileReceived(replaced.callback());
  ASSERT_TRUE(second->SendFilePath("/home/u/third.html").ok());
  ASSERT_TRUE(replaced.waitFor(1));
  EXPECT_EQ(replaced.paths, std::vector<std::string>{"/home/u/third.html"});
  EXPECT_EQ(inbox.paths.size(), 2u);

  EXPECT_TRUE(second->Unlock().ok());  // not primary: leaves the files alone
  EXPECT_TRUE(exists(dir / "sock"));
  EXPECT_TRUE(primary->Unlock().ok());
  EXPECT_FALSE(exists(dir / "sock"));
  EXPECT_FALSE(exists(dir / "lock"));
  auto after = NewSingleInstance(dir.path());
  EXPECT_EQ(after->TryLock().value(), true);
  EXPECT_TRUE(after->Unlock().ok());
}

TEST(SingleInstance, RecoversFromStaleOrForeignFiles) {
  struct Case {
    const char* name;
    std::string lock;
    bool foreignListener;
  };
  const Case cases[] = {
      {"dead pid, leftover socket file", "999999999\n", false},
      {"unparsable lock file", "abc", false},
      {"live pid, listener without banner", pidLine(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "lock", c.lock);
    std::unique_ptr<ForeignListener> foreign;
    if (c.foreignListener) {
      foreign = std::make_unique<ForeignListener>(dir / "sock", "HELLO-SOMETHING-ELSE-ENTIRELY\n");
    } else {
      // A socket file whose listener is gone.
      ForeignListener gone(dir / "sock", "");
    }
    ASSERT_TRUE(exists(dir / "sock"));

    auto si = NewSingleInstance(dir.path());
    auto locked = si->TryLock();
    ASSERT_TRUE(locked.ok()) << locked.error().message();
    EXPECT_TRUE(*locked);
    EXPECT_EQ(readFile(dir / "lock"), pidLine());

    Inbox inbox;
    si->OnFileReceived(inbox.callback());
    ASSERT_TRUE(NewSingleInstance(dir.path())->SendFilePath("/x.html").ok());
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_TRUE(si->Unlock().ok());
  }
}

TEST(SingleInstance, SendToForeignListenerFails) {
  TempDir dir;
  ForeignListener foreign(dir / "sock", "NOT-PAGELOOM-AT-ALL-NO-NO-NO\n");
  auto err = NewSingleInstance(dir.path())->SendFilePath("/x.html");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "peer on " + dir / "sock" + " is not an pageloom instance");

  TempDir empty;
  auto refused = NewSingleInstance(empty.path())->SendFilePath("/x.html");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("dial unix " + empty / "sock"));
}

TEST(SingleInstance, OnlyOneOfSimultaneousStartsBecomesPrimary) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    constexpr int kStarts = 4;
    std::vector<std::unique_ptr<SingleInstance>> sis;
    for (int i = 0; i < kStarts; ++i) sis.push_back(NewSingleInstance(dir.path()));
    std::vector<int> won(kStarts, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i) {
      threads.emplace_back([&, i] {
        auto r = sis[i]->TryLock();
        won[i] = r.ok() ? (*r ? 1 : 0) : 2;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(won.begin(), won.end(), 1), 1) << "round " << round;
    EXPECT_EQ(std::count(won.begin(), won.end(), 2), 0) << "round " << round;
    for (auto& si : sis) EXPECT_TRUE(si->Unlock().ok());
  }
}

TEST(SingleInstance, WorksWhenTheSocketPathIsLongerThanSunPath) {
  TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < 140) deep += "/a-rather-long-folder-name";
  writeFile(deep + "/keep", "");
  auto si = NewSingleInstance(deep);
  ASSERT_EQ(si->TryLock().value(), true);
  Inbox inbox;
  si->OnFileReceived(inbox.callback());
  ASSERT_TRUE(NewSingleInstance(deep)->SendFilePath("/long.html").ok());
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.paths[0], "/long.html");
  EXPECT_TRUE(si->Unlock().ok());
}

TEST(DirIdentity, SameThroughSymlinkNewAfterRecreate) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "f").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "l").c_str()), 0);
  const std::string id = DirIdentity(dir / "f");
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9]+:[0-9]+"));
  EXPECT_EQ(DirIdentity(dir / "l"), id);
  EXPECT_EQ(DirIdentity(dir / "missing"), "");
  // A new folder in its place, made while the old one still exists (so its
  // inode number cannot be reused), is another folder.
  ASSERT_EQ(::rename((dir / "f").c_str(), (dir / "old").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "f").c_str(), 0755), 0);
  EXPECT_NE(DirIdentity(dir / "f"), id);
}

}  // namespace
}  // namespace pageloom::platform
