/*
 * Pins down the exact output and the edge cases of the small helpers: errors, JSON, quoting,
 * times, hashing, paths, flags, letter case, leftover files and side tasks. Many tests walk a
 * table of cases and name the current row with SCOPED_TRACE, so a failure tells which one broke.
 * The JSON scanner is tested against what appendJsonString writes, so a change to the writer's
 * escapes must be matched in the scanner. Tests that touch the disk work in a temporary folder of
 * their own.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "util/base64.h"
#include "util/error.h"
#include "util/flags.h"
#include "util/fs.h"
#include "util/json_scan.h"
#include "util/json_writer.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/side_task.h"
#include "util/strays.h"
#include "util/strings.h"
#include "util/testing.h"
#include "util/time_format.h"

namespace pageloom::util {
namespace {

TEST(Error, WrapKeepsCauseKindAndErrno) {
  // The new text goes in front, while kind and errno come from the cause, so callers can still
  // test for NotFound after the error has been wrapped.
  Error e = Error::wrap("create temp file", Error::fromErrno("open /x/y", ENOENT));
  EXPECT_EQ(e.message(), "create temp file: open /x/y: no such file or directory");
  EXPECT_TRUE(e.is(ErrorKind::NotFound));
  EXPECT_FALSE(e.is(ErrorKind::Exists));
  EXPECT_EQ(e.sysErrno(), ENOENT);
  Error outer = Error::withCause("path \"a\" is outside home directory", Error("x", ErrorKind::OutsideHome));
  EXPECT_EQ(outer.kind(), ErrorKind::OutsideHome);
}

Result<int> half(int n) {
  if (n % 2 != 0) return Error("odd", ErrorKind::Invalid);
  return n / 2;
}

// The first use of the macro declares h and the second assigns to it, so the macro must accept
// both forms, and twice in one scope.
Result<int> quarter(int n) {
  ASSIGN_OR_RETURN(int h, half(n));
  ASSIGN_OR_RETURN(h, half(h));
  return h;
}

// 8 goes to 4 and then 2. 6 goes to 3, so the error comes from the second call and must still
// reach the caller with its kind.
TEST(Error, MacrosPropagate) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Invalid));
}

// Members come out in the order they were written, keys are escaped like values, and an empty
// array stays on one line even when indenting.
TEST(JsonWriter, IndentedObjectInGivenOrder) {
  JsonWriter w(JsonWriter::Options{.indent = true, .escapeHTML = true});
  w.beginObject();
  w.key("startOnLogin").boolean(false);
  w.key("sitePorts").beginObject().key("/home/a <b>").number(41234).endObject();
  w.key("empty").beginArray().endArray();
  w.key("list").beginArray();
  w.beginObject().key("path").string("/p").key("identity").string("1:2").endObject();
  w.endArray();
  w.endObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"startOnLogin\": false,\n"
            "  \"sitePorts\": {\n"
            "    \"/home/a \\u003cb\\u003e\": 41234\n"
            "  },\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"path\": \"/p\",\n"
            "      \"identity\": \"1:2\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"html escaped", "a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"html raw", "a<b>&c", false, R"("a<b>&c")"},
      {"controls", std::string("q\"\\\n\r\t\x01\x7f", 8), true, "\"q\\\"\\\\\\n\\r\\t\\u0001\x7f\""},
      {"line separators", "x\u2028y\u2029", false, R"("x\u2028y\u2029")"},
      {"invalid utf8", "a\xff\xc3(b", true, R"("a\ufffd\ufffd(b")"},
      {"multibyte kept", "Grüße 日本 😀", true, "\"Grüße 日本 😀\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJsonString(out, c.in, c.html);
    EXPECT_EQ(out, c.want);
  }
  // Escapes that take six times the room of their byte, at length, after
  // text already there: the output grows as it goes.
  std::string in, want = "{\"";
  // Each of the three kinds comes up 1000 times, so 9000 bytes of input become 28000 between the
  // quotes. A buffer sized from the input alone would be too small.
  for (int i = 0; i < 3000; ++i) {
    in += i % 3 == 0 ? "<\xff" : i % 3 == 1 ? "\u2028\n" : "é&";
    want += i % 3 == 0 ? "\\u003c\\ufffd" : i % 3 == 1 ? "\\u2028\\n" : "é\\u0026";
  }
  want += "\"";
  // The text starts with a brace to show that the function appends and does not overwrite.
  std::string out = "{";
  appendJsonString(out, in, true);
  EXPECT_EQ(out, want);
}

TEST(JsonScan, StringsWrittenAsThisSystemWritesThemAreFound) {
  // Every value, written by appendJsonString, is found whole and in that
  // form, with what follows it left alone; the escapes sit at every place
  // around the 64-byte steps of the scan, runs of backslashes across them.
  std::vector<std::string> values = {"", "plain", "q\"\\\n\r\t\b\f", std::string("nul\0\x01\x1f", 6),
                                     "x\u2028y\u2029", "Grüße 日本 😀 “quoted” – x"};
  // Positions 0 to 139 put each piece before, across and after the 64 and 128 byte marks. Three
  // backslashes are written as six, so a run can be split by a step at an even or an odd place.
  for (size_t at = 0; at < 140; ++at) {
    for (const char* piece : {"\"", "\\", "\\\\\\", "\\\\\"", "\n\x01", "\u2028"}) {
      values.push_back(std::string(at, 'a') + piece + "z");
    }
  }
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    std::string literal;
    appendJsonString(literal, v, /*escapeHTML=*/false);
    // The scan starts at index 1, after the comma. The string that follows has an escaped quote,
    // so a scan that misses the closing quote ends at a wrong place and does not pass by luck.
    const std::string json = "," + literal + ",\"next\":\"x\\\"\"}";
    const auto s = scanJsonString(json, 1);
    ASSERT_TRUE(s.has_value());
    // `end` is the index just past the closing quote, counted from the start of the whole text:
    // "plain" takes 7 bytes with its quotes and ends at 8.
    EXPECT_EQ(s->end, 1 + literal.size());
    EXPECT_TRUE(s->canonical);
    // valueSize counts the bytes after unescaping: the value with two line separators has 8,
    // though its literal takes 16.
    EXPECT_EQ(s->valueSize, v.size());
  }
}

