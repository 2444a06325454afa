/*
 * Runs the "wire" commands, which talk to a page's origin on the loopback address. wireDispatch
 * claims the arguments, turns SIGINT and SIGTERM into a cancel and hands over to runWire, which
 * picks the command. The commands here parse flags, then the file, before any connection is made.
 * send and where then offer an attempt to wireTry over the resolved candidates and turn its answer
 * into an exit code, while listen leaves the connection to wireStream and prints what arrives.
 * Cancellation travels through env.ctx, which may be null, both as a flag to test and as
 * descriptors that wake a poll.
 */
#include "wirecli/cli.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <simdjson.h>

#include "config/config.h"
#include "util/fs.h"
#include "util/json_writer.h"
#include "util/random.h"
#include "util/strings.h"
#include "wirecli/serve.h"
#include "wirecli/site.h"

namespace pageloom::wirecli {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wire::wireEnvelope;

namespace {

// This is 1 MiB plus 64 KiB, or 17 full reads of the 64 KiB buffer in wireReadPayload.
constexpr size_t kMaxPayload = 1114112;
// One limit for the whole search, shared by the candidates rather than granted to each.
constexpr auto kWhereLimit = 15s;

}  // namespace

// --- signals ---

struct wireSignal::impl {
  sigset_t set{};
  sigset_t old{};
  util::UniqueFd sfd;
  util::Event stop;
  std::thread thread;
};

// Takes SIGINT and SIGTERM through a descriptor and a thread that calls ctx->cancel(), so no code
// runs inside a signal handler. ctx must outlive this object, because the thread uses it until the
// destructor joins.
wireSignal::wireSignal(Cancel* ctx) : impl_(new impl) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  // signalfd receives only blocked signals. Blocking them before the thread starts lets that
  // thread, and later ones started from here, inherit the mask; otherwise the default action could
  // end the process.
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->old);
  impl_->sfd = util::UniqueFd(::signalfd(-1, &impl_->set, SFD_CLOEXEC));
  impl_->thread = std::thread([this, ctx] {
    for (;;) {
      pollfd p[2] = {{impl_->sfd.get(), POLLIN, 0}, {impl_->stop.fd(), POLLIN, 0}};
      // An interrupted poll leaves both revents at the zero set above, so the loop simply starts
      // over.
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      if (p[0].revents != 0) {
        signalfd_siginfo info;
        // The loop goes on after a cancel, so a repeated signal is read and cancels again instead
        // of killing the process.
        if (::read(impl_->sfd.get(), &info, sizeof info) > 0) ctx->cancel();
      }
    }
  });
}

wireSignal::~wireSignal() {
  // The order matters: wake the thread, join it, restore the mask, and only then free the
  // descriptors it was polling.
  impl_->stop.Notify();
  impl_->thread.join();
  pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
  delete impl_;
}

// --- entry ---

std::pair<int, bool> wireDispatch(const std::vector<std::string>& args) {
  // The second value tells the caller whether the arguments were meant for this command; when it
  // is false, the exit code means nothing.
  if (args.empty() || args[0] != "wire") return {0, false};
  auto path = config::Path();
  if (!path.ok()) {
    std::fprintf(stderr, "pageloom wire: cannot resolve the config file: %s\n", path.error().message().c_str());
    return {kExitUsage, true};
  }
  if (args.size() == 1) {
    writeText(stderr, kWireUsage);
    return {kExitUsage, true};
  }
  ::signal(SIGPIPE, SIG_IGN);
  // ctx is declared before sig so that it is destroyed after it, once the signal thread has been
  // joined.
  Cancel ctx;
  wireSignal sig(&ctx);
  wireEnv env;
  env.configPath = *path;
  env.ctx = &ctx;
  return {runWire(env, std::vector<std::string>(args.begin() + 1, args.end())), true};
}

// Takes the arguments without the leading "wire" and writes through env. Asking for help prints
// the usage to env.out and succeeds; a missing or unknown command prints it to env.err and is a
// usage error.
int runWire(const wireEnv& env, const std::vector<std::string>& args) {
  if (args.empty()) {
    writeText(env.err, kWireUsage);
    return kExitUsage;
  }
  const std::string& cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    writeText(env.out, kWireUsage);
    return kExitOK;
  }
  if (cmd == "send") return wireSendCmd(env, rest);
  if (cmd == "serve") return wireServeCmd(env, rest);
  if (cmd == "where") return wireWhereCmd(env, rest);
  if (cmd == "listen") return wireListenCmd(env, rest);
  writeText(env.err, "pageloom wire: unknown command " + util::quote(cmd) + "\n\n" + kWireUsage);
  return kExitUsage;
}

// --- commands ---

