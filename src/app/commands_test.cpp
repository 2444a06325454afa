/*
 * Table-driven checks of the command code that need no running Page Loom. Commands go through
 * encodeCommand, parseCommand and describeCommand and must come back unchanged; malformed messages
 * must be refused by parseCommand with an exact reason. Options and the arguments after them go
 * through commandFromFlags, which relies on the `given` list that the last test checks through
 * givenStringFlags. Error texts are compared word for word, so rewording a message means changing
 * its row here.
 */
#include "app/commands.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::string_literals;

namespace pageloom::app {
namespace {

using ::testing::HasSubstr;

// Compares every field, so a round trip also fails when parseCommand fills in a field that the
// command's kind does not use.
bool operator==(const Command& a, const Command& b) {
  return a.kind == b.kind && a.folder == b.folder && a.on == b.on && a.json == b.json && a.file == b.file;
}

TEST(Commands, EncodedCommandsParseBack) {
  struct Case {
    const char* name;
    Command command;
    std::string message;
    const char* described;
  };
  // The `s` suffix matters: "quit\0"s is five bytes with its NUL, while a plain literal turned
  // into a std::string would end before the NUL and hold four. Status carries an argument in both
  // of its forms, text or json, whereas the picker and the file chooser are told by having no
  // argument at all.
  const Case cases[] = {
      {"quit", {CommandKind::Quit}, "quit\0"s, "--quit"},
      {"status", {CommandKind::Status}, "status\0text\0"s, "--status"},
      {"status json", {CommandKind::Status, "", false, true}, "status\0json\0"s, "--status --json"},
      {"example", {CommandKind::OpenExample}, "open-example\0"s, "--open-example"},
      {"backups", {CommandKind::Backups}, "backups\0"s, "--backups"},
      {"history chooser", {CommandKind::History}, "history\0"s, "--history"},
      {"history", {CommandKind::History, "", false, false, "/home/u/notes/wiki.html"}, "history\0/home/u/notes/wiki.html\0"s,
       "--history /home/u/notes/wiki.html"},
      {"picker", {CommandKind::TrustFolder}, "trust-folder\0"s, "--trust-folder"},
      {"trust", {CommandKind::TrustFolder, "/home/u/my proj\nx"}, "trust-folder\0/home/u/my proj\nx\0"s,
       "--trust-folder /home/u/my proj\nx"},
      {"untrust", {CommandKind::UntrustFolder, "/home/u/p"}, "untrust-folder\0/home/u/p\0"s,
       "--untrust-folder /home/u/p"},
      {"login on", {CommandKind::StartOnLogin, "", true}, "start-on-login\0on\0"s, "--start-on-login on"},
      {"login off", {CommandKind::StartOnLogin, "", false}, "start-on-login\0off\0"s, "--start-on-login off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeCommand(c.command), c.message);
    auto parsed = parseCommand(c.message);
    // Stops here on a refusal, because the lines below read the parsed value.
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_TRUE(*parsed == c.command);
    EXPECT_EQ(describeCommand(*parsed), c.described);
  }
}

TEST(Commands, MalformedMessagesAreRefusedWithAOneLineReason) {
  struct Case {
    const char* name;
    std::string message;
    const char* reason;
  };
  // "\0"s is not an empty message but one empty name, so it is an unknown command. Likewise
  // "untrust-folder\0\0"s has one argument, which is empty: it passes the count of arguments and
  // fails on the absolute path.
  const Case cases[] = {
      {"empty", "", "empty command"},
      {"no terminator", "quit", "not NUL-terminated: \"quit\""},
      {"a path", "/home/u/a.html", "not NUL-terminated: \"/home/u/a.html\""},
      {"unknown", "frobnicate\0"s, "unknown command \"frobnicate\""},
      {"forged log line", "x\n2026-01-01T00:00:00.000Z Trusted folder added: /\0"s,
       "unknown command \"x\\n2026-01-01T00:00:00.000Z Trusted folder added: /\""},
      {"empty name", "\0"s, "unknown command \"\""},
      {"argument too many", "quit\0now\0"s, "quit takes 0 argument(s), not 1"},
      {"argument missing", "untrust-folder\0"s, "untrust-folder takes 1 argument(s), not 0"},
      {"two folders", "trust-folder\0/a\0/b\0"s, "trust-folder takes 0 to 1 argument(s), not 2"},
      {"relative folder", "trust-folder\0proj\0"s, "trust-folder needs an absolute folder, not \"proj\""},
      {"relative file", "history\0wiki.html\0"s, "history needs an absolute file, not \"wiki.html\""},
      {"empty folder", "untrust-folder\0\0"s, "untrust-folder needs an absolute folder, not \"\""},
      {"login maybe", "start-on-login\0maybe\0"s, "start-on-login takes on or off, not \"maybe\""},
      {"status xml", "status\0xml\0"s, "status takes text or json, not \"xml\""},
      {"case", "QUIT\0"s, "unknown command \"QUIT\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseCommand(c.message);
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.error().is(util::ErrorKind::Invalid));
    EXPECT_EQ(parsed.error().message(), c.reason);
    // The reason goes into the log, so a line feed sent in a message has to come back as a
    // backslash and an n, as the forged log line row expects.
    EXPECT_EQ(parsed.error().message().find('\n'), std::string::npos);
  }
}

TEST(Commands, FromTheCommandLine) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Relative folders and files are made absolute against the working directory, so the expected
  // paths are built from the one this test happens to run in.
  const std::string here = cwd;
  struct Case {
    const char* name;
    CommandFlags flags;
    std::vector<std::string> rest;
    std::optional<Command> want;
    const char* error;  // nullptr: no error
  };
  // Starts from default flags and sets only what a row names, so a field added to CommandFlags
  // leaves the rows as they are.
  const auto with = [](auto set) {
    CommandFlags f;
    set(f);
    return f;
  };
  // A file without a command flag gives nullopt and no error: it is left for the ordinary start to
  // open. --open-example also accepts a file after it, though the command has no field to carry
  // it, while --quit refuses one.
  const Case cases[] = {
      {"nothing", {}, {"a.html"}, std::nullopt, nullptr},
      {"quit", with([](CommandFlags& f) { f.quit = true; }), {}, Command{CommandKind::Quit}, nullptr},
      {"status json", with([](CommandFlags& f) { f.status = f.json = true; }), {},
       Command{CommandKind::Status, "", false, true}, nullptr},
      {"example with a file", with([](CommandFlags& f) { f.openExample = true; }), {"a.html"},
       Command{CommandKind::OpenExample}, nullptr},
      {"picker", with([](CommandFlags& f) { f.trustFolder = true; }), {}, Command{CommandKind::TrustFolder},
       nullptr},
      {"history relative", with([](CommandFlags& f) { f.history = true; }), {"notes/wiki.html"},
       Command{CommandKind::History, "", false, false, here + "/notes/wiki.html"}, nullptr},
      {"trust relative", with([](CommandFlags& f) { f.trustFolder = true; }), {"proj/../notes"},
       Command{CommandKind::TrustFolder, here + "/notes"}, nullptr},
      {"untrust", with([](CommandFlags& f) {
         f.untrustFolder = "/home/u/p/";
         // The flag's name has to be in `given` as well as its value in the field. The row
         // "untrust empty" sets the name alone, which is how --untrust-folder "" is told from a
         // command line without the flag.
         f.given = {"untrust-folder"};
       }),
       {}, Command{CommandKind::UntrustFolder, "/home/u/p"}, nullptr},
      {"login", with([](CommandFlags& f) {
         f.startOnLogin = "off";
         f.given = {"start-on-login"};
       }),
       {}, Command{CommandKind::StartOnLogin, "", false}, nullptr},
      {"two commands", with([](CommandFlags& f) { f.quit = f.backups = true; }), {}, std::nullopt,
       "one command at a time: --quit and --backups"},
      {"json alone", with([](CommandFlags& f) { f.json = true; }), {}, std::nullopt, "--json goes with --status"},
      {"json with quit", with([](CommandFlags& f) { f.json = f.quit = true; }), {}, std::nullopt,
       "--json goes with --status"},
      {"two folders", with([](CommandFlags& f) { f.trustFolder = true; }), {"a", "b"}, std::nullopt,
       "--trust-folder takes one folder at most, after the options"},
      {"empty folder", with([](CommandFlags& f) { f.trustFolder = true; }), {""}, std::nullopt,
       "--trust-folder needs a folder"},
      {"untrust empty", with([](CommandFlags& f) { f.given = {"untrust-folder"}; }), {}, std::nullopt,
       "--untrust-folder needs a folder"},
      {"login yes", with([](CommandFlags& f) {
         f.startOnLogin = "yes";
         f.given = {"start-on-login"};
       }),
       {}, std::nullopt, "--start-on-login takes on or off, not \"yes\""},
      {"quit with a file", with([](CommandFlags& f) { f.quit = true; }), {"a.html"}, std::nullopt,
       "--quit takes no further arguments: \"a.html\""},
      {"untrust with more", with([](CommandFlags& f) {
         f.untrustFolder = "/p";
         f.given = {"untrust-folder"};
       }),
       {"/q"}, std::nullopt, "--untrust-folder takes no further arguments: \"/q\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = commandFromFlags(c.flags, c.rest);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().is(util::ErrorKind::Invalid));
      EXPECT_EQ(got.error().message(), c.error);
      // A refused row has no command to compare.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Compared before the value is read: nullopt is a good result of its own, meaning that the
    // options hold no command.
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      // The first star opens the Result, the second the optional inside it.
      EXPECT_TRUE(**got == *c.want) << describeCommand(**got);
    }
  }
}

TEST(Commands, GivenStringFlagsAreFoundAsTheParserReadsThem) {
  const std::vector<std::string> strings{"start-on-login", "untrust-folder"};
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> want;
  };
  // A string flag takes the next argument as its value whatever it looks like, so --start-on-login
  // --untrust-folder gives one name and not two. After a bare -- nothing counts as a flag.
  const Case cases[] = {
      {"none", {"--quit", "-no-tray"}, {}},
      {"empty value", {"--untrust-folder", ""}, {"untrust-folder"}},
      {"equals, one dash", {"-start-on-login="}, {"start-on-login"}},
      {"a value that looks like a flag", {"--start-on-login", "--untrust-folder"}, {"start-on-login"}},
      {"after --", {"--", "--untrust-folder"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(givenStringFlags(c.options, strings), c.want);
  }
}

}  // namespace
}  // namespace pageloom::app
