/*
 * Lets one process per configuration folder be the primary, by an exclusive flock on a lock file
 * and a Unix socket beside it. TryLock takes the lock, binds the socket, writes its pid and starts
 * an accept thread, which gives each connection its own thread. The primary speaks first with a
 * banner; the client then sends a bare path, or the command magic and a message, which gets an
 * answer. Paths arriving before OnFileReceived are queued, while commands wait for OnCommand.
 * Stopping wakes the waiting threads and joins them before the listener closes.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/strings.h"

namespace pageloom::platform {
namespace {

using Clock = std::chrono::steady_clock;
using util::Error;
using util::UniqueFd;

constexpr auto kBannerWriteDeadline = std::chrono::seconds(2);
constexpr auto kBannerReadDeadline = std::chrono::seconds(2);
constexpr auto kHandOffReadDeadline = std::chrono::seconds(5);
// For the client's command and the primary's answer: the peer reads at once.
constexpr auto kCommandWriteDeadline = std::chrono::seconds(5);
// How long a start waits for a process that holds the lock to answer.
constexpr auto kLockHolderPatience = std::chrono::seconds(5);

// A socket address for `path`. Paths longer than sun_path are reached through
// the folder's descriptor under /proc/self/fd, which `dirHold` keeps open.
util::Result<sockaddr_un> unixAddress(const std::string& path, UniqueFd& dirHold) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = path;
  // The terminating NUL needs room too: with Linux's 108-byte sun_path, 107 bytes still fit and
  // 108 take the detour.
  if (name.size() >= sizeof addr.sun_path) {
    dirHold.reset(::open(util::dirName(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirHold.valid()) return Error::fromErrno("open " + util::dirName(path));
    // The kernel resolves this name during bind or connect, so the caller must keep dirHold open
    // until then.
    name = fmt::format("/proc/self/fd/{}/{}", dirHold.get(), util::baseName(path));
    if (name.size() >= sizeof addr.sun_path) return Error("socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  return addr;
}

// The kernel recorded these credentials at connect or listen time; they do not come from what the
// peer sends.
std::optional<ucred> peerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

bool peerIsSameUser(int fd) {
  const auto cred = peerOf(fd);
  return cred && cred->uid == ::getuid();
}

void logToStderr(const std::string& line) { (void)util::writeAll(STDERR_FILENO, "[pageloom] " + line + "\n"); }

// The pid a lock file names, or 0.
pid_t pidIn(std::string_view text) {
  // Only the first line counts, and all of it must be a positive number: "4321\n" gives 4321,
  // while "43x" and "-5" give 0.
  text = util::trimSpace(text.substr(0, text.find('\n')));
  long pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

util::Result<UniqueFd> dialUnix(const std::string& path) {
  UniqueFd dirHold;
  ASSIGN_OR_RETURN(const sockaddr_un addr, unixAddress(path, dirHold));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::fromErrno("dial unix " + path + ": socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::fromErrno("dial unix " + path + ": connect");
  }
  return fd;
}

// Waits until `fd` is ready for `events` or `stop` fires. Returns 1 when
// ready (even when stopped), 0 on time-out or stop, -1 on error.
int waitFor(int fd, short events, Clock::time_point deadline, int stop) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    // poll reports POLLHUP and POLLERR unasked. They count as ready, so that the caller's recv or
    // send meets the end or the error itself.
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    // The cast above cuts off fractions, so one millisecond is added: with 4.7 ms left, poll gets
    // 5 and does not time out early.
    const int n = ::poll(fds, stop >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // What the peer already sent is still read after a stop.
    if (n > 0 && fds[0].revents != 0) return 1;
    if (stop >= 0 && (fds[1].revents & POLLIN) != 0) return 0;
  }
}

// Reads exactly `n` bytes before the deadline.
bool readExactly(int fd, size_t n, std::string& out, Clock::time_point deadline) {
  out.clear();
  char buf[64];
  while (out.size() < n) {
    if (waitFor(fd, POLLIN, deadline, -1) != 1) return false;
    // Asking for no more than is missing leaves later bytes in the socket for the caller.
    // MSG_DONTWAIT sends a false wake-up back to waitFor, where the deadline still holds.
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

bool writeAllBefore(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (waitFor(fd, POLLOUT, deadline, -1) != 1) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE for the
    // whole process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// True when the listener at `sockPath` is a primary of this user: it answers
// with the banner within the read deadline.
bool bannerAnswers(int fd) {
  // Checked before reading, so that another user's listener is turned down at once and not after
  // the read deadline.
  if (!peerIsSameUser(fd)) return false;
  std::string got;
  return readExactly(fd, kInstanceBanner.size(), got, Clock::now() + kBannerReadDeadline) &&
         got == kInstanceBanner;
}

// Closes the connection without sending anything; the primary's handle() then reads an empty
// hand-off and drops it.
bool probe(const std::string& sockPath) {
  auto fd = dialUnix(sockPath);
  return fd.ok() && bannerAnswers(fd->get());
}

// Serves both roles. A client needs only the socket path; the primary also owns the lock, the
// listener and the threads. A valid lockFd_ marks the primary, and StopAccepting and Unlock test
// it before they remove files.
class socketSingleInstance final : public SingleInstance {
 public:
  explicit socketSingleInstance(const std::string& configDir)
      : sockPath_(util::joinPath(configDir, "sock")), lockPath_(util::joinPath(configDir, "lock")) {}

  ~socketSingleInstance() override { stopAccepting(); }

  void OnFileReceived(FileCallback callback) override {
    std::vector<std::string> queued;
    {
      // Setting the callback and taking the queue under one lock means that each path is either
      // queued before this point or delivered by its own connection's thread, not lost between the
      // two.
      std::lock_guard lock(mu_);
      callback_ = callback;
      queued.swap(pending_);
    }
    // Runs on the caller's thread, while connection threads may already deliver newer paths, so
    // the callback must bear concurrent calls.
    for (const auto& path : queued) callback(path);
  }

  util::Status SendFilePath(const std::string& path) override {
    ASSIGN_OR_RETURN(UniqueFd fd, dialUnix(sockPath_));
    if (!bannerAnswers(fd.get())) {
      return Error(fmt::format("peer on {} is not an pageloom instance", sockPath_));
    }
    // Closing the connection on return marks the path's end. Nothing comes back, so success says
    // only that the bytes were written.
    if (auto st = util::writeAll(fd.get(), path); !st.ok()) return st;
    return util::okStatus();
  }

  void OnCommand(CommandCallback callback) override {
    {
      std::lock_guard lock(mu_);
      commandCallback_ = std::move(callback);
    }
    // Commands that came earlier are waiting in command(); all of them now go ahead.
    commandCv_.notify_all();
  }

  void SetLog(std::function<void(const std::string&)> log) override {
    std::lock_guard lock(mu_);
    log_ = std::move(log);
  }

  // A reply of "error" from the primary is still a successful Result, with reply.ok false; an
  // Error means that no usable answer came.
  util::Result<Answer> SendCommand(const std::string& message) override {
    auto dialed = dialUnix(sockPath_);
    if (!dialed.ok()) {
      const int e = dialed.error().sysErrno();
      // A missing socket file gives ENOENT, one left without a listener ECONNREFUSED. Both mean
      // that no primary listens, so they share the kind NotFound.
      if (e == ENOENT || e == ECONNREFUSED) {
        return Error(fmt::format("no Page Loom listens on {}", sockPath_), util::ErrorKind::NotFound, e);
      }
      return std::move(dialed).error();
    }
    UniqueFd fd = std::move(*dialed);
    // bannerAnswers checks the user as well, but asking here gives a foreign owner its own
    // Permission error and yields the pid for the answer.
    const auto peer = peerOf(fd.get());
    if (!peer) return Error::fromErrno("getsockopt SO_PEERCRED " + sockPath_);
    if (peer->uid != ::getuid()) {
      return Error(fmt::format("{} belongs to another user's process (uid {})", sockPath_, peer->uid),
                   util::ErrorKind::Permission);
    }
    if (!bannerAnswers(fd.get())) {
      return Error(fmt::format("peer on {} is not an pageloom instance", sockPath_), util::ErrorKind::Invalid);
    }
    // The half-close after this write tells the primary that the command is whole. Without it,
    // handle() would read until its deadline and hang up unanswered.
    const std::string out = std::string(kCommandMagic) + message;
    if (!writeAllBefore(fd.get(), out, Clock::now() + kCommandWriteDeadline)) {
      return Error::fromErrno("send command on " + sockPath_);
    }
    (void)::shutdown(fd.get(), SHUT_WR);

    // The primary may be waiting for the user (a dialog): no deadline.
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::fromErrno("read answer on " + sockPath_);
      if (n == 0) break;
      got.append(buf, static_cast<size_t>(n));
      // Tested after each piece, so at most one buffer more than the limit is held.
      if (got.size() > kMaxReplyBytes) {
        return Error(fmt::format("the answer on {} is longer than {} bytes", sockPath_, kMaxReplyBytes),
                     util::ErrorKind::TooLarge);
      }
    }
    Answer answer;
    answer.primary = peer->pid;
    // Even a reply without text has its status line, so no bytes at all means that the command was
    // not answered.
    if (got.empty()) {
      return Error(fmt::format("the Page Loom running as process {} does not take commands (an older release?)",
                               peer->pid),
                   util::ErrorKind::Invalid);
    }
    // For example, "ok\nopened" becomes Reply{true, "opened"} and "error\nbusy" becomes
    // Reply{false, "busy"}.
    for (const auto& [status, ok] : {std::pair<std::string_view, bool>{"ok\n", true}, {"error\n", false}}) {
      if (got.compare(0, status.size(), status) == 0) {
        answer.reply = Reply{ok, got.substr(status.size())};
        return answer;
      }
    }
    return Error(fmt::format("unreadable answer on {}: {}", sockPath_, util::quote(got.substr(0, 64))),
                 util::ErrorKind::Invalid);
  }

  std::optional<pid_t> LockHolder() override {
    UniqueFd fd(::open(lockPath_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    // A shared lock is refused only while someone holds the exclusive one, so two callers asking
    // at once do not take each other for a holder. A start that runs into this brief lock tries
    // again in lockFile.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;  // closing lets go at once
    if (errno != EWOULDBLOCK) return std::nullopt;
    auto content = util::readFile(lockPath_);
    if (!content.ok()) return std::nullopt;
    const pid_t pid = pidIn(*content);
    // Signal 0 only tests whether the process exists, and EPERM means it does, under another user.
    // Pid 0 is ruled out first, because kill would take it for the caller's own group.
    if (pid == 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return std::nullopt;
    return pid;
  }

  // Only the lock's holder removes and binds the socket, so two starts cannot delete each other's
  // fresh one. A failure after the lock is taken undoes the earlier steps, leaving the object as a
  // client that may try again.
  util::Result<bool> TryLock() override {
    if (probe(sockPath_)) return false;

    ASSIGN_OR_RETURN(const bool locked, lockFile());
    if (!locked) return false;  // the holder answered as primary

    // The lock alone does not settle it: if the process named in the file lives and the socket
    // answers, this start yields.
    if (isExistingInstanceAlive()) {
      lockFd_.reset();
      return false;
    }
    ::unlink(sockPath_.c_str());

    // bind fails while a socket file exists, even a dead one, hence the unlink before it.
    auto listener = listen();
    if (!listener.ok()) {
      lockFd_.reset();
      return Error::wrap("cannot create socket", std::move(listener).error());
    }
    listener_ = std::move(*listener);

    if (auto st = writeLockFile(); !st.ok()) {
      listener_.reset();
      ::unlink(sockPath_.c_str());
      lockFd_.reset();
      return Error::wrap("cannot write lock file", std::move(st).error());
    }

    // Must exist before the thread that polls it. Clients that connected since listen() wait in
    // the backlog until that thread runs.
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
  }

  // Keeps the lock and its file, so no other process can become primary before Unlock; a new start
  // meanwhile retries in lockFile until its patience ends.
  void StopAccepting() override {
    stopAccepting();
    if (lockFd_.valid()) ::unlink(sockPath_.c_str());
  }

  // May follow StopAccepting or be repeated: joined threads are not joined again, and without a
  // lock the files are left alone.
  util::Status Unlock() override {
    stopAccepting();
    // The files belong to whoever holds the lock; a process that never became
    // primary leaves them alone.
    if (lockFd_.valid()) {
      ::unlink(sockPath_.c_str());
      ::unlink(lockPath_.c_str());
      // In the other order, a process taking the lock in between could have its new files deleted.
      // One that had already opened the old lock file notices in lockFile, by the inode.
      lockFd_.reset();  // releases the lock, after the files are gone
    }
    return util::okStatus();
  }

 private:
  // Takes the exclusive lock on the lock file. false: another process holds
  // it and answered as primary while this one waited.
  util::Result<bool> lockFile() {
    const auto giveUp = Clock::now() + kLockHolderPatience;
    for (;;) {
      // Opened anew in each turn, because the name may lead to another file by then. There is no
      // O_TRUNC, so the previous holder's pid survives for isExistingInstanceAlive.
      UniqueFd fd(::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      if (!fd.valid()) return Error::wrap("cannot write lock file", Error::fromErrno("open " + lockPath_));
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        // The holder before us may have removed the file while we waited;
        // a lock on a removed file excludes nobody, so start over.
        struct stat held {}, named {};
        // Say this process opened inode 70, the old primary removed it, and a third process
        // created inode 71 under the same name. Both can be locked at once, but only the lock on
        // 71, which the name still shows, counts.
        if (::fstat(fd.get(), &held) == 0 && ::stat(lockPath_.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
          lockFd_ = std::move(fd);
          return true;
        }
        continue;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return Error::wrap("cannot write lock file", Error::fromErrno("lock " + lockPath_));
      }
      // Another process holds the lock: a primary, or one about to become one.
      if (probe(sockPath_)) return false;
      // Tested last, so the lock and the socket are tried at least once. A probe of a silent
      // holder takes up to two seconds itself, so the whole wait can exceed the patience.
      if (Clock::now() >= giveUp) {
        return Error(fmt::format("another process holds {} but does not answer on {}", lockPath_, sockPath_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Whether the process the lock file names is alive and answers as primary.
  // When it is not, the stale socket file goes; the lock file is rewritten by
  // this process, which now holds its lock.
  bool isExistingInstanceAlive() {
    auto content = util::readFile(lockPath_);
    if (!content.ok()) return false;
    std::string_view text = *content;
    text = util::trimSpace(text.substr(0, text.find('\n')));
    long pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // A newly created file is empty and ends here. The socket file is not removed on this path,
    // but TryLock unlinks it next.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
    // A live pid alone proves little, since the number may have passed to an unrelated process;
    // the socket must answer too. Zero and negative numbers are kept from kill, which would read
    // them as process groups.
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) && probe(sockPath_)) {
      return true;
    }
    ::unlink(sockPath_.c_str());
    return false;
  }

  void log(const std::string& line) {
    // Copied under mu_ and called without it, so that the sink may itself call SetLog.
    std::function<void(const std::string&)> sink;
    {
      std::lock_guard lock(mu_);
      sink = log_;
    }
    if (sink) {
      sink(line);
    } else {
      logToStderr(line);
    }
  }

  util::Result<UniqueFd> listen() {
    UniqueFd dirHold;
    ASSIGN_OR_RETURN(const sockaddr_un addr, unixAddress(sockPath_, dirHold));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Error::fromErrno("listen unix " + sockPath_ + ": socket");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return Error::fromErrno("listen unix " + sockPath_ + ": bind");
    }
    ::chmod(sockPath_.c_str(), 0600);
    // Until this call connections are refused, so nobody connects before the chmod above has run.
    if (::listen(fd.get(), 64) != 0) {
      // Saved first, because unlink may overwrite errno.
      const int e = errno;
      ::unlink(sockPath_.c_str());
      return Error::fromErrno("listen unix " + sockPath_ + ": listen", e);
    }
    return fd;
  }

  util::Status writeLockFile() {
    const std::string content = fmt::format("{}\n", ::getpid());
    // Written in place, since replacing the file would leave the lock on the old inode. Without
    // the truncation, "678\n" over "12345\n" would leave "678\n5\n".
    if (::ftruncate(lockFd_.get(), 0) != 0) return Error::fromErrno("truncate " + lockPath_);
    if (::pwrite(lockFd_.get(), content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
      return Error::fromErrno("write " + lockPath_);
    }
    // The mode given to open was subject to the umask; this one is not.
    if (::fchmod(lockFd_.get(), 0644) != 0) return Error::fromErrno("chmod " + lockPath_);
    return util::okStatus();
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before accepting, so that a stop wins over connections still waiting.
      if ((fds[1].revents & POLLIN) != 0) return;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(connMu_);
      // Finished threads are collected when the next connection arrives; the last ones stay until
      // stopAccepting.
      reapLocked();
      auto& c = conns_.emplace_back();
      // The reference c stays valid because a std::list does not move its elements, and an entry
      // is erased only after its thread was joined.
      c.thread = std::thread([this, &c, fd = conn.release()] {
        handle(UniqueFd(fd));
        c.done = true;
      });
    }
  }

  void handle(UniqueFd conn) {
    // Another user's process learns nothing, not even that this is Page Loom.
    if (const auto peer = peerOf(conn.get()); !peer || peer->uid != ::getuid()) {
      log(peer ? fmt::format("Refused a connection from another user on the single-instance socket (uid {}, pid {})",
                             peer->uid, peer->pid)
               : "Refused a connection on the single-instance socket: its peer is unknown");
      return;
    }
    (void)writeAllBefore(conn.get(), kInstanceBanner, Clock::now() + kBannerWriteDeadline);

    // One deadline covers the whole hand-off, so a client trickling single bytes cannot stretch
    // it.
    const auto deadline = Clock::now() + kHandOffReadDeadline;
    std::string path;
    // Stays false when the loop ends at the size limit; command() then refuses the message, as it
    // may be cut short.
    bool ended = false;  // the client finished writing
    char buf[4096];
    while (path.size() < kMaxHandOffBytes) {
      // On time-out or stop the bytes so far are dropped, for half a path could name something
      // else.
      if (waitFor(conn.get(), POLLIN, deadline, stop_.get()) != 1) return;
      const ssize_t n =
          ::recv(conn.get(), buf, std::min(sizeof buf, kMaxHandOffBytes - path.size()), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return;
      if (n == 0) {
        ended = true;
        break;
      }
      path.append(buf, static_cast<size_t>(n));
    }
    if (path.empty()) return;
    if (path.compare(0, kCommandMagic.size(), kCommandMagic) == 0) {
      command(conn.get(), path.substr(kCommandMagic.size()), ended);
      return;
    }

    FileCallback callback;
    {
      std::lock_guard lock(mu_);
      if (!callback_) {
        pending_.push_back(std::move(path));
        return;
      }
      callback = callback_;
    }
    callback(path);
  }

  void command(int conn, const std::string& message, bool whole) {
    Reply reply;
    if (!whole) {
      reply = {false, fmt::format("refused: a command is at most {} bytes", kMaxHandOffBytes - kCommandMagic.size())};
      log(fmt::format("Refused a command from another instance: longer than {} bytes",
                      kMaxHandOffBytes - kCommandMagic.size()));
    } else {
      CommandCallback callback;
      {
        std::unique_lock lock(mu_);
        // Waits without a deadline, so a command sent while the application starts is kept until
        // OnCommand. Without stopping_, stopAccepting would wait for this thread for ever.
        commandCv_.wait(lock, [this] { return commandCallback_ || stopping_; });
        callback = commandCallback_;
      }
      // A command that finds a callback still runs during a stop; only one without a callback gets
      // the refusal.
      reply = callback ? callback(message) : Reply{false, "Page Loom is quitting"};
    }
    // The status has a line of its own, so the text may contain line breaks. The answer ends when
    // handle() closes the connection.
    const std::string out = (reply.ok ? "ok\n" : "error\n") + reply.text;
    (void)writeAllBefore(conn, out, Clock::now() + kCommandWriteDeadline);
  }

  // Joins connection threads that have finished.
  void reapLocked() {
    // The caller holds connMu_. Unfinished threads are passed over, so a slow handler does not
    // hold up accepting.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The accept thread is joined first, as it alone adds connections. Callbacks in progress are
  // waited for, so this must not be called from one running on a connection thread: that thread
  // would join itself.
  void stopAccepting() {
    {
      std::lock_guard lock(mu_);
      // Set under mu_, so that command() cannot test the flag just before the change and then
      // sleep through the notification.
      stopping_ = true;
    }
    commandCv_.notify_all();
    if (stop_.valid()) {
      // Nobody reads the event, so it stays readable: one write wakes the accept loop and each
      // handler waiting in waitFor, and later waits too.
      const uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    {
      std::lock_guard lock(connMu_);
      // Joining under connMu_ cannot deadlock, because connection threads do not take it.
      for (auto& c : conns_) c.thread.join();
      conns_.clear();
    }
    listener_.reset();
  }

  struct Conn {
    std::thread thread;
    // Atomic because the connection's thread sets it while the accept thread tests it in
    // reapLocked.
    std::atomic<bool> done{false};
  };

  const std::string sockPath_;
  const std::string lockPath_;
  UniqueFd listener_;
  UniqueFd lockFd_;  // holds the exclusive lock while this process is primary
  UniqueFd stop_;    // eventfd: written once to stop accepting and reading
  std::thread acceptThread_;

  std::mutex connMu_;  // guards conns_
  std::list<Conn> conns_;

  // Guards callback_, pending_, commandCallback_, stopping_ and log_; never
  // held while a callback or the log runs.
  std::mutex mu_;
  FileCallback callback_;
  std::vector<std::string> pending_;
  CommandCallback commandCallback_;
  bool stopping_ = false;  // no command waits for its callback any longer
  std::condition_variable commandCv_;
  std::function<void(const std::string&)> log_;
};

}  // namespace

// Only builds the object and its two paths; no file is opened or locked before TryLock.
std::unique_ptr<SingleInstance> NewSingleInstance(const std::string& configDir) {
  return std::make_unique<socketSingleInstance>(configDir);
}

}  // namespace pageloom::platform
