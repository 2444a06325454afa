/*
 * Supplies what the wire commands share: flushed output, a cancellable sleep, and the reading of
 * flags and the file argument. A command passes its arguments through wireParse and hands the
 * positional ones to wireFileArg, which resolves the single path with wireTargetPath. Both report
 * a problem themselves on `env.err` and return nullopt, so the caller just exits with its usage
 * code.
 */
#include "wirecli/env.h"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fs.h"

namespace pageloom::wirecli {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The exit codes are written out as numbers here, so they have to be kept in step with the kExit
// constants in env.h.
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

void writeText(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

bool Cancel::sleepFor(std::chrono::milliseconds d) const {
  // A fixed end time keeps an early wake-up from lengthening the sleep.
  const auto until = Clock::now() + d;
  for (;;) {
    if (cancelled()) return true;
    // The cast rounds down: with 0.4 ms left it gives 0 and the sleep ends, rather than polling
    // with a zero timeout until the time is up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    std::vector<pollfd> p;
    // The result of poll is not needed. After a signal, a timeout or a cancellation the loop
    // starts over and checks both conditions itself.
    for (const int fd : fds()) p.push_back({fd, POLLIN, 0});
    ::poll(p.data(), p.size(), static_cast<int>(left.count()));
  }
}

std::vector<int> Cancel::fds() const {
  // Includes the descriptors of all ancestors, so cancelling a parent wakes a waiting child
  // without the parent keeping a list of its children.
  std::vector<int> out{event_.fd()};
  if (parent_ != nullptr) {
    for (const int fd : parent_->fds()) out.push_back(fd);
  }
  return out;
}

// Parses flags that may stand before and after the positional arguments.
// nullopt after a flag error (already reported).
std::optional<std::vector<std::string>> wireParse(const wireEnv& env, util::FlagSet& flags,
                                                  std::vector<std::string> args) {
  std::vector<std::string> positional;
  for (;;) {
    switch (flags.parse(args)) {
      case util::FlagSet::Outcome::Help:
        writeText(env.err, kWireUsage);
        return std::nullopt;
      case util::FlagSet::Outcome::Error:
        writeText(env.err, flags.message() + "\n" + kWireUsage);
        return std::nullopt;
      case util::FlagSet::Outcome::Ok:
        break;
    }
    // Parsing stops at the first positional argument, which is taken off before the rest is parsed
    // again. For "a.html --port 5" the first round yields a.html, the second reads the port and
    // finds nothing left. Each round removes an argument, so the loop ends.
    args = flags.args();
    if (args.empty()) return positional;
    positional.push_back(args.front());
    args.erase(args.begin());
  }
}

// The one file argument, resolved; nullopt after reporting why not.
std::optional<std::string> wireFileArg(const wireEnv& env, const std::vector<std::string>& positional) {
  if (positional.size() != 1) {
    writeText(env.err, kWireUsage);
    return std::nullopt;
  }
  auto path = wireTargetPath(positional[0]);
  if (!path.ok()) {
    writeText(env.err, fmt::format("pageloom wire: cannot resolve {}: {}\n", positional[0], path.error().message()));
    return std::nullopt;
  }
  return *path;
}


util::Result<std::string> wireTargetPath(const std::string& arg) {
  std::string abs = arg;
  // An empty argument counts as relative too.
  if (abs.empty() || abs[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return util::Error::fromErrno("getwd");
    abs = util::joinPath(buf, arg);
  }
  abs = util::cleanPath(abs);
  if (auto resolved = util::resolveSymlinks(abs); resolved.ok()) return util::cleanPath(*resolved);
  // The file itself may not exist, but its folder might: if /home/u/link points to /data, then
  // /home/u/link/new.html becomes /data/new.html. If the folder can't be resolved either, the
  // cleaned path is returned and not an error.
  if (auto dir = util::resolveSymlinks(util::dirName(abs)); dir.ok()) {
    return util::joinPath(util::cleanPath(*dir), util::baseName(abs));
  }
  return abs;
}

}  // namespace pageloom::wirecli
