// Event streams: the resume point a client sends, the head and frames the
// server writes, the pump between a frame queue and the client, and the
// reader the command line splits a stream with.
#include "net/event_stream.h"

#include <deque>
#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/test_client.h"

namespace pageloom::net {
namespace {

using namespace std::chrono_literals;

// A request whose waits answer from a script, recording what each asked.
struct ScriptedRequest {
  explicit ScriptedRequest(std::deque<Request::Wake> script) : wakes(std::move(script)) {
    r.doneWaiter = [this](int, std::chrono::milliseconds d) {
      waited.push_back(d);
      if (wakes.empty()) return Request::Wake::Done;
      const auto w = wakes.front();
      wakes.pop_front();
      return w;
    };
  }
  Request r;
  std::deque<Request::Wake> wakes;
  std::vector<std::chrono::milliseconds> waited;
};

util::FrameQueue::Frame frame(const std::string& s) { return std::make_shared<const std::string>(s); }

TEST(EventStream, EventIDs) {
  struct Case {
    const char* in;
    int64_t want;
  };
  constexpr Case kCases[] = {
      {"", 0},          {"7", 7},   {" 42 ", 42}, {"+5", 5}, {"-1", 0},
      {"x", 0},         {"12x", 0}, {"1 2", 0},   {"++1", 0}, {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseEventID(c.in), c.want);
  }

  // The header wins; the query parameter stands in for clients without it.
  Request both;
  both.header.Set("Last-Event-ID", " 12 ");
  both.rawQuery = "lastEventId=30";
  EXPECT_EQ(lastEventID(both), 12);
  Request query;
  query.rawQuery = "page-url=x&lastEventId=30";
  EXPECT_EQ(lastEventID(query), 30);
  EXPECT_EQ(lastEventID(Request{}), 0);
}

TEST(EventStream, HeadAndFramesCarryTheirOwnDeadlines) {
  Recorder w;
  ASSERT_TRUE(startEventStream(w));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.header.Get("Connection"), "keep-alive");
  EXPECT_EQ(w.header.Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(w.flushes, 1);
  EXPECT_EQ(w.deadline, std::nullopt) << "the stream outlives the general write deadline";

  const auto before = Clock::now();
  ASSERT_TRUE(writeEventFrame(w, "id: 1\ndata: {}\n\n"));
  EXPECT_EQ(w.flushes, 2);
  ASSERT_TRUE(w.deadlines.back().has_value());
  EXPECT_GE(*w.deadlines.back(), before + kEventFrameTimeout);
  EXPECT_LE(*w.deadlines.back(), Clock::now() + kEventFrameTimeout);

  Recorder gone;
  gone.failAfter = 0;
  EXPECT_FALSE(startEventStream(gone));
  EXPECT_FALSE(writeEventFrame(gone, "data: x\n\n"));
}

TEST(EventStream, PumpCarriesFramesAndKeepsTheStreamAlive) {
  // Silence brings the comment, then queued frames go out in order, until
  // the client goes.
  util::FrameQueue queue(8);
  ScriptedRequest quiet({Request::Wake::TimedOut, Request::Wake::Ready});
  Recorder w;
  ASSERT_EQ(queue.offer(frame("data: a\n\n")), util::FrameQueue::Offer::Accepted);
  ASSERT_EQ(queue.offer(frame("data: b\n\n")), util::FrameQueue::Offer::Accepted);
  pumpEventStream(w, quiet.r, queue, /*drainOnStop=*/false);
  EXPECT_THAT(w.writes, ::testing::ElementsAre(": keepalive\n\n", "data: a\n\n", "data: b\n\n"));
  ASSERT_EQ(quiet.waited.size(), 3u);
  EXPECT_GT(quiet.waited[0], kEventKeepAlive - 1s);
  EXPECT_LE(quiet.waited[0], kEventKeepAlive);
  // The next comment is due 25 s after the last one was; frames do not
  // move it.
  EXPECT_GT(quiet.waited[1], 2 * kEventKeepAlive - 1s);
  EXPECT_GT(quiet.waited[2], 2 * kEventKeepAlive - 1s);

  // A stopped queue ends the stream, with or without what it still held.
  for (const bool drain : {false, true}) {
    SCOPED_TRACE(drain ? "drain on stop" : "drop on stop");
    util::FrameQueue stopping(8);
    ASSERT_EQ(stopping.offer(frame("data: last\n\n")), util::FrameQueue::Offer::Accepted);
    stopping.stop();
    ScriptedRequest r({Request::Wake::Ready, Request::Wake::Ready});
    Recorder out;
    pumpEventStream(out, r.r, stopping, drain);
    EXPECT_EQ(out.writes, drain ? std::vector<std::string>{"data: last\n\n"} : std::vector<std::string>{});
    EXPECT_EQ(r.waited.size(), 1u);
  }

  // A failed write ends it at once.
  util::FrameQueue more(8);
  ASSERT_EQ(more.offer(frame("data: 1\n\n")), util::FrameQueue::Offer::Accepted);
  ASSERT_EQ(more.offer(frame("data: 2\n\n")), util::FrameQueue::Offer::Accepted);
  ScriptedRequest r({Request::Wake::Ready, Request::Wake::Ready});
  Recorder failing;
  failing.failAfter = 1;
  pumpEventStream(failing, r.r, more, false);
  EXPECT_EQ(failing.writes, std::vector<std::string>{"data: 1\n\n"});
  EXPECT_EQ(r.waited.size(), 1u);
}

TEST(EventStreamReader, EventsInAnyPiecesAndTheLastIDTaken) {
  const std::string stream =
      ": a comment\n"
      "id: 1\n"
      "data: {\"a\":1}\r\n"
      "\r\n"
      "event: other\n"
      "data: two\n"
      "data: lines\n"
      "\n"
      "\n"
      "id: 3\n"
      "data: refused\n"
      "\n"
      "data: taken\n"
      "\n";
  for (const size_t piece : {size_t{1}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    std::vector<std::pair<std::string, std::string>> seen;
    std::vector<std::string> lastIDs;  // as each event arrives
    EventStreamReader* self = nullptr;
    EventStreamReader reader([&](const std::string& id, const std::string& data) {
      seen.emplace_back(id, data);
      lastIDs.push_back(self->lastID());
      return data != "refused";
    });
    self = &reader;
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, piece)));
    }
    EXPECT_THAT(seen, ::testing::ElementsAre(std::pair<std::string, std::string>{"1", "{\"a\":1}"},
                                             std::pair<std::string, std::string>{"1", "two\nlines"},
                                             std::pair<std::string, std::string>{"3", "refused"},
                                             std::pair<std::string, std::string>{"3", "taken"}));
    EXPECT_EQ(lastIDs, (std::vector<std::string>{"", "1", "1", "1"})) << "a refused event leaves the last id";
    EXPECT_EQ(reader.lastID(), "3");
  }

  // A line past the limit ends the stream, whether or not its end came.
  for (const std::string_view bytes : {"data: 123456789", "data: 123456789\n"}) {
    EventStreamReader small([](const std::string&, const std::string&) { return true; }, 10);
    EXPECT_TRUE(small.feed("data: 1234"));
    EXPECT_FALSE(small.feed(bytes.substr(10)));
  }
}

}  // namespace
}  // namespace pageloom::net
