/*
 * Runs the logger against real files in temporary directories and reads them back after each step.
 * The cases cover the line format and file mode, appending to an existing log, the order of queued
 * and direct lines, rotation at the exact byte limit, and writers on several threads. Many
 * expected numbers rest on the fixed cost of a line: 24 characters of timestamp, a space and the
 * newline, 26 bytes besides the message.
 */
#include "logging/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/testing.h"

namespace pageloom::logging {
namespace {

using pageloom::testing::TempDir;
using pageloom::testing::readFile;
using pageloom::testing::writeFile;

TEST(Logger, LineFormatModeAndStderrCopy) {
  TempDir dir;
  const std::string path = dir / "pageloom.log";
  auto logger = Logger::NewDualWrite(path);
  ASSERT_TRUE(logger.ok());
  ::testing::internal::CaptureStderr();
  (*logger)->Printf("Opening file: {} ({})", "/home/u/a b.html", 3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = readFile(path);
  EXPECT_THAT(line, ::testing::MatchesRegex(
                        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                        "Opening file: /home/u/a b.html \\(3\\)\n"));
  // The timestamp has no space inside and is 24 characters long, so the first space sits at index
  // 24.
  EXPECT_EQ(line.find(' '), 24u);
  EXPECT_EQ(err, line);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  (*logger)->Close();
  (*logger)->Printf("after close");
  // The file is unchanged: a line printed after Close is dropped without an error.
  EXPECT_EQ(readFile(path), line);
}

TEST(Logger, PlainLoggerAppendsWithoutStderr) {
  TempDir dir;
  const std::string path = dir / "x.log";
  // Content from before the logger opened the file must survive, which shows it is not truncated.
  writeFile(path, "old\n");
  auto logger = Logger::New(path);
  ASSERT_TRUE(logger.ok());
  ::testing::internal::CaptureStderr();
  (*logger)->Printf("new");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(readFile(path), ::testing::StartsWith("old\n"));
  EXPECT_THAT(readFile(path), ::testing::EndsWith(" new\n"));
}

TEST(Logger, QueuedLinesWaitForAFlushAndKeepTheirOrder) {
  TempDir dir;
  const std::string path = dir / "pageloom.log";
  auto made = Logger::New(path);
  ASSERT_TRUE(made.ok());
  Logger& log = **made;
  // Joins the messages in the file with "|", skipping the 25 characters of timestamp and space on
  // each line. It relies on every line ending in a newline.
  const auto messages = [&] {
    std::string out;
    const std::string text = readFile(path);
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      out += text.substr(at + 25, end - at - 25) + "|";
      at = end + 1;
    }
    return out;
  };

  log.Queue("GET /a 200");
  log.Queue("GET /b 200");
  // Two short lines are far below 16 KB, so nothing has reached the file yet.
  EXPECT_EQ(messages(), "");
  log.FlushQueued();
  EXPECT_EQ(messages(), "GET /a 200|GET /b 200|");
  // A line written at once comes after the older queued ones.
  log.Queue("GET /c 200");
  log.Printf("Saved {}", "c");
  EXPECT_EQ(messages(), "GET /a 200|GET /b 200|GET /c 200|Saved c|");
  // Enough of them go out without a flush; the rest at Close.
  const std::string many(100, 'x');
  for (int i = 0; i < 200; ++i) log.Queue(many);
  const auto lines = [&] {
    const std::string text = readFile(path);
    return std::count(text.begin(), text.end(), '\n');
  };
  // The 4 are the lines written above. The division gives 130, so the bound is 133, and 4 + 131 =
  // 135 lines are in the file.
  EXPECT_GT(lines(), 4 + 16 * 1024 / 126 - 1);
  EXPECT_LT(lines(), 4 + 200);
  log.Close();
  EXPECT_EQ(lines(), 4 + 200);
}

TEST(Logger, RotatesAtTenMiB) {
  TempDir dir;
  const std::string path = dir / "pageloom.log";
  // 60 bytes below the limit of 10485760. The first line leaves 29 bytes to go, and the second, 25
  // + 60 + 1 = 86 bytes, passes it.
  const std::string before(10485700, 'x');
  writeFile(path, before);
  writeFile(path + ".1", "older rotation");
  auto logger = Logger::New(path);
  ASSERT_TRUE(logger.ok());
  (*logger)->Printf("short");  // 10485700 + 31 bytes: still below 10 MiB
  // The earlier ".1" is untouched until a rotation replaces it.
  EXPECT_EQ(readFile(path + ".1"), "older rotation");
  (*logger)->Printf("{}", std::string(60, 'y'));  // crosses 10485760
  const std::string rotated = readFile(path + ".1");
  EXPECT_EQ(rotated.size(), 10485700u + 31u + 86u);
  EXPECT_THAT(rotated.substr(rotated.size() - 61), std::string(60, 'y') + "\n");
  // The line that crosses the limit is written before the rotation, so it ends the old file and
  // the new one starts empty.
  EXPECT_EQ(readFile(path), "");
  (*logger)->Printf("next");
  EXPECT_THAT(readFile(path), ::testing::EndsWith(" next\n"));
}

TEST(Logger, ConcurrentLinesStayWhole) {
  TempDir dir;
  const std::string path = dir / "pageloom.log";
  auto logger = Logger::New(path);
  ASSERT_TRUE(logger.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) (*logger)->Printf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::string all = readFile(path);
  size_t lines = 0;
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // Two lines mixed together would break this pattern, and a lost one would break the count of 4
    // × 200 below.
    EXPECT_THAT(all.substr(start, end - start), ::testing::MatchesRegex(".{24} thread [0-3] line [0-9]+"));
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace pageloom::logging
