/*
 * Builds the text of event-stream frames in two stages. A payload is first encoded as a head
 * ending just before the sequence number and a tail starting just after it; the frame function
 * later joins them around the number. Page text is therefore escaped once, before the number is
 * known.
 */
#include "livesync/frame.h"

#include <fmt/format.h>

#include "util/json_writer.h"

namespace pageloom::livesync {
namespace {

// The key goes out unescaped, so it must need no escaping, and any comma between members is the
// caller's to write.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  util::appendJsonString(out, value, false);
}

// The live payload around the page that `putHTML` appends as a JSON string
// of about `htmlSize` bytes.
template <typename PutHTML>
payloadTemplate livePayloadWith(size_t htmlSize, const PutHTML& putHTML, std::string_view sender,
                                std::string_view identityMap) {
  payloadTemplate p;
  p.head.reserve(htmlSize + sender.size() + 40);
  p.head += "{\"html\":";
  putHTML(p.head);
  p.head += ',';
  appendMember(p.head, "sender", sender);
  p.head += ",\"seq\":";
  // The identity map goes behind the number, so the tail starts with a comma when there is a map
  // and is just the closing brace otherwise.
  if (!identityMap.empty()) p.tail = ",\"identityMap\":" + util::compactJSON(identityMap);
  p.tail += '}';
  return p;
}

}  // namespace

payloadTemplate livePayload(std::string_view html, std::string_view sender, std::string_view identityMap) {
  return livePayloadWith(
      html.size(), [html](std::string& out) { util::appendJsonString(out, html, false); }, sender, identityMap);
}

payloadTemplate livePayload(encodedHTML html, std::string_view sender, std::string_view identityMap) {
  return livePayloadWith(
      html.json.size(), [html](std::string& out) { out += html.json; }, sender, identityMap);
}

payloadTemplate notifyPayload(std::string_view message, std::string_view data) {
  payloadTemplate p;
  p.head = "{\"type\":\"notification\",\"msgType\":\"warning\",";
  appendMember(p.head, "msg", message);
  p.head += ",\"seq\":";
  if (!data.empty()) {
    p.tail = ",\"data\":";
    p.tail += util::compactJSON(data);
  }
  p.tail += '}';
  return p;
}

std::string encodeExternalChangeData(std::string_view html) {
  std::string out = "{\"kind\":\"external-change\",";
  appendMember(out, "html", html);
  out += ",\"sender\":\"file-system\"}";
  return out;
}

std::string frame(int64_t seq, const payloadTemplate& payload) {
  const std::string n = std::to_string(seq);
  std::string out;
  // The number is written twice, and the fixed text around it takes 13 bytes, so the 16 spare ones
  // cover it without another allocation.
  out.reserve(payload.head.size() + payload.tail.size() + 2 * n.size() + 16);
  out += "id: ";
  out += n;
  out += "\ndata: ";
  out += payload.head;
  out += n;
  out += payload.tail;
  out += "\n\n";
  return out;
}

std::string cursorFrame(int64_t n, bool resync) {
  return fmt::format("event: cursor\nid: {}\ndata: {{\"seq\":{}{}}}\n\n", n, n, resync ? ",\"resync\":true" : "");
}

}  // namespace pageloom::livesync
