/*
 * Implements the terminal commands that talk to a running Page Loom over loopback HTTP. A command
 * resolves its file argument, reads the known ports from the config file and tries them in order
 * until one answers for that file; the outcome becomes an exit code. The where and listen commands
 * subscribe to an event stream, and send posts a single frame. One Cancel object runs through all
 * of it, both as a flag that callbacks check and as descriptors that wake blocking waits, and a
 * signal thread sets it on SIGINT or SIGTERM. Results and frames go to env.out, messages to
 * env.err.
 */
#include "wire/cli.h"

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
#include "livesync/frame.h"
#include "net/event_stream.h"
#include "net/http.h"
#include "session/path_rules.h"
#include "util/flags.h"
#include "util/fs.h"
#include "util/json_writer.h"
#include "util/random.h"
#include "util/strings.h"

namespace pageloom::wire {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Printed to env.out when help is asked for as the command and to the error stream after a usage
// mistake. The exit codes in the last paragraph describe the kExit values returned below, so the
// two have to change together.
const char* const kWireUsage =
    "pageloom wire \xE2\x80\x94 talk to one open Page Loom file from this terminal\n"
    "\n"
    "  pageloom wire serve  <file> -- <cmd> [args...]   run <cmd> for every request\n"
    "  pageloom wire listen <file> [--handler]          print frames as JSON lines\n"
    "  pageloom wire send   <file> --type <type> ...    send one frame, payload on stdin\n"
    "  pageloom wire where  <file>                      print the origin serving <file>\n"
    "\n"
    "Flags may come before or after <file>. Every command also takes --port <n> to\n"
    "name the origin directly, which is how you reach a file whose folder Page Loom\n"
    "does not remember a port for (a file loose in your home directory, say): read the\n"
    "port off the page's own URL.\n"
    "\n"
    "serve runs <cmd> once per wire/request with the request envelope on stdin, and\n"
    "sets PAGELOOM_WIRE_FILE and PAGELOOM_WIRE_ID in its environment. Each line the\n"
    "command prints becomes a wire/status; exiting 0 becomes wire/done and any other\n"
    "exit becomes wire/error. A wire/cancel stops the command it names.\n"
    "\n"
    "listen is an observer unless --handler is given. The handler slot is exclusive\n"
    "and also keeps Page Loom watching the file while no tab is open on it.\n"
    "\n"
    "Frames go to stdout, one JSON object per line. Everything else goes to stderr.\n"
    "\n"
    "Exit codes: 1 usage, 2 Page Loom is not running, 3 the address is held by the\n"
    "recovery page, 4 no site is serving that file, 5 the handler slot is taken,\n"
    "6 refused, 7 sent with no handler attached.\n";

namespace {

// Most bytes of an answer's body that are kept in memory; stream data goes to the reader and is
// not counted.
constexpr size_t kMaxAnswerBody = 64 * 1024;
constexpr size_t kMaxPayload = 1114112;
constexpr auto kHeadTimeout = 5s;
constexpr auto kPostTimeout = 10s;
// Silence longer than this ends a subscription, which wireStream then opens again.
constexpr auto kIdle = 90s;
// Covers the whole search of the where command, not each candidate.
constexpr auto kWhereLimit = 15s;

// wireReport compares an error's message with these texts to choose the exit code, so an error
// that wraps or rewords one of them would get a different code.
const char* const kErrRecovery = "this address is held by Page Loom's recovery page, so nothing is open here";
const char* const kErrNoSite = "no Page Loom site is serving this file; open it first";
const char* const kErrNotRunning = "Page Loom is not running, or has never served this file's folder";

// Writes by length and flushes at once, so a program reading from a pipe gets each frame as it
// arrives.
void printf_(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// What one candidate's answer says about the port; wireTry weighs these against each other.
enum class answerClass { Success, Refusal, Recovery, NoSite, NotOurs };

// Sorts an answer by status and content type. A 404 with an HTML page is the recovery page, and
// any other 404 means no site has the file. A redirect, or a 200 of the wrong type, comes from
// some other server. Other statuses, such as 403 or 409, count as a refusal by Page Loom. An empty
// `expected` matches any type.
answerClass classify(long status, const std::string& contentType, std::string_view expected) {
  if (status == 404) {
    return contentType.find("text/html") != std::string::npos ? answerClass::Recovery : answerClass::NoSite;
  }
  if (status >= 300 && status <= 399) return answerClass::NotOurs;
  if (status == 200) {
    return contentType.find(expected) != std::string::npos ? answerClass::Success : answerClass::NotOurs;
  }
  return answerClass::Refusal;
}

// Header names compare without regard to case. The first match wins, and a missing header gives an
// empty string.
std::string headerOf(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (net::equalFoldASCII(k, name)) return v;
  }
  return "";
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  // The unsigned type matters for bytes above 0x7F: they must format as two hex digits and not as
  // a negative number. For example "/a b" becomes "%2Fa+b".
  for (const unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Subscribes at one candidate. On success the stream is read to its end
// inside this call: `attached` runs first, then every frame goes to the
// reader.
util::Result<wireAnswer> wireSubscribe(const wireCandidate& c, const std::string& file, bool handler,
                                       const std::string& lastID, std::function<bool()> cancelled,
                                       std::vector<int> wakeFds, const std::function<void()>& attached, net::EventStreamReader* reader,
                                       std::atomic<int64_t>* lastData, std::chrono::milliseconds timeout = 0ms) {
  std::string url = fmt::format("http://127.0.0.1:{}/_/wire/subscribe?file={}", c.port, escapeQuery(file));
  if (handler) url += "&role=handler";
  net::ClientOptions o;
  o.headers.emplace_back("Accept", "text/event-stream");
  // Sent on a reconnect, naming the last event that was received.
  if (!lastID.empty()) o.headers.emplace_back("Last-Event-ID", lastID);
  o.headTimeout = kHeadTimeout;
  o.timeout = timeout;
  o.cancelled = std::move(cancelled);
  o.wakeFds = std::move(wakeFds);
  wireAnswer ans;
  // Runs once the status and headers are in, before any data, so onData can rely on ans.success.
  // Without a reader a successful head is all the caller wants, and returning false ends the
  // transfer there.
  o.onHead = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    ans.status = status;
    ans.contentType = headerOf(headers, "Content-Type");
    ans.success = classify(status, ans.contentType, "text/event-stream") == answerClass::Success;
    if (ans.success && attached) attached();
    return !(ans.success && reader == nullptr);
  };
  o.onData = [&](std::string_view bytes) {
    if (ans.success) {
      // Each piece of stream data pushes back the caller's idle limit.
      if (lastData != nullptr) lastData->store(Clock::now().time_since_epoch().count());
      return reader->feed(bytes);
    }
    // The inner min keeps the subtraction from going below zero. With 65530 bytes held, only the
    // next 6 are taken, and the full buffer then makes the callback return false.
    ans.body.append(bytes.substr(0, kMaxAnswerBody - std::min(kMaxAnswerBody, ans.body.size())));
    return ans.body.size() < kMaxAnswerBody;
  };
  auto r = net::Fetch(url, o);
  // A stream that ended, for whatever reason, after it was attached is an
  // answer; before the head arrived nothing answered.
  if (!r.ok() && ans.status == 0) return r.error();
  return ans;
}

// Exit code for an answer that was not a success. A 409 means another handler holds the slot.
int codeForStatus(long status) {
  if (status == 404) return kExitNoSite;
  if (status == 409) return kExitHandlerTaken;
  return kExitRefused;
}


}  // namespace

// --- Cancel and signals ---

bool Cancel::sleepFor(std::chrono::milliseconds d) const {
  // Returns true when cancelled and false when the time has passed. The result of poll is not
  // needed: whatever ended the wait, the loop checks the flag and the remaining time again.
  const auto until = Clock::now() + d;
  for (;;) {
    if (cancelled()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // The remaining time is cut to whole milliseconds, so less than one counts as over and the
    // loop does not spin on a zero timeout.
    if (left <= 0ms) return false;
    std::vector<pollfd> p;
    for (const int fd : fds()) p.push_back({fd, POLLIN, 0});
    ::poll(p.data(), p.size(), static_cast<int>(left.count()));
  }
}

// This object's own descriptor followed by those of its parents, so a wait on the list also wakes
// when an outer Cancel fires.
std::vector<int> Cancel::fds() const {
  std::vector<int> out{event_.fd()};
  if (parent_ != nullptr) {
    for (const int fd : parent_->fds()) out.push_back(fd);
  }
  return out;
}

// State shared between the object and its thread; `old` is the signal mask to put back at the end.
struct wireSignal::impl {
  sigset_t set{};
  sigset_t old{};
  util::UniqueFd sfd;
  util::Event stop;
  std::thread thread;
};

// Turns SIGINT and SIGTERM into ctx->cancel() on a thread of its own. The signals are blocked
// before the thread starts, so that it inherits the mask and they wait for the signalfd instead of
// ending the process. Threads started earlier keep their own masks, so this has to come before
// them.
wireSignal::wireSignal(Cancel* ctx) : impl_(new impl) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->old);
  impl_->sfd = util::UniqueFd(::signalfd(-1, &impl_->set, SFD_CLOEXEC));
  impl_->thread = std::thread([this, ctx] {
    for (;;) {
      pollfd p[2] = {{impl_->sfd.get(), POLLIN, 0}, {impl_->stop.fd(), POLLIN, 0}};
      // An interrupted poll leaves both revents at zero, so the loop simply waits again.
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      if (p[0].revents != 0) {
        signalfd_siginfo info;
        // The thread goes on after a signal and ends only through `stop`, so a second Ctrl-C is
        // also read here.
        if (::read(impl_->sfd.get(), &info, sizeof info) > 0) ctx->cancel();
      }
    }
  });
}

// The thread uses impl_, so it has to be woken and joined before the mask is restored and impl_ is
// freed.
wireSignal::~wireSignal() {
  impl_->stop.Notify();
  impl_->thread.join();
  pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
  delete impl_;
}

// --- entry ---

std::pair<int, bool> wireDispatch(const std::vector<std::string>& args) {
  // The second value tells whether the arguments were a wire command. With false the caller should
  // carry on, and the code means nothing.
  if (args.empty() || args[0] != "wire") return {0, false};
  auto path = config::Path();
  if (!path.ok()) {
    std::fprintf(stderr, "pageloom wire: cannot resolve the config file: %s\n", path.error().message().c_str());
    return {kExitUsage, true};
  }
  if (args.size() == 1) {
    printf_(stderr, kWireUsage);
    return {kExitUsage, true};
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Declared before `sig`, so it is destroyed after it: the signal thread holds a pointer to this
  // object and is joined in wireSignal's destructor.
  Cancel ctx;
  wireSignal sig(&ctx);
  wireEnv env;
  env.configPath = *path;
  env.ctx = &ctx;
  return {runWire(env, std::vector<std::string>(args.begin() + 1, args.end())), true};
}

// Expects the arguments after "wire", with the subcommand first. Asking for help succeeds, while a
// missing or unknown subcommand is a usage error.
int runWire(const wireEnv& env, const std::vector<std::string>& args) {
  if (args.empty()) {
    printf_(env.err, kWireUsage);
    return kExitUsage;
  }
  const std::string& cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    printf_(env.out, kWireUsage);
    return kExitOK;
  }
  if (cmd == "send") return wireSendCmd(env, rest);
  if (cmd == "serve") return wireServeCmd(env, rest);
  if (cmd == "where") return wireWhereCmd(env, rest);
  if (cmd == "listen") return wireListenCmd(env, rest);
  printf_(env.err, "pageloom wire: unknown command " + util::quote(cmd) + "\n\n" + kWireUsage);
  return kExitUsage;
}

// --- arguments and discovery ---

// Parses flags that may stand before and after the positional arguments.
// nullopt after a flag error (already reported).
std::optional<std::vector<std::string>> wireParse(const wireEnv& env, util::FlagSet& flags,
                                                  std::vector<std::string> args) {
  // Each pass lets the flag set take the flags at the front, then moves one positional argument
  // aside and parses the rest. For "a.html --port 80" the first pass stops at a.html and the
  // second reads the port.
  std::vector<std::string> positional;
  for (;;) {
    switch (flags.parse(args)) {
      case util::FlagSet::Outcome::Help:
        printf_(env.err, kWireUsage);
        return std::nullopt;
      case util::FlagSet::Outcome::Error:
        printf_(env.err, flags.message() + "\n" + kWireUsage);
        return std::nullopt;
      case util::FlagSet::Outcome::Ok:
        break;
    }
    args = flags.args();
    if (args.empty()) return positional;
    positional.push_back(args.front());
    args.erase(args.begin());
  }
}

// The one file argument, resolved; nullopt after reporting why not.
std::optional<std::string> wireFileArg(const wireEnv& env, const std::vector<std::string>& positional) {
  // Exactly one file is accepted; none or several print the usage text.
  if (positional.size() != 1) {
    printf_(env.err, kWireUsage);
    return std::nullopt;
  }
  auto path = wireTargetPath(positional[0]);
  if (!path.ok()) {
    printf_(env.err, fmt::format("pageloom wire: cannot resolve {}: {}\n", positional[0], path.error().message()));
    return std::nullopt;
  }
  return *path;
}


// Makes the path absolute and resolves its links, so that it can be compared with the folders in
// the config. If the file does not exist, only its folder is resolved: with /link pointing to
// /data, /link/new.html becomes /data/new.html. If that fails too, the cleaned path is used as it
// is.
util::Result<std::string> wireTargetPath(const std::string& arg) {
  std::string abs = arg;
  if (abs.empty() || abs[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return util::Error::fromErrno("getwd");
    abs = util::joinPath(buf, arg);
  }
  abs = util::cleanPath(abs);
  if (auto resolved = util::resolveSymlinks(abs); resolved.ok()) return util::cleanPath(*resolved);
  if (auto dir = util::resolveSymlinks(util::dirName(abs)); dir.ok()) {
    return util::joinPath(util::cleanPath(*dir), util::baseName(abs));
  }
  return abs;
}

// Lists the ports worth trying, best first. A port given by the user is the only candidate and the
// config is not read. A config that is missing, unreadable or without sitePorts gives an empty
// list, which wireTry reports as Page Loom not running.
std::vector<wireCandidate> wireResolveCandidates(const wireEnv& env, const std::string& file, int port) {
  if (port > 0) return {wireCandidate{"--port", port, true}};
  std::vector<wireCandidate> ancestors, others;
  auto bytes = util::readFile(env.configPath);
  if (!bytes.ok()) return {};
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(*bytes);
  simdjson::dom::element root;
  simdjson::dom::object ports;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS || !root.is_object()) return {};
  if (root["sitePorts"].get_object().get(ports) != simdjson::SUCCESS) return {};
  const std::string folder = util::dirName(file);
  for (auto field : ports) {
    int64_t p = 0;
    // An entry whose port is not a number from 1 to 65535 is passed over without spoiling the
    // others.
    if (field.value.get_int64().get(p) != simdjson::SUCCESS || p < 1 || p > 65535) continue;
    wireCandidate c{std::string(field.key), static_cast<int>(p), false};
    c.ancestor = session::EqualOrUnder(folder, c.anchor);
    (c.ancestor ? ancestors : others).push_back(std::move(c));
  }
  // Among the folders that contain the file the shortest path comes first, so /home/u is tried
  // before /home/u/docs. Sorting the rest by name keeps the order the same from run to run.
  std::sort(ancestors.begin(), ancestors.end(), [](const wireCandidate& a, const wireCandidate& b) {
    return a.anchor.size() != b.anchor.size() ? a.anchor.size() < b.anchor.size() : a.anchor < b.anchor;
  });
  std::sort(others.begin(), others.end(),
            [](const wireCandidate& a, const wireCandidate& b) { return a.anchor < b.anchor; });
  ancestors.insert(ancestors.end(), others.begin(), others.end());
  return ancestors;
}

// Tries the candidates one at a time and stops at the first success. A refusal is only remembered,
// since a later candidate may still accept. An ok result can therefore be a refusal, and callers
// must look at the answer's success or status. Cancelling ends the loop early, so callers also
// check for that before they report an error.
util::Result<wireTried> wireTry(const std::vector<wireCandidate>& cands, const wireAttempt& attempt,
                                const Cancel* ctx) {
  std::optional<wireTried> refusal;
  bool ancestorRecovery = false, noSite = false, any404 = false;
  for (const auto& c : cands) {
    if (ctx != nullptr && ctx->cancelled()) break;
    auto ans = attempt(c);
    // Nothing answered on this port, which says nothing about the others.
    if (!ans.ok()) continue;
    // An attempt has already checked the content type of a 200, so one without success belongs to
    // another server.
    const answerClass cls = ans->success         ? answerClass::Success
                            : ans->status == 200 ? answerClass::NotOurs
                                                 : classify(ans->status, ans->contentType, "");
    switch (cls) {
      case answerClass::Success:
        return wireTried{c, std::move(*ans)};
      case answerClass::Refusal:
        if (!refusal) refusal = wireTried{c, std::move(*ans)};
        break;
      case answerClass::Recovery:
        any404 = true;
        ancestorRecovery = ancestorRecovery || c.ancestor;
        break;
      case answerClass::NoSite:
        any404 = true;
        noSite = true;
        break;
      case answerClass::NotOurs:
        break;
    }
  }
  // The most telling outcome wins: a refusal, then the recovery page on a folder that contains the
  // file, then a site that does not have it. With no 404 at all Page Loom counts as not running;
  // what remains is a recovery page seen only on unrelated folders.
  if (refusal) return std::move(*refusal);
  if (ancestorRecovery) return util::Error(kErrRecovery);
  if (noSite) return util::Error(kErrNoSite, util::ErrorKind::NotFound);
  if (!any404) return util::Error(kErrNotRunning);
  return util::Error(kErrRecovery);
}

// Prints the error and picks its exit code by comparing the message text. The hint about --port
// appears only when no Page Loom address was recognised.
int wireReport(const wireEnv& env, const std::string& file, const util::Error& e) {
  printf_(env.err, fmt::format("pageloom wire: {} ({})\n", e.message(), file));
  if (e.message() == kErrNoSite) return kExitNoSite;
  if (e.message() == kErrRecovery) return kExitRecovery;
  printf_(env.err, "pageloom wire: if the page is open, its port is in the browser's address bar; pass it with --port\n");
  return kExitNotRunning;
}

// Posts one frame to one candidate, through `client` if given and otherwise with a separate fetch.
util::Result<wireAnswer> wirePost(const wireCandidate& c, const std::string& frame, std::function<bool()> cancelled,
                                  net::Client* client, std::vector<int> wakeFds) {
  net::ClientOptions o;
  o.method = "POST";
  o.body = frame;
  o.headers.emplace_back("Content-Type", "application/json");
  o.timeout = kPostTimeout;
  o.headTimeout = kHeadTimeout;
  o.cancelled = std::move(cancelled);
  o.wakeFds = std::move(wakeFds);
  wireAnswer ans;
  o.onHead = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    ans.status = status;
    ans.contentType = headerOf(headers, "Content-Type");
    ans.success = classify(status, ans.contentType, "application/json") == answerClass::Success;
    return true;
  };
  o.onData = [&](std::string_view bytes) {
    ans.body.append(bytes.substr(0, kMaxAnswerBody - std::min(kMaxAnswerBody, ans.body.size())));
    return ans.body.size() < kMaxAnswerBody;
  };
  const std::string url = fmt::format("http://127.0.0.1:{}/_/wire/send", c.port);
  auto r = client != nullptr ? client->Fetch(url, o) : net::Fetch(url, o);
  // Once a status has arrived it counts as an answer, even if the body was cut short or stopped at
  // the size cap.
  if (!r.ok() && ans.status == 0) return r.error();
  return ans;
}