TEST(JsonScan, OtherFormsAreFoundButNotPassedOn) {
  struct Case {
    const char* name;
    std::string literal;  // valid JSON, not as appendJsonString writes it
  };
  // Each of these has a different spelling when appendJsonString writes it: the slash stays bare,
  // the line feed is \n, the hex digits are lower case. Their end must still be found.
  const Case cases[] = {
      {"escaped slash", R"("a\/b")"},
      {"escape with a short form", R"("a\u000ab")"},
      {"escaped letter", R"("\u0041")"},
      {"upper-case digits", R"("\u001F")"},
      {"escaped non-ASCII", R"("caf\u00e9")"},
      {"surrogate pair", R"("\ud83d\ude00")"},
      {"raw line separator", "\"a\u2028b\""},
      {"escape after a long run", "\"" + std::string(100, 'x') + "\\/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = scanJsonString(c.literal + "}", 0);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->end, c.literal.size());
    EXPECT_FALSE(s->canonical);
  }
  // Not valid JSON strings at all: control characters, invalid UTF-8.
  for (const std::string& bad : {std::string("\"a\nb\""), std::string("\"a\x01\""), std::string("\"a\xff\"")}) {
    // A result means only that a closing quote was found, not that the string is valid JSON.
    // Callers have to look at `canonical` as well.
    const auto s = scanJsonString(bad, 0);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->canonical);
  }
  // These have no closing quote, or no opening one. In the second the last quote is escaped and so
  // belongs to the string.
  for (const std::string& open : {std::string("\"abc"), std::string("\"ab\\\""), std::string(R"("\u12)"), std::string("x")}) {
    EXPECT_FALSE(scanJsonString(open, 0).has_value()) << open;
  }
  // A backslash as the text's last byte: nothing after it is read.
  const std::vector<char> endsInBackslash = {'"', 'a', '\\'};
  // The bytes sit in a vector because a std::string has a zero after its last byte, which would
  // hide a read one past the end.
  EXPECT_FALSE(scanJsonString(std::string_view(endsInBackslash.data(), endsInBackslash.size()), 0).has_value());
}

TEST(JsonScan, MemberValuesInOrder) {
  // Values come back as their raw text: white space inside them is kept, white space around them
  // is not, and numbers are not rewritten. The "]}" within a string must not close the array or
  // the object.
  const auto values = jsonMemberValues(R"( { "a" : [1, {"b": "]}"}] , "html":"x\"y", "n":-1.5e3,"t" : true , "o":{} } )");
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 5u);
  const char* want[] = {R"([1, {"b": "]}"}])", R"("x\"y")", "-1.5e3", "true", "{}"};
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ((*values)[k].text, want[k]);
  ASSERT_TRUE((*values)[1].string.has_value());
  // This end counts from the start of the value's own text, not of the object: "x\"y" is six bytes
  // with its quotes and backslash.
  EXPECT_EQ((*values)[1].string->end, 6u);
  EXPECT_FALSE((*values)[0].string.has_value());
  EXPECT_TRUE(jsonMemberValues("{}")->empty());
  // An empty object gives an empty list, but anything that is not a complete object gives no list
  // at all: another type, a missing brace, a missing colon, an open string.
  for (const char* notObject : {"[1]", "null", R"({"a":1)", R"({"a" 1})", R"({"a":"x)"}) {
    EXPECT_FALSE(jsonMemberValues(notObject).has_value()) << notObject;
  }
}

