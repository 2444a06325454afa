/*
 * Turns command-line flags into a Command, sends it to the running instance as a NUL-terminated
 * message, and turns the outcome into printed text and an exit code. commandFromFlags checks the
 * flags and builds the Command; sendCommand encodes it, sends it and prints the reply.
 * parseCommand reverses encodeCommand and checks names, argument counts and values again, so it
 * does not rely on the sender's checks. Both directions use the kSpecs table, so the names and
 * counts there must match what encodeCommand emits. Quit has its own path because it also waits
 * for the process to exit.
 */
#include "app/commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "config/config.h"
#include "platform/process.h"
#include "util/fs.h"
#include "util/strings.h"

namespace pageloom::app {
namespace {

using util::Error;
using util::ErrorKind;

// One row of the message grammar. minArgs and maxArgs are inclusive and count the fields after the
// name.
struct Spec {
  std::string_view name;
  CommandKind kind;
  size_t minArgs;
  size_t maxArgs;
};

// A command whose argument encodeCommand can leave out needs minArgs 0 here, as history and
// trust-folder have, or parseCommand would refuse the short form.
constexpr Spec kSpecs[] = {
    {"quit", CommandKind::Quit, 0, 0},
    {"status", CommandKind::Status, 1, 1},
    {"open-example", CommandKind::OpenExample, 0, 0},
    {"backups", CommandKind::Backups, 0, 0},
    {"history", CommandKind::History, 0, 1},
    {"trust-folder", CommandKind::TrustFolder, 0, 1},
    {"untrust-folder", CommandKind::UntrustFolder, 1, 1},
    {"start-on-login", CommandKind::StartOnLogin, 1, 1},
};

// A kind with no row in kSpecs gives an empty name, which parseCommand then refuses as unknown, so
// a new kind needs a row.
std::string_view nameOf(CommandKind kind) {
  for (const auto& s : kSpecs) {
    if (s.kind == kind) return s.name;
  }
  return "";
}

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::Invalid); }

void print(int fd, const std::string& text) {
  // Also guards text.back() below, which is undefined on an empty string.
  if (text.empty()) return;
  (void)util::writeAll(fd, text.back() == '\n' ? text : text + "\n");
}

// For status, "not running" is an answer, so it goes to stdout, as JSON if asked for. For other
// commands it is an error on stderr. The exit code is 1 either way.
int notRunning(const Command& c) {
  if (c.kind == CommandKind::Status) {
    print(STDOUT_FILENO, c.json ? "{\"running\":false}" : "Page Loom is not running");
  } else {
    print(STDERR_FILENO, "Page Loom is not running");
  }
  return 1;
}

int failed(const util::Error& err) {
  print(STDERR_FILENO, "pageloom: cannot reach the running Page Loom: " + err.message());
  return 1;
}

int hasQuit() {
  print(STDOUT_FILENO, "Page Loom has quit");
  return 0;
}

int notExited(pid_t pid) {
  print(STDERR_FILENO, fmt::format("Page Loom (process {}) was asked to quit but has not exited after {} seconds", pid,
                                   kQuitPatienceSeconds));
  return 1;
}

// Asks the running Page Loom to quit and waits until it has exited. One that
// holds the lock without a socket is starting or already shutting down: it
// is waited for, and asked once its socket answers.
int quit(platform::SingleInstance& si) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers all the waits below, so retries do not extend the total patience. The
  // steady clock keeps it unaffected by changes to the system time.
  const auto deadline = Clock::now() + std::chrono::seconds(kQuitPatienceSeconds);
  const auto left = [&] {
    // Clamped at zero, so a passed deadline never becomes a negative timeout.
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  const std::string message = encodeCommand({CommandKind::Quit});
  // The last process found holding the lock; 0 means none has been seen yet.
  pid_t seen = 0;
  for (;;) {
    auto answer = si.SendCommand(message);
    if (answer.ok()) {
      if (!answer->reply.ok) {
        print(STDERR_FILENO, answer->reply.text);
        return 1;
      }
      // An accepted request is not yet an exit, so success is reported only once the answering
      // process is gone.
      return platform::waitForExit(answer->primary, left()) ? hasQuit() : notExited(answer->primary);
    }
    // Only NotFound leads to the lock check and a retry; other errors end the attempt at once.
    if (!answer.error().is(ErrorKind::NotFound)) return failed(answer.error());
    const auto holder = si.LockHolder();
    if (!holder) {
      // With no holder now and none seen earlier, nothing was running. If one was seen, it has let
      // go of the lock but may still be finishing, so its exit is awaited.
      if (seen == 0) return notRunning({CommandKind::Quit});
      return platform::waitForExit(seen, left()) ? hasQuit() : notExited(seen);
    }
    seen = *holder;
    // Doubles as the pause between attempts: up to 100 ms, or less when the deadline is nearer. An
    // exit here counts as success even if the request was never delivered.
    if (platform::waitForExit(seen, std::min(left(), std::chrono::milliseconds(100)))) return hasQuit();
    if (left().count() == 0) return notExited(seen);
  }
}

}  // namespace

