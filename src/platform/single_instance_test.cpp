/*
 * Drives SingleInstance over real Unix-domain sockets and lock files in temporary folders, with
 * primary and clients living in this one process, so the pid expected from either side is
 * getpid(). Raw-socket helpers play the peers the class itself cannot: a listener with a wrong
 * greeting, a primary that ignores commands, and a client whose steps the test times itself.
 * Callbacks run on connection threads, so results pass through mutex-guarded containers, and a
 * test waits for them, or for Unlock to end those threads, before it checks. The last test covers
 * DirIdentity on its own.
 */
#include "platform/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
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
  // Guarded by mu while hand-offs may be running. The tests read it without the lock once waitFor
  // has returned and no further path is on its way.
  std::vector<std::string> paths;

  // The returned function holds a bare pointer to this Inbox, so the Inbox must stay alive for as
  // long as a primary may still call it.
  FileCallback callback() {
    return [this](const std::string& p) {
      std::lock_guard lock(mu);
      paths.push_back(p);
      cv.notify_all();
    };
  }
  // True once at least n paths are in, false when kPatience runs out. The predicate is tested
  // before the first wait, so paths that arrived earlier count and no notification can be missed.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, pageloom::testing::kPatience, [&] { return paths.size() >= n; });
  }
};

// A listening socket at `path` that is not Page Loom: it greets with `greeting`.
class ForeignListener {
 public:
  // Binding and listening happen before the thread starts, so a client can connect as soon as the
  // constructor returns, even if accept has not been reached yet.
  ForeignListener(const std::string& path, std::string greeting) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct supplies the
    // terminating NUL.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // The greeting is captured by value because the constructor's parameter is gone while the
    // thread still runs.
    thread_ = std::thread([this, greeting] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // The way out of the loop: the destructor's shutdown makes the blocked accept fail.
        if (c < 0) return;
        (void)!::write(c, greeting.data(), greeting.size());
        ::close(c);
      }
    });
  }
  // Shutdown has to come before the join, or the thread would stay blocked in accept. The socket
  // file is not unlinked, and tests rely on that to get a "sock" that nobody listens on.
  ~ForeignListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_;
  std::thread thread_;
};

// The exact content expected in "lock": process 4711 would give "4711\n".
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
  // MSG_WAITALL because a stream may deliver the banner in pieces. A failed ASSERT returns from
  // this helper only, not from the calling test.
  ASSERT_EQ(::recv(fd, banner.data(), banner.size(), MSG_WAITALL), static_cast<ssize_t>(banner.size()));
  EXPECT_EQ(banner, kInstanceBanner);
  ASSERT_EQ(::send(fd, path.data(), path.size(), MSG_NOSIGNAL), static_cast<ssize_t>(path.size()));
  ::shutdown(fd, SHUT_WR);
  char byte;
  pollfd p{fd, POLLIN, 0};
  // Having ended its own writing side, the client waits for the primary to close, with poll
  // putting a limit on the wait. The recv below must then return 0, the end of the stream; a 1
  // would mean the primary answered a file hand-off.
  EXPECT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(pageloom::testing::kPatience).count())), 1);
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