TEST(JsonWriter, CompactAndNumbers) {
  JsonWriter w;
  w.beginObject().key("ok").boolean(true).key("n").number(-3).key("f").number(1.5);
  // Exponents have no leading zero, where printf would write 1e-07, and a positive one keeps its
  // plus sign.
  w.key("tiny").number(1e-7).key("big").number(1e21).key("null").null().endObject();
  EXPECT_EQ(w.str(), R"({"ok":true,"n":-3,"f":1.5,"tiny":1e-7,"big":1e+21,"null":null})");
}

TEST(JsonWriter, CompactJSON) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // In the escaped-quotes row the first quote after a backslash stays inside the string, but the
  // one after two backslashes closes it. White space may be dropped only from there on.
  constexpr Case kCases[] = {
      {"already compact", R"({"a":[1,2]})", R"({"a":[1,2]})"},
      {"white space between tokens", " {\t\"a\" :\r\n [ 1 , true ] } ", R"({"a":[1,true]})"},
      {"strings keep theirs", R"({"a b" : " x\ty "})", R"({"a b":" x\ty "})"},
      {"escaped quotes stay inside", R"([ "say \" , \\" , 1 ])", R"(["say \" , \\",1])"},
      {"scalar", " 12 ", "12"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compactJSON(c.in), c.want);
  }
}

TEST(Quote, GoStyle) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quotes and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"control", std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"unicode kept", "Grüße/日本", "\"Grüße/日本\""},
      {"invalid byte", "a\xffz", "\"a\\xffz\""},
      {"invisible", "a\u200bb\u2028", "\"a\\u200bb\\u2028\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.want);
  }
  EXPECT_EQ(quoteRune(0xA0), "'\\u00a0'");  // Go prints no space but U+0020 as it is
  EXPECT_EQ(quoteRune(0x0B), "'\\v'");
  // Runes are set in single quotes, so here it is the single quote that needs the backslash.
  EXPECT_EQ(quoteRune('\''), "'\\''");
}