int wireWhereCmd(const wireEnv& env, const std::vector<std::string>& args) {
  int port = 0;
  util::FlagSet flags("wire where");
  flags.intFlag("port", &port, "the origin's loopback port, instead of looking one up");
  auto positional = wireParse(env, flags, args);
  if (!positional) return kExitUsage;
  auto file = wireFileArg(env, *positional);
  if (!file) return kExitUsage;
  const auto deadline = Clock::now() + kWhereLimit;
  // Treats the deadline like a cancel, so an attempt under way gives up for either reason.
  const auto cancelled = [&] { return (env.ctx != nullptr && env.ctx->cancelled()) || Clock::now() > deadline; };
  const auto attempt = [&](const wireCandidate& c) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Each attempt gets only the time left: after 6 seconds on one candidate, the next has 9. The
    // floor of 1 ms keeps a passed deadline from giving a zero or negative timeout.
    return wireSubscribe(c, *file, false, "", cancelled, env.ctx != nullptr ? env.ctx->fds() : std::vector<int>(),
                         nullptr, nullptr, nullptr, std::max(left, 1ms));
  };
  auto tried = wireTry(wireResolveCandidates(env, *file, port), attempt, env.ctx);
  if (!tried.ok()) {
    // Once time is up or the user has interrupted, the last attempt's error says little, so a
    // plain message replaces it.
    if (cancelled()) {
      writeText(env.err, fmt::format("pageloom wire: gave up looking for {}\n", *file));
      return kExitRefused;
    }
    return wireReport(env, *file, tried.error());
  }
  // Any answer counts as finding the origin. A status other than 200 is still printed as JSON,
  // with state "refused" and the status added, and decides the exit code.
  const bool live = tried->answer.status == 200;
  util::JsonWriter j;
  j.beginObject()
      .key("anchor")
      .string(tried->candidate.anchor)
      .key("file")
      .string(*file)
      .key("origin")
      .string(fmt::format("http://127.0.0.1:{}", tried->candidate.port))
      .key("state")
      .string(live ? "live" : "refused");
  if (!live) j.key("status").number(static_cast<int64_t>(tried->answer.status));
  j.endObject();
  writeText(env.out, j.take() + "\n");
  return live ? kExitOK : wireExitCode(tried->answer.status);
}

// Makes a frame fit one output line, since readers of listen take one frame per line. Text without
// a line break is returned unchanged.
std::string wireOneLine(const std::string& raw) {
  if (raw.find_first_of("\r\n") == std::string::npos) return raw;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const simdjson::padded_string padded(raw);
  // A raw line break cannot occur inside a valid JSON string, so here it is only space between
  // tokens and compacting removes it without changing the value.
  if (parser.parse(padded).get(root) == simdjson::SUCCESS) return util::compactJSON(raw);
  std::string out;
  for (const char c : raw) {
    // For text that is not JSON, "a\r\nb" becomes "a b": the carriage return goes and the newline
    // turns into a space.
    if (c == '\r') continue;
    out += c == '\n' ? ' ' : c;
  }
  return out;
}

int wireListenCmd(const wireEnv& env, const std::vector<std::string>& args) {
  int port = 0;
  bool handler = false;
  util::FlagSet flags("wire listen");
  flags.intFlag("port", &port, "the origin's loopback port, instead of looking one up");
  flags.boolFlag("handler", &handler, "take the exclusive handler slot and keep the file watched");
  auto positional = wireParse(env, flags, args);
  if (!positional) return kExitUsage;
  auto file = wireFileArg(env, *positional);
  if (!file) return kExitUsage;
  // Prints the raw text rather than the decoded envelope, so members that the envelope does not
  // hold are still shown.
  const int code = wireStream(env, *file, port, handler, [&](const std::string& raw, const wireEnvelope&) {
    writeText(env.out, wireOneLine(raw) + "\n");
  });
  std::fflush(env.out);
  return code;
}