// A client that speaks the protocol by hand: connects, reads the banner,
// sends `data`, ends its writing side and reads everything the primary
// sends back.
class RawClient {
 public:
  // A failed connect is only remembered. banner() then returns an empty string, so the caller's
  // comparison with kInstanceBanner reports it.
  explicit RawClient(const std::string& sock) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  // The banner, once the primary's connection thread wrote it.
  std::string banner() {
    std::string got(kInstanceBanner.size(), '\0');
    size_t at = 0;
    // Reads may be short, so this goes on until the full length is in or the stream ends; the
    // resize below cuts the result to what really arrived.
    while (connected_ && at < got.size()) {
      const ssize_t n = ::read(fd_, got.data() + at, got.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    got.resize(at);
    return got;
  }
  // Can be used once per client, since it ends the writing side. It does not wait for an answer,
  // so a test can act between sending and rest().
  void send(const std::string& data) {
    for (size_t at = 0; at < data.size();) {
      const ssize_t n = ::write(fd_, data.data() + at, data.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::shutdown(fd_, SHUT_WR);
  }
  // Blocks until the primary closes the connection, so the result is the whole answer, status line
  // included.
  std::string rest() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A primary of a release without commands: the banner, then it reads to the
// end of the stream as a path and closes without a word.
class OldPrimary {
 public:
  // Serves a single connection and then lets its thread end, unlike ForeignListener, which keeps
  // accepting.
  explicit OldPrimary(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      (void)!::write(c, kInstanceBanner.data(), kInstanceBanner.size());
      char buf[4096];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
      ::close(c);
    });
  }
  ~OldPrimary() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string received;  // what it read, once its thread is joined

 private:
  int fd_;
  std::thread thread_;
};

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

  // Both objects share one pid, so the pid in "lock" cannot tell them apart; the refusal has to
  // come from the primary that is live on the socket.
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

  // Setting a second callback replaces the first and does not replay paths already delivered: the
  // new inbox gets only the third path and the old one stays at two.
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

TEST(SingleInstance, CommandsAreAnsweredAndFilesStillHandedOver) {
  TempDir dir;
  auto primary = NewSingleInstance(dir.path());
  ASSERT_EQ(primary->TryLock().value(), true);
  auto client = NewSingleInstance(dir.path());

  // Sent before the primary takes commands: it waits for the callback.
  std::optional<util::Result<Answer>> early;
  // SendCommand blocks until it is answered, and the answer needs the callback that this thread
  // sets below, so calling it here directly would hang. The explicit length of 12 keeps the NUL
  // bytes: 6 + 1 + 4 + 1.
  std::thread sender([&] { early = client->SendCommand(std::string("status\0json\0", 12)); });
  std::mutex mu;
  std::vector<std::string> messages;
  primary->OnCommand([&](const std::string& m) {
    std::lock_guard lock(mu);
    messages.push_back(m);
    return m == "fail" ? Reply{false, "it failed\n"} : Reply{true, "done: " + m};
  });
  // The join makes it valid to read early, which the sender thread wrote.
  sender.join();
  ASSERT_TRUE(early->ok()) << early->error().message();
  EXPECT_TRUE((*early)->reply.ok);
  // 18 bytes are the 6 of "done: " plus the 12 of the message, showing that NULs survive in both
  // directions.
  EXPECT_EQ((*early)->reply.text, std::string("done: status\0json\0", 18));
  EXPECT_EQ((*early)->primary, ::getpid());

  auto failed = client->SendCommand("fail");
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->reply.ok);
  EXPECT_EQ(failed->reply.text, "it failed\n");

  // A second start of any release hands its path over as before.
  Inbox inbox;
  primary->OnFileReceived(inbox.callback());
  ASSERT_TRUE(client->SendFilePath("/home/u/a.html").ok());
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.paths, std::vector<std::string>{"/home/u/a.html"});
  // Holding mu across Unlock, which waits for connection threads, cannot deadlock: both commands
  // were answered, so their callbacks have returned. The count of two also shows that the file
  // path did not reach the command callback.
  std::lock_guard lock(mu);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_TRUE(primary->Unlock().ok());
}

TEST(SingleInstance, ACommandWaitingWhenThePrimaryStopsGetsAnError) {
  TempDir dir;
  auto primary = NewSingleInstance(dir.path());
  ASSERT_EQ(primary->TryLock().value(), true);
  // Reading the banner first proves that a connection thread already serves this client. Without
  // that, StopAccepting could run while the connection was still waiting to be accepted.
  RawClient raw(dir / "sock");
  ASSERT_EQ(raw.banner(), kInstanceBanner);
  raw.send(std::string(kCommandMagic) + std::string("quit\0", 5));
  // What was sent before the stop is still read, and answered.
  primary->StopAccepting();
  // No command callback is ever set in this test, so the error can only come from the stop
  // releasing the waiting command.
  EXPECT_EQ(raw.rest(), "error\nPage Loom is quitting");
  EXPECT_FALSE(exists(dir / "sock"));
  EXPECT_TRUE(primary->Unlock().ok());
}

TEST(SingleInstance, ACommandLongerThanTheLimitIsRefusedAndLogged) {
  TempDir dir;
  auto primary = NewSingleInstance(dir.path());
  ASSERT_EQ(primary->TryLock().value(), true);
  std::mutex mu;
  std::vector<std::string> lines;
  primary->SetLog([&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  bool called = false;
  primary->OnCommand([&](const std::string&) {
    called = true;
    return Reply{true, ""};
  });
  RawClient raw(dir / "sock");
  ASSERT_EQ(raw.banner(), kInstanceBanner);
  // The limit counts the magic too. With its 19 bytes this sends 65555 against 65536 allowed, and
  // the longest message reported is 65536 - 19 = 65517 bytes.
  raw.send(std::string(kCommandMagic) + std::string(kMaxHandOffBytes, 'x'));
  EXPECT_EQ(raw.rest(), "error\nrefused: a command is at most " +
                            std::to_string(kMaxHandOffBytes - kCommandMagic.size()) + " bytes");
  // Unlock waits for the connection threads, so afterwards the plain bool can be read without a
  // lock and no log line is still to come.
  EXPECT_TRUE(primary->Unlock().ok());
  EXPECT_FALSE(called);
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, std::vector<std::string>{"Refused a command from another instance: longer than " +
                                            std::to_string(kMaxHandOffBytes - kCommandMagic.size()) + " bytes"});
}

TEST(SingleInstance, CommandsToNoneOrToAnOlderPrimaryFail) {
  TempDir none;
  auto client = NewSingleInstance(none.path());
  auto absent = client->SendCommand("quit");
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(absent.error().is(util::ErrorKind::NotFound)) << absent.error().message();
  EXPECT_EQ(client->LockHolder(), std::nullopt);

  {
    // The listener is destroyed at the end of this block but its socket file stays, so the next
    // command meets a refused connection rather than a missing file. Both must give NotFound.
    ForeignListener gone(none / "sock", "");  // a socket file whose listener is gone
  }
  auto stale = client->SendCommand("quit");
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().is(util::ErrorKind::NotFound)) << stale.error().message();

  TempDir old;
  {
    // This test writes no "lock" here, so the pid in the expected message has to be learned from
    // the connection itself.
    OldPrimary primary(old / "sock");
    auto answer = NewSingleInstance(old.path())->SendCommand(std::string("quit\0", 5));
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().is(util::ErrorKind::Invalid));
    EXPECT_EQ(answer.error().message(), "the Page Loom running as process " + std::to_string(::getpid()) +
                                            " does not take commands (an older release?)");
  }

