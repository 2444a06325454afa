// What live sync reads from a tab: the resume id and position, the page
// URL and the relay body. Only a valid body is accepted, and it becomes an
// event-stream frame whose data line is valid JSON carrying the same html
// (written in one form, whether passed on as it came or written anew) and
// sender.
#include <simdjson.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "livesync/frame.h"
#include "net/event_stream.h"
#include "server/livesync_input.h"
#include "util/json_writer.h"
#include "util/strings.h"

using namespace pageloom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Header values end at the first line break.
  const std::string_view line = input.substr(0, input.find('\n'));
  (void)server::validResumeID(line);
  FUZZ_CHECK(net::parseEventID(line) >= 0, "a negative resume position", line);
  if (auto u = server::parseAbsoluteURL(line)) {
    FUZZ_CHECK(!u->scheme.empty() && u->host.find('@') == std::string::npos, "a URL parsed into odd parts", line);
  }

  auto relay = server::parseRelayBody(input);
  if (!relay.ok()) return 0;
  FUZZ_CHECK(!relay->htmlJSON.empty() && !relay->sender.empty() &&
                 relay->sender.size() <= server::kMaxRelaySenderBytes,
             "a relay without html or sender was accepted", input.substr(0, 200));
  // The page as the whole body decodes: the last member named html (in any
  // case) that is not null. Only a valid body may be accepted.
  simdjson::dom::parser whole;
  const simdjson::padded_string body(input);
  simdjson::dom::object members;
  FUZZ_CHECK(whole.parse(body).get_object().get(members) == simdjson::SUCCESS, "an invalid body was accepted",
             input.substr(0, 200));
  std::string_view page;
  for (auto m : members) {
    if (util::equalFold(m.key, "html") && !m.value.is_null()) (void)m.value.get_string().get(page);
  }
  std::string written;
  util::appendJsonString(written, page, /*escapeHTML=*/false);
  FUZZ_CHECK(relay->htmlJSON == written, "the page is not in the frame's form", input.substr(0, 200));

  const std::string frame =
      livesync::frame(42, livesync::livePayload(livesync::encodedHTML{relay->htmlJSON}, relay->sender, relay->identity));
  FUZZ_CHECK(util::startsWith(frame, "id: 42\ndata: ") && util::endsWith(frame, "\n\n"), "a malformed frame",
             frame.substr(0, 200));
  const std::string_view payload = std::string_view(frame).substr(13, frame.size() - 15);
  FUZZ_CHECK(payload.find('\n') == std::string_view::npos, "a frame's data spans lines", payload.substr(0, 200));
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(payload);
  simdjson::dom::element doc;
  FUZZ_CHECK(parser.parse(padded).get(doc) == simdjson::SUCCESS, "a frame's data is not JSON", payload.substr(0, 200));
  std::string_view html, sender;
  int64_t seq = 0;
  FUZZ_CHECK(doc["html"].get_string().get(html) == simdjson::SUCCESS &&
                 doc["sender"].get_string().get(sender) == simdjson::SUCCESS &&
                 doc["seq"].get_int64().get(seq) == simdjson::SUCCESS && seq == 42,
             "a frame lacks html, sender or seq", payload.substr(0, 200));
  FUZZ_CHECK(html == page && sender == relay->sender, "a frame changed the html or sender", payload.substr(0, 200));
  if (!relay->identity.empty()) {
    simdjson::dom::element map;
    FUZZ_CHECK(doc["identityMap"].get(map) == simdjson::SUCCESS && map.is_object(), "a frame lost the identity map",
               payload.substr(0, 200));
  }
  return 0;
}
