// The bytes of event-stream frames: data frames carrying a JSON payload,
// the cursor frame that opens every stream, and the payloads of live sync.
// JSON here is compact and not HTML-escaped ("<", ">", "&" stay as they
// are); invalid UTF-8 becomes U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pageloom::livesync {

// A payload encoded around its "seq" member, so that the number can be
// filled in when it is issued without encoding the HTML again.
struct payloadTemplate {
  std::string head;  // up to and including `"seq":`
  std::string tail;  // the members after seq and the closing brace
};

// A page already written as the JSON string a frame carries (quotes
// included), as appendJsonString writes it without HTML escaping.
struct encodedHTML {
  std::string_view json;
};

// {"html":...,"sender":...,"seq":N[,"identityMap":{...}]}; an empty
// identity map is left out, a present one is re-emitted compact.
payloadTemplate livePayload(std::string_view html, std::string_view sender, std::string_view identityMap = {});
payloadTemplate livePayload(encodedHTML html, std::string_view sender, std::string_view identityMap = {});
// {"type":"notification","msgType":"warning","msg":...,"seq":N[,"data":...]}
payloadTemplate notifyPayload(std::string_view message, std::string_view data = {});
// {"kind":"external-change","html":...,"sender":"file-system"}
std::string encodeExternalChangeData(std::string_view html);

// "id: N\ndata: PAYLOAD\n\n" with the payload's seq set to N.
std::string frame(int64_t seq, const payloadTemplate& payload);
// "event: cursor\nid: N\ndata: {"seq":N[,"resync":true]}\n\n"
std::string cursorFrame(int64_t n, bool resync);

}  // namespace pageloom::livesync