// Writes the name and then each argument, each followed by a NUL: start-on-login with on set
// becomes "start-on-login\0on\0".
std::string encodeCommand(const Command& c) {
  std::string out(nameOf(c.kind));
  out += '\0';
  const auto arg = [&out](std::string_view a) {
    out += a;
    out += '\0';
  };
  switch (c.kind) {
    case CommandKind::Status:
      arg(c.json ? "json" : "text");
      break;
    case CommandKind::TrustFolder:
      // An empty folder is left out, not sent as an empty field: parseCommand accepts no argument
      // here but refuses an empty one. The same holds for history below.
      if (!c.folder.empty()) arg(c.folder);
      break;
    case CommandKind::History:
      if (!c.file.empty()) arg(c.file);
      break;
    case CommandKind::UntrustFolder:
      arg(c.folder);
      break;
    case CommandKind::StartOnLogin:
      arg(c.on ? "on" : "off");
      break;
    default:
      break;
  }
  return out;
}

util::Result<Command> parseCommand(std::string_view message) {
  if (message.empty()) return invalid("empty command");
  if (message.back() != '\0') return invalid("not NUL-terminated: " + util::quote(message.substr(0, 200)));
  std::vector<std::string_view> fields;
  // The final NUL ends the last field. Left in place, it would make the split yield an extra empty
  // field, and "quit\0" would count as having one argument.
  message.remove_suffix(1);
  for (size_t at = 0;;) {
    const size_t end = message.find('\0', at);
    // The fields are views into message, so they are valid only as long as its buffer; values kept
    // in the Command are copied into strings.
    fields.push_back(message.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  const Spec* spec = nullptr;
  for (const auto& s : kSpecs) {
    if (s.name == fields[0]) spec = &s;
  }
  if (spec == nullptr) return invalid("unknown command " + util::quote(fields[0].substr(0, 200)));
  const size_t args = fields.size() - 1;
  if (args < spec->minArgs || args > spec->maxArgs) {
    // Equal bounds print as one number, others as a range, as in "history takes 0 to 1
    // argument(s), not 2".
    return invalid(fmt::format("{} takes {} argument(s), not {}", spec->name,
                               spec->minArgs == spec->maxArgs ? std::to_string(spec->minArgs)
                                                              : fmt::format("{} to {}", spec->minArgs, spec->maxArgs),
                               args));
  }
  Command c;
  c.kind = spec->kind;
  const std::string_view arg = args > 0 ? fields[1] : std::string_view();
  switch (c.kind) {
    case CommandKind::Status:
      if (arg != "text" && arg != "json") return invalid("status takes text or json, not " + util::quote(arg));
      c.json = arg == "json";
      break;
    case CommandKind::TrustFolder:
    case CommandKind::UntrustFolder:
      // The args > 0 test separates a missing argument, which leaves the folder empty, from an
      // empty one, which is an error.
      if (args > 0 && (arg.empty() || arg[0] != '/')) {
        return invalid(fmt::format("{} needs an absolute folder, not {}", spec->name, util::quote(arg.substr(0, 200))));
      }
      c.folder = std::string(arg);
      break;
    case CommandKind::History:
      if (args > 0 && (arg.empty() || arg[0] != '/')) {
        return invalid("history needs an absolute file, not " + util::quote(arg.substr(0, 200)));
      }
      c.file = std::string(arg);
      break;
    case CommandKind::StartOnLogin:
      if (arg != "on" && arg != "off") return invalid("start-on-login takes on or off, not " + util::quote(arg));
      c.on = arg == "on";
      break;
    default:
      break;
  }
  return c;
}

// Gives the command in its command-line form, such as "--status --json" or "--start-on-login off".
// Paths are added without quoting, so the result is for reading, not for parsing back.
std::string describeCommand(const Command& c) {
  std::string out = "--" + std::string(nameOf(c.kind));
  switch (c.kind) {
    case CommandKind::Status:
      if (c.json) out += " --json";
      break;
    case CommandKind::TrustFolder:
    case CommandKind::UntrustFolder:
      if (!c.folder.empty()) out += " " + c.folder;
      break;
    case CommandKind::History:
      if (!c.file.empty()) out += " " + c.file;
      break;
    case CommandKind::StartOnLogin:
      out += c.on ? " on" : " off";
      break;
    default:
      break;
  }
  return out;
}

// Finds which of stringFlags appear in options, in order and with repeats kept. It takes one or
// two dashes and both "--name=value" and "--name value", and stops at "--".
std::vector<std::string> givenStringFlags(const std::vector<std::string>& options,
                                          const std::vector<std::string>& stringFlags) {
  std::vector<std::string> given;
  for (size_t i = 0; i < options.size(); ++i) {
    std::string_view arg = options[i];
    if (arg == "--") break;
    arg.remove_prefix(arg.size() > 1 && arg[1] == '-' ? 2 : 1);
    const size_t eq = arg.find('=');
    const std::string name(arg.substr(0, eq));
    if (std::find(stringFlags.begin(), stringFlags.end(), name) == stringFlags.end()) continue;
    given.push_back(name);
    // Skipping the value keeps it from being read as a flag: in "--untrust-folder
    // --start-on-login" the second word is the folder.
    if (eq == std::string_view::npos) ++i;  // its value
  }
  return given;
}

// Returns an empty optional when no command flag is set, and an error when the flags conflict or a
// value is unusable.
util::Result<std::optional<Command>> commandFromFlags(const CommandFlags& flags,
                                                      const std::vector<std::string>& rest) {
  const auto given = [&flags](std::string_view name) {
    return std::find(flags.given.begin(), flags.given.end(), name) != flags.given.end();
  };
  std::vector<CommandKind> kinds;
  if (flags.quit) kinds.push_back(CommandKind::Quit);
  if (flags.status) kinds.push_back(CommandKind::Status);
  if (flags.openExample) kinds.push_back(CommandKind::OpenExample);
  if (flags.backups) kinds.push_back(CommandKind::Backups);
  if (flags.history) kinds.push_back(CommandKind::History);
  if (flags.trustFolder) kinds.push_back(CommandKind::TrustFolder);
  // Tested by presence, not by value, so that "--untrust-folder=" still selects the command and
  // gets an error for its empty folder.
  if (given("untrust-folder")) kinds.push_back(CommandKind::UntrustFolder);
  if (given("start-on-login")) kinds.push_back(CommandKind::StartOnLogin);
  if (kinds.size() > 1) {
    return invalid(fmt::format("one command at a time: --{} and --{}", nameOf(kinds[0]), nameOf(kinds[1])));
  }
  // Must come before the empty return below, or --json alone would be silently accepted. The
  // empty() test also guards kinds[0].
  if (flags.json && (kinds.empty() || kinds[0] != CommandKind::Status)) return invalid("--json goes with --status");
  if (kinds.empty()) return std::optional<Command>();

  Command c;
  c.kind = kinds[0];
  // Paths are made absolute before sending because parseCommand refuses a folder that does not
  // start with '/'.
  const auto absolute = [](const std::string& dir, std::string_view flag) -> util::Result<std::string> {
    if (dir.empty()) return invalid(fmt::format("--{} needs a folder", flag));
    auto abs = util::absolutePath(dir);
    if (!abs.ok()) return Error::wrap("cannot resolve " + dir, std::move(abs).error());
    return *abs;
  };
  switch (c.kind) {
    case CommandKind::OpenExample:
      // Returns early to bypass the check after the switch, which refuses leftover arguments.
      return std::optional<Command>(c);  // a FILE may come with it
    case CommandKind::TrustFolder:
      if (rest.size() > 1) return invalid("--trust-folder takes one folder at most, after the options");
      if (!rest.empty()) {
        ASSIGN_OR_RETURN(c.folder, absolute(rest[0], "trust-folder"));
      }
      return std::optional<Command>(c);
    case CommandKind::History:
      if (rest.size() > 1) return invalid("--history takes one file at most, after the options");
      if (!rest.empty()) {
        auto abs = util::absolutePath(rest[0]);
        if (!abs.ok()) return Error::wrap("cannot resolve " + rest[0], std::move(abs).error());
        c.file = *abs;
      }
      return std::optional<Command>(c);
    case CommandKind::UntrustFolder: {
      ASSIGN_OR_RETURN(c.folder, absolute(flags.untrustFolder, "untrust-folder"));
      break;
    }
    case CommandKind::StartOnLogin:
      if (flags.startOnLogin != "on" && flags.startOnLogin != "off") {
        return invalid("--start-on-login takes on or off, not " + util::quote(flags.startOnLogin));
      }
      c.on = flags.startOnLogin == "on";
      break;
    case CommandKind::Status:
      c.json = flags.json;
      break;
    default:
      break;
  }
  // Reached only by the commands that break out of the switch; those that accept leftover
  // arguments have already returned.
  if (!rest.empty()) {
    return invalid(fmt::format("--{} takes no further arguments: {}", nameOf(c.kind), util::quote(rest[0])));
  }
  return std::optional<Command>(c);
}

// Returns 0 only if the running instance accepted the command. A refusal prints the reply on
// stderr and returns 1, as do the failures to reach it.
int sendCommand(platform::SingleInstance& si, const Command& c) {
  if (c.kind == CommandKind::Quit) return quit(si);
  auto answer = si.SendCommand(encodeCommand(c));
  if (!answer.ok()) return answer.error().is(ErrorKind::NotFound) ? notRunning(c) : failed(answer.error());
  print(answer->reply.ok ? STDOUT_FILENO : STDERR_FILENO, answer->reply.text);
  return answer->reply.ok ? 0 : 1;
}

int runClientCommand(const Command& c) {
  auto dir = config::Dir();
  if (!dir.ok()) return failed(dir.error());
  auto si = platform::NewSingleInstance(*dir);
  return sendCommand(*si, c);
}

}  // namespace pageloom::app
