// Commands to the running Page Loom: the menu's actions from the command
// line (`pageloom --quit`, `--status`, `--open-example`, `--backups`,
// `--history`, `--trust-folder`, `--untrust-folder`, `--start-on-login`), the form they
// travel in over the single-instance socket, and the command line's side:
// reading them from the options, sending them, printing the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/single_instance.h"
#include "util/error.h"

namespace pageloom::app {

enum class CommandKind { Quit, Status, OpenExample, Backups, History, TrustFolder, UntrustFolder, StartOnLogin };

struct Command {
  CommandKind kind = CommandKind::Status;
  // TrustFolder: an absolute path, or empty for the folder picker.
  // UntrustFolder: an absolute path.
  std::string folder{};
  bool on = false;    // StartOnLogin
  bool json = false;  // Status: one JSON object instead of lines
  // History: an absolute path, or empty for the file chooser.
  std::string file{};
};

// The message: the command's name and each of its arguments, every one
// followed by a NUL byte (a path may hold any other byte). "quit\0",
// "status\0json\0", "trust-folder\0", "trust-folder\0/home/u/proj\0",
// "start-on-login\0on\0".
std::string encodeCommand(const Command& c);
// The command a message names, or an error of kind Invalid saying why
// (outside bytes quoted, so the text is one safe line for the log).
util::Result<Command> parseCommand(std::string_view message);
// The command as the command line spells it, for the log:
// "--trust-folder /home/u/proj".
std::string describeCommand(const Command& c);

// The options of the command line that make up a command. Flags that were
// given but are false or empty are told apart from absent ones by `given`.
struct CommandFlags {
  bool quit = false;
  bool status = false;
  bool json = false;
  bool openExample = false;
  bool backups = false;
  bool history = false;
  bool trustFolder = false;
  std::string untrustFolder;
  std::string startOnLogin;
  std::vector<std::string> given;  // names of the string flags that were given
};

// The command of the options and the arguments after them (`rest`), or
// nullopt for none; an error (kind Invalid, a usage error) when they do not
// make one: two commands at once, --json without --status, --start-on-login
// other than on or off, a folder missing or in excess, arguments after a
// command that takes none. Folders are made absolute against the working
// directory.
util::Result<std::optional<Command>> commandFromFlags(const CommandFlags& flags,
                                                      const std::vector<std::string>& rest);

// The names of the string flags among `options`, the arguments before the
// ones the flag parser left (`-name VALUE` and `-name=VALUE`, one dash or
// two), for a parser that cannot tell an empty value from none.
std::vector<std::string> givenStringFlags(const std::vector<std::string>& options,
                                          const std::vector<std::string>& stringFlags);

// Seconds `--quit` waits for the running Page Loom to exit.
inline constexpr int kQuitPatienceSeconds = 30;

// The command line's side of a command to a running Page Loom (`si` is not
// the primary): sends it and prints the answer, to standard output, or to
// standard error when it failed. Quit returns once the primary has exited.
// Returns the exit status: 0 when it was carried out, else 1.
int sendCommand(platform::SingleInstance& si, const Command& c);

// --quit and --status, which never start Page Loom: reaches the running one
// through the configuration directory's socket and creates nothing there.
int runClientCommand(const Command& c);

}  // namespace pageloom::app