// --- streams ---

int wireStream(const wireEnv& env, const std::string& file, int port, bool handler, const wireFrameFunc& onFrame) {
  const std::string role = handler ? "handler" : "observer";
  // Outlives each connection, so a reconnect can tell the server where the last stream ended.
  std::string lastID;
  // Becomes true once a subscription has succeeded and ended. Until then a failure ends the
  // command; afterwards it only leads to another try.
  bool attached = false;
  auto delay = 250ms;
  for (;;) {
    std::atomic<int64_t> lastData{Clock::now().time_since_epoch().count()};
    // Also true after kIdle without data. That ends only the current connection, because the loop
    // looks at env.ctx alone when it decides whether to stop.
    const auto cancelled = [&] {
      if (env.ctx != nullptr && env.ctx->cancelled()) return true;
      return Clock::now() - Clock::time_point(Clock::duration(lastData.load())) > kIdle;
    };
    net::EventStreamReader reader([&](const std::string&, const std::string& raw) {
      // A frame that does not decode is not passed on, and the false result is handed back to the
      // reader.
      auto f = decodeFrame(raw);
      if (f.ok()) onFrame(raw, *f);
      return f.ok();
    });
    // Read again in each round, so a port that changed in the config since the last attempt is
    // found.
    const auto cands = wireResolveCandidates(env, file, port);
    const auto attempt = [&](const wireCandidate& c) {
      // Gives each candidate a full idle period, whatever time the ones before it took.
      lastData.store(Clock::now().time_since_epoch().count());
      return wireSubscribe(
          c, file, handler, lastID, cancelled, env.ctx != nullptr ? env.ctx->fds() : std::vector<int>(),
          [&] {
            printf_(env.err, fmt::format("[wire] attached as {} to http://127.0.0.1:{} ({})\n", role, c.port, file));
          },
          &reader, &lastData);
    };
    auto tried = wireTry(cands, attempt, env.ctx);
    // A connection that brought no event must not wipe out the id from an earlier one.
    if (!reader.lastID().empty()) lastID = reader.lastID();
    const bool stopping = env.ctx != nullptr && env.ctx->cancelled();
    if (!tried.ok()) {
      if (stopping) return kExitOK;
      if (!attached) return wireReport(env, file, tried.error());
      printf_(env.err, fmt::format("[wire] {}; retrying\n", tried.error().message()));
    } else if (tried->answer.success) {
      if (stopping) return kExitOK;
      printf_(env.err, "[wire] stream closed; reconnecting\n");
      attached = true;
      delay = 250ms;
    } else {
      const std::string text(net::statusText(static_cast<int>(tried->answer.status)));
      if (!attached) {
        printf_(env.err, fmt::format("pageloom wire: {} refused the {} subscription: {}\n", tried->candidate.anchor,
                                     role, text));
        return codeForStatus(tried->answer.status);
      }
      printf_(env.err, fmt::format("[wire] {} refused the {} subscription: {}; retrying\n", tried->candidate.anchor,
                                   role, text));
    }
    // With a Cancel the wait can be cut short and then ends the command normally. Without one the
    // comma expression sleeps and yields false.
    if (env.ctx != nullptr ? env.ctx->sleepFor(delay) : (std::this_thread::sleep_for(delay), false)) return kExitOK;
    // Failed rounds wait 250 ms, 500 ms, 1 s, 2 s, 4 s and then 5 s each time. A stream that was
    // attached sets the delay back.
    delay = std::min<std::chrono::milliseconds>(delay * 2, 5s);
  }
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
  // One deadline for all candidates together; each attempt below gets only the time still left.
  const auto deadline = Clock::now() + kWhereLimit;
  const auto cancelled = [&] { return (env.ctx != nullptr && env.ctx->cancelled()) || Clock::now() > deadline; };
  const auto attempt = [&](const wireCandidate& c) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // With no reader the subscription ends as soon as a successful head arrives. The timeout is
    // kept at 1 ms or more, so a deadline already passed never turns into zero or a negative
    // value.
    return wireSubscribe(c, *file, false, "", cancelled, env.ctx != nullptr ? env.ctx->fds() : std::vector<int>(),
                         nullptr, nullptr, nullptr, std::max(left, 1ms));
  };
  auto tried = wireTry(wireResolveCandidates(env, *file, port), attempt, env.ctx);
  if (!tried.ok()) {
    // True for an interrupt as well as for the deadline; both count as giving up.
    if (cancelled()) {
      printf_(env.err, fmt::format("pageloom wire: gave up looking for {}\n", *file));
      return kExitRefused;
    }
    return wireReport(env, *file, tried.error());
  }
  // wireTry also returns refusals. Those still print the JSON line, with the status added, and set
  // the exit code.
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
  printf_(env.out, j.take() + "\n");
  return live ? kExitOK : codeForStatus(tried->answer.status);
}