TEST(TimeFormat, LogTimestampAndRFC3339) {
  using namespace std::chrono;
  const SysTime t = SysTime(seconds(1715954602) + milliseconds(123));  // 2024-05-17T14:03:22.123Z
  EXPECT_EQ(formatLogTimestamp(t), "2024-05-17T14:03:22.123Z");
  // The log form keeps its three digits even when they are zero, so that all lines have the same
  // width. The trimmed forms below drop them together with the point.
  EXPECT_EQ(formatLogTimestamp(SysTime(seconds(0))), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(formatRFC3339(t, 2 * 3600, Fraction::TrimmedMilli), "2024-05-17T16:03:22.123+02:00");
  // The same instant as above: 14:03 UTC less five and a half hours is 08:33, and the half hour
  // must carry the sign of the whole offset.
  EXPECT_EQ(formatRFC3339(t, -(5 * 3600 + 1800), Fraction::None), "2024-05-17T08:33:22-05:30");
  EXPECT_EQ(formatRFC3339(SysTime(seconds(1715954602) + milliseconds(100)), 0, Fraction::TrimmedMilli),
            "2024-05-17T14:03:22.1Z");
  EXPECT_EQ(formatRFC3339(SysTime(seconds(1715954602)), 0, Fraction::TrimmedNano), "2024-05-17T14:03:22Z");
}

TEST(Crypto, Sha256AndBase64) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These three bytes split into the six-bit values 62, 63, 62, 63, the two for which the URL
  // alphabet differs from the usual one with "+" and "/".
  EXPECT_EQ(base64URLEncode("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(base64URLEncode("ab"), "YWI");
  auto bytes = randomBytes(32);
  ASSERT_TRUE(bytes.ok());
  const std::string token = base64URLEncode(*bytes);
  // 32 bytes are 256 bits, and at six bits a character that takes 43 characters without padding.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(base64URLDecode(token), *bytes);
  // The decoder takes only the form the encoder writes. "YWI" is "ab"; "YWJ" differs from it only
  // in bits that belong to no byte, so accepting it would give one value two spellings.
  EXPECT_EQ(base64URLDecode("YWI="), std::nullopt);
  EXPECT_EQ(base64URLDecode("YWJ"), std::nullopt);  // non-zero trailing bits
}

TEST(Paths, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A ".." above the root is dropped, since nothing lies there, but a relative path must keep it:
  // "a/b/../../.." climbs one folder higher than it started.
  const Case cases[] = {{"", "."},          {"/", "/"},         {"a//b/./c/", "a/b/c"},
                        {"/a/../../b", "/b"}, {"../a/..", ".."},  {"a/b/../../..", ".."},
                        {"/x/y/..", "/x"},    {"/a/b.c", "/a/b.c"}, {"a/.b/..c", "a/.b/..c"},
                        {".", "."},           {"a/.", "a"},         {"//a", "/a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
    // A path is clean exactly when cleaning leaves it as it is.
    EXPECT_EQ(isCleanPath(c.in), c.in == std::string(c.want));
  }
  // Joining also cleans, so the second part can lead out of the first. Code that must stay within
  // a folder has to check the result.
  EXPECT_EQ(joinPath("/home/u", "../v"), "/home/v");
  EXPECT_EQ(joinPath("/home/u", ""), "/home/u");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(baseName("/a/b/"), "b");
}

TEST(Flags, GoStyleParsing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    FlagSet::Outcome want;
    bool noTray;
    std::vector<std::string> rest;
    const char* message;
  };
  using O = FlagSet::Outcome;
  // A boolean flag takes a value only after "=", so in "-no-tray f.html" the second word is a
  // file. Parsing ends at the first word that is not a flag, and later flags are passed on as
  // plain arguments. The message for an unknown flag shows one dash even when two were typed.
  const Case cases[] = {
      {"none", {}, O::Ok, false, {}, ""},
      {"one dash", {"-no-tray", "f.html"}, O::Ok, true, {"f.html"}, ""},
      {"two dashes", {"--no-tray", "f.html", "g"}, O::Ok, true, {"f.html", "g"}, ""},
      {"explicit false", {"--no-tray=false"}, O::Ok, false, {}, ""},
      {"stops at file", {"f.html", "--no-tray"}, O::Ok, false, {"f.html", "--no-tray"}, ""},
      {"double dash ends", {"--", "-x"}, O::Ok, false, {"-x"}, ""},
      {"unknown", {"--bogus"}, O::Error, false, {}, "flag provided but not defined: -bogus"},
      {"bad bool", {"-no-tray=maybe"}, O::Error, false, {},
       "invalid boolean value \"maybe\" for -no-tray: parse error"},
      {"help", {"-h"}, O::Help, false, {}, ""},
      {"bad syntax", {"---x"}, O::Error, false, {}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool noTray = false;
    FlagSet fs("pageloom");
    fs.boolFlag("no-tray", &noTray, "Run without system tray (signal-based shutdown)");
    EXPECT_EQ(fs.parse(c.args), c.want);
    EXPECT_EQ(fs.message(), c.message);
    // The flag and the remaining arguments are compared only after a successful parse. For help
    // and errors the test asks for nothing but the outcome and the message.
    if (c.want == O::Ok) {
      EXPECT_EQ(noTray, c.noTray);
      EXPECT_EQ(fs.args(), c.rest);
    }
  }
  bool b = false;
  FlagSet fs("pageloom");
  fs.boolFlag("no-tray", &b, "Run without system tray (signal-based shutdown)");
  EXPECT_EQ(fs.usage(), "Usage of pageloom:\n  -no-tray\n    \tRun without system tray (signal-based shutdown)\n");
}

}  // namespace
}  // namespace pageloom::util

namespace pageloom::util {
namespace {

TEST(Strings, UnicodeLowerAndFold) {
  // Letters are mapped one at a time without regard to their place, so the last sigma becomes σ
  // and not the word-final ς.
  EXPECT_EQ(toLower("ÄBC/Straße/ΣΑΣ"), "äbc/straße/σασ");
  EXPECT_TRUE(equalFold("/Users/ÅSA/Notes", "/users/åsa/notes"));
  EXPECT_FALSE(equalFold("/a/b", "/a/bc"));
  // Both bytes are invalid and would decode to the same replacement character, so a comparison of
  // decoded text alone would wrongly call them equal.
  EXPECT_FALSE(equalFold("\xff", "\xfe"));
}

}  // namespace
}  // namespace pageloom::util

namespace pageloom::util {
namespace {

// Only regular files of this user, named exactly like a temporary file of
// ours, directly in the folder and old enough, are removed.
TEST(Strays, OnlyOurOwnOldTemporaryFilesGo) {
  testing::TempDir dir;
  const auto make = [&](const std::string& name, int ageSeconds) {
    testing::writeFile(dir / name, "x");
    // Sets the file's times back, so the test has old files without waiting for them to age.
    struct timespec times[2] = {{::time(nullptr) - ageSeconds, 0}, {::time(nullptr) - ageSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Case {
    std::string name;
    int age;
    bool removed;
  };
  const Case cases[] = {
      {".pageloom-save-123456", 120, true},
      {".pageloom-save-99", 5, false},           // young: a save may still own it
      {".pageloom-save-12a", 120, false},        // not our pattern
      {".pageloom-save-", 120, false},
      {"x.pageloom-save-1", 120, false},
      {".pageloom-ver-0a1b2c", 120, false},      // the other kind
      {"sub/.pageloom-save-7", 120, false},      // not directly in the folder
  };
  // This must come before the files are made: writeFile creates missing parent folders, and mkdir
  // would then fail.
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  // This folder and the link below are new, so the 60-second limit alone would spare them in the
  // first pass. The passes with no age limit show that it is their type that keeps them.
  ASSERT_EQ(::mkdir((dir / ".pageloom-save-8").c_str(), 0700), 0);  // a folder
  ASSERT_EQ(::symlink("/etc/hostname", (dir / ".pageloom-save-9").c_str()), 0);
  for (const auto& c : cases) make(c.name, c.age);
  // Only root can give a file to another user, so this case is left out elsewhere. The file is old
  // and rightly named, which leaves its owner as the one reason to keep it.
  if (::geteuid() == 0) {
    make(".pageloom-save-4242", 120);
    ASSERT_EQ(::lchown((dir / ".pageloom-save-4242").c_str(), 65534, 65534), 0);  // another user's
  }
  auto removed = removeStrays(dir.path(), kSaveTemp, std::chrono::seconds(60));
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1);
  for (const auto& c : cases) {
    struct stat st {};
    EXPECT_EQ(::lstat((dir / c.name).c_str(), &st) != 0, c.removed) << c.name;
  }
  struct stat st {};
  EXPECT_EQ(::lstat((dir / ".pageloom-save-8").c_str(), &st), 0);
  EXPECT_EQ(::lstat((dir / ".pageloom-save-9").c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(::lstat((dir / ".pageloom-save-4242").c_str(), &st), 0);
  }
  // At start nothing saves: age does not matter.
  EXPECT_EQ(*removeStrays(dir.path(), kSaveTemp, std::chrono::seconds(0)), 1);
  // The previous call took the young save file, and this one takes the single file of the other
  // kind. The counts of one also prove that the folder, the link and the file in "sub" were passed
  // over.
  EXPECT_EQ(*removeStrays(dir.path(), kVersionTemp, std::chrono::seconds(0)), 1);
}

// Side tasks run beside their owner, each on a thread of its own when all
// the kept ones are busy: sixteen tasks that wait for one another all finish.
TEST(SideTask, RunBesideTheirOwner) {
  constexpr int kTasks = 16;
  std::atomic<int> started{0};
  std::atomic<bool> ownerGoesOn{false};
  std::atomic<int> finished{0};
  const auto caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  {
    // The tasks refer to the counters above by reference. The vector lives in an inner block so
    // that its tasks are gone before the counters are read for the last time.
    std::vector<std::unique_ptr<SideTask>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(std::make_unique<SideTask>([&] {
        ++started;
        if (std::this_thread::get_id() != caller) ++elsewhere;
        // No task can finish until all sixteen have started and the loop below is done. If tasks
        // queued for a smaller number of threads, or ran inside the constructor, this wait would
        // run out and `finished` would fall short.
        if (pageloom::testing::waitUntil([&] { return started == kTasks && ownerGoesOn; })) ++finished;
      }));
    }
    ownerGoesOn = true;
    tasks.front()->wait();
    // Only the first task has been waited for, so one is all that can be asked for here.
    EXPECT_GE(finished.load(), 1);
  }  // the rest are waited for here
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(elsewhere.load(), kTasks);
  // A task's effects are seen once it is waited for.
  int value = 0;
  // `value` is a plain int on purpose: wait itself has to make the write on the other thread
  // visible here.
  SideTask set([&] { value = 42; });
  set.wait();
  EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace pageloom::util