  TempDir foreign;
  // The greeting is 29 bytes and the banner 27, so the client receives enough bytes and must
  // reject them by content, not for being short.
  ForeignListener other(foreign / "sock", "NOT-PAGELOOM-AT-ALL-NO-NO-NO\n");
  auto notOurs = NewSingleInstance(foreign.path())->SendCommand("quit");
  ASSERT_FALSE(notOurs.ok());
  EXPECT_EQ(notOurs.error().message(), "peer on " + foreign / "sock" + " is not an pageloom instance");
}

TEST(SingleInstance, LockHolderIsThePrimaryUntilItLetsGo) {
  TempDir dir;
  auto primary = NewSingleInstance(dir.path());
  ASSERT_EQ(primary->TryLock().value(), true);
  auto other = NewSingleInstance(dir.path());
  EXPECT_EQ(other->LockHolder(), ::getpid());
  // Shutting down: no socket, the lock still held.
  primary->StopAccepting();
  // NotFound together with a lock holder is how a caller can tell a primary that is shutting down
  // from none at all.
  auto none = other->SendCommand("quit");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(util::ErrorKind::NotFound));
  EXPECT_EQ(other->LockHolder(), ::getpid());
  EXPECT_TRUE(primary->Unlock().ok());
  EXPECT_EQ(other->LockHolder(), std::nullopt);
  // A lock file left by a process that died names nobody.
  writeFile(dir / "lock", "999999999\n");
  EXPECT_EQ(other->LockHolder(), std::nullopt);
}

TEST(SingleInstance, RecoversFromStaleOrForeignFiles) {
  struct Case {
    const char* name;
    std::string lock;
    // True keeps a live listener with a wrong greeting on "sock"; false leaves only the file of
    // one that has gone.
    bool foreignListener;
  };
  // The dead pid lies above the largest pid Linux hands out, so it cannot match a running process.
  // The last case uses this process's own pid, so a live pid in "lock" alone must not make TryLock
  // yield.
  const Case cases[] = {
      {"dead pid, leftover socket file", "999999999\n", false},
      {"unparsable lock file", "abc", false},
      {"live pid, listener without banner", pidLine(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "lock", c.lock);
    // Declared outside the branch so that the listener is still accepting during TryLock, and
    // after dir so that it is destroyed before the folder.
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
    // Arrival in the inbox proves that "sock" now belongs to si and no longer to the leftover or
    // foreign listener.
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
  // The interleaving differs from run to run, so the race is repeated in a fresh folder each
  // round.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    constexpr int kStarts = 4;
    std::vector<std::unique_ptr<SingleInstance>> sis;
    for (int i = 0; i < kStarts; ++i) sis.push_back(NewSingleInstance(dir.path()));
    // -1 is not finished, 0 another process is primary, 1 became primary, 2 an error. Each thread
    // writes only its own element, so no lock is needed; the joins come before the counting.
    std::vector<int> won(kStarts, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i) {
      // i is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        auto r = sis[i]->TryLock();
        won[i] = r.ok() ? (*r ? 1 : 0) : 2;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(won.begin(), won.end(), 1), 1) << "round " << round;
    EXPECT_EQ(std::count(won.begin(), won.end(), 2), 0) << "round " << round;
    // Instances that lost the race must also unlock without an error.
    for (auto& si : sis) EXPECT_TRUE(si->Unlock().ok());
  }
}

TEST(SingleInstance, WorksWhenTheSocketPathIsLongerThanSunPath) {
  TempDir dir;
  // On Linux sun_path holds 108 bytes, so 140 or more cannot fit. Each step adds 26: a 20-byte
  // temporary path grows to 46, 72, 98, 124 and stops at 150.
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
  // A symlink is followed to the folder it names, while a missing path gives an empty string
  // instead of an error.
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