// Keeps the output at one line per frame. Text without line breaks is returned untouched and valid
// JSON is compacted. In anything else carriage returns are dropped and newlines become spaces, so
// "a\r\nb" gives "a b".
std::string wireOneLine(const std::string& raw) {
  if (raw.find_first_of("\r\n") == std::string::npos) return raw;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const simdjson::padded_string padded(raw);
  if (parser.parse(padded).get(root) == simdjson::SUCCESS) return livesync::compactJSON(raw);
  std::string out;
  for (const char c : raw) {
    if (c == '\r') continue;
    out += c == '\n' ? ' ' : c;
  }
  return out;
}

// Prints each frame as it was received, joined to one line if needed. The call into wireStream
// lasts until the user stops it or the first subscription fails.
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
  const int code = wireStream(env, *file, port, handler, [&](const std::string& raw, const wireEnvelope&) {
    printf_(env.out, wireOneLine(raw) + "\n");
  });
  std::fflush(env.out);
  return code;
}

namespace {

// The JSON on standard input, if any: nullopt for none, an error for
// unreadable or invalid input.
util::Result<std::optional<std::string>> wireReadPayload(const wireEnv& env) {
  struct stat st;
  // A character device such as a terminal or /dev/null counts as no payload, so send does not sit
  // waiting for someone to type.
  if (::fstat(env.stdinFd, &st) != 0 || S_ISCHR(st.st_mode)) return std::optional<std::string>();
  std::string text;
  char buf[65536];
  while (text.size() < kMaxPayload) {
    // Waits on the cancel descriptors together with stdin, so an interrupt also ends a wait on a
    // silent pipe.
    std::vector<pollfd> p{{env.stdinFd, POLLIN, 0}};
    if (env.ctx != nullptr) {
      for (const int fd : env.ctx->fds()) p.push_back({fd, POLLIN, 0});
    }
    if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) {
      return util::Error::wrap("cannot read the payload from stdin", util::Error::fromErrno("poll"));
    }
    if (env.ctx != nullptr && env.ctx->cancelled()) {
      return util::Error("interrupted while reading the payload from stdin", util::ErrorKind::Closed);
    }
    // Something other than stdin ended the wait, and reading now could block.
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
  // Input of nothing but white space is treated like no input, not as invalid JSON.
  if (trimmed.empty()) return std::optional<std::string>();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const simdjson::padded_string padded(trimmed);
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
    return util::Error("the payload on stdin is not valid JSON", util::ErrorKind::Invalid);
  }
  return std::optional<std::string>(livesync::compactJSON(trimmed));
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
  // Checked before stdin is read, so a wrong type is reported without waiting for the payload.
  if (!util::startsWith(type, "wire/")) {
    printf_(env.err, "pageloom wire send: --type must start with \"wire/\" (got " + util::quote(type) + ")\n");
    return kExitUsage;
  }
  auto payload = wireReadPayload(env);
  if (!payload.ok()) {
    printf_(env.err, "pageloom wire send: " + payload.error().message() + "\n");
    // An interrupt while reading is a normal end; other failures to read or parse the payload are
    // usage errors.
    return env.ctx != nullptr && env.ctx->cancelled() ? kExitOK : kExitUsage;
  }
  wireEnvelope f;
  f.type = type;
  f.id = id.empty() ? newWireID() : id;
  f.file = *file;
  f.text = text;
  f.payload = *payload;
  // Encoded once, so each candidate is offered the same frame with the same id.
  const std::string frame = encodeClient(f);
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
  // The answer's body goes to env.out for a refusal too, before the status decides the exit code.
  printf_(env.out, std::string(util::trimSpace(tried->answer.body)) + "\n");
  if (tried->answer.status != 200) return codeForStatus(tried->answer.status);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  int64_t delivered = 0;
  const simdjson::padded_string padded(tried->answer.body);
  // A success must carry a whole number under "delivered". Without it there is no telling whether
  // the frame arrived, so it counts as refused.
  if (parser.parse(padded).get(root) != simdjson::SUCCESS || root["delivered"].get_int64().get(delivered) != simdjson::SUCCESS) {
    return kExitRefused;
  }
  // The frame was accepted but reached nobody, which has an exit code of its own so that scripts
  // can tell the difference.
  if (delivered == 0) {
    printf_(env.err, fmt::format("pageloom wire send: no handler is attached to {}\n", *file));
    return kExitNoHandler;
  }
  return kExitOK;
}

// Makes a random version 4 UUID. If no random bytes are available, it falls back to "cli-" and the
// current time in nanoseconds.
std::string newWireID() {
  auto b = util::randomBytes(16);
  if (!b.ok()) {
    return "cli-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  }
  std::string& s = *b;
  // Sets the version and variant bits that a version 4 UUID requires and leaves the others random:
  // 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  s[6] = static_cast<char>((s[6] & 0x0f) | 0x40);
  s[8] = static_cast<char>((s[8] & 0x3f) | 0x80);
  std::string hex;
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", static_cast<unsigned char>(s[i]));
  }
  return hex;
}

}  // namespace pageloom::wire