namespace {

// The JSON on standard input, if any: nullopt for none, an error for
// unreadable or invalid input.
util::Result<std::optional<std::string>> wireReadPayload(const wireEnv& env) {
  struct stat st;
  // A terminal and /dev/null are both character devices and count as no payload, so send does not
  // wait for someone to type. A pipe is read until its writer closes it.
  if (::fstat(env.stdinFd, &st) != 0 || S_ISCHR(st.st_mode)) return std::optional<std::string>();
  std::string text;
  char buf[65536];
  // Reading stops at the cap and leaves the rest of the input unread.
  while (text.size() < kMaxPayload) {
    std::vector<pollfd> p{{env.stdinFd, POLLIN, 0}};
    if (env.ctx != nullptr) {
      // Polling the cancel descriptors too lets an interrupt end the wait on a pipe that stays
      // silent.
      for (const int fd : env.ctx->fds()) p.push_back({fd, POLLIN, 0});
    }
    if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) {
      return util::Error::wrap("cannot read the payload from stdin", util::Error::fromErrno("poll"));
    }
    if (env.ctx != nullptr && env.ctx->cancelled()) {
      return util::Error("interrupted while reading the payload from stdin", util::ErrorKind::Closed);
    }
    // Something other than stdin woke the poll, and a read now could block.
    if (p[0].revents == 0) continue;
    const ssize_t n = ::read(env.stdinFd, buf, std::min(sizeof buf, kMaxPayload - text.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return util::Error::wrap("cannot read the payload from stdin", util::Error::fromErrno("read"));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  const std::string_view trimmed = util::trimSpace(text);
  // Empty input, or nothing but white space, means no payload rather than invalid JSON.
  if (trimmed.empty()) return std::optional<std::string>();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const simdjson::padded_string padded(trimmed);
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
    return util::Error("the payload on stdin is not valid JSON", util::ErrorKind::Invalid);
  }
  return std::optional<std::string>(util::compactJSON(trimmed));
}

}  // namespace

int wireSendCmd(const wireEnv& env, const std::vector<std::string>& args) {
  int port = 0;
  std::string type, id, text;
  util::FlagSet flags("wire send");
  flags.intFlag("port", &port, "the origin's loopback port, instead of looking one up");
  flags.stringFlag("type", &type, "frame type, e.g. \"wire/request\"");
  flags.stringFlag("id", &id, "request id (default: a fresh uuid)");
  flags.stringFlag("text", &text, "free-form text");
  auto positional = wireParse(env, flags, args);
  if (!positional) return kExitUsage;
  auto file = wireFileArg(env, *positional);
  if (!file) return kExitUsage;
  // An omitted --type is empty and fails here too, before stdin is read.
  if (!util::startsWith(type, "wire/")) {
    writeText(env.err, "pageloom wire send: --type must start with \"wire/\" (got " + util::quote(type) + ")\n");
    return kExitUsage;
  }
  auto payload = wireReadPayload(env);
  if (!payload.ok()) {
    writeText(env.err, "pageloom wire send: " + payload.error().message() + "\n");
    // An interrupt by the user ends with kExitOK, here and after the attempts below; other payload
    // errors are usage errors.
    return env.ctx != nullptr && env.ctx->cancelled() ? kExitOK : kExitUsage;
  }
  // v and from keep their defaults, so encodeClient leaves them out of the frame.
  wireEnvelope f;
  f.type = type;
  f.id = id.empty() ? newWireID() : id;
  f.file = *file;
  f.text = text;
  f.payload = *payload;
  const std::string frame = wire::encodeClient(f);
  const auto cancelled = [&] { return env.ctx != nullptr && env.ctx->cancelled(); };
  auto tried = wireTry(wireResolveCandidates(env, *file, port),
                       [&](const wireCandidate& c) {
                         return wirePost(c, frame, cancelled, nullptr,
                                         env.ctx != nullptr ? env.ctx->fds() : std::vector<int>());
                       },
                       env.ctx);
  if (!tried.ok()) {
    if (cancelled()) return kExitOK;
    return wireReport(env, *file, tried.error());
  }
  // The answer's body goes to env.out before the status is checked, so a refusal can be read there
  // as well.
  writeText(env.out, std::string(util::trimSpace(tried->answer.body)) + "\n");
  if (tried->answer.status != 200) return wireExitCode(tried->answer.status);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  int64_t delivered = 0;
  const simdjson::padded_string padded(tried->answer.body);
  // A 200 whose body has no integer "delivered" gives no proof of delivery and counts as refused.
  if (parser.parse(padded).get(root) != simdjson::SUCCESS || root["delivered"].get_int64().get(delivered) != simdjson::SUCCESS) {
    return kExitRefused;
  }
  // The origin accepted the frame but nobody took it, which gets its own exit code so that scripts
  // can tell it from a refusal.
  if (delivered == 0) {
    writeText(env.err, fmt::format("pageloom wire send: no handler is attached to {}\n", *file));
    return kExitNoHandler;
  }
  return kExitOK;
}

std::string newWireID() {
  auto b = util::randomBytes(16);
  if (!b.ok()) {
    // Without random bytes the id falls back to the time in nanoseconds, which is not a uuid.
    return "cli-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  }
  std::string& s = *b;
  // Sets the version and variant bits of a random (version 4) uuid: a byte 6 of 0xab becomes 0x4b,
  // and a byte 8 of 0xff becomes 0xbf.
  s[6] = static_cast<char>((s[6] & 0x0f) | 0x40);
  s[8] = static_cast<char>((s[8] & 0x3f) | 0x80);
  std::string hex;
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    // The cast keeps a byte such as 0xbf from being formatted as a negative number where char is
    // signed.
    hex += fmt::format("{:02x}", static_cast<unsigned char>(s[i]));
  }
  return hex;
}

}  // namespace pageloom::wirecli
