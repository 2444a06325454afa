// The wire frame: the small JSON object that pages and processes exchange
// about one file, as the hub publishes it and as the command line writes and
// reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace pageloom::wire {

inline constexpr size_t kMaxTypeBytes = 64;
inline constexpr size_t kMaxIDBytes = 128;
inline constexpr size_t kMaxTextBytes = 4096;

struct wireEnvelope {
  int64_t v = 0;
  std::string type;
  std::string id;
  std::string from;
  std::string file;
  std::string text;
  std::optional<std::string> payload;  // raw JSON text, compact
};

// "wire/done" and "wire/error" end a piece of work.
bool isTerminal(std::string_view type);

// Decodes a frame. Unknown members are ignored, member names match without
// regard to case (the last one wins) and null leaves a member unset; a
// member of the wrong JSON type, or text that is not one JSON object, is an
// error.
util::Result<wireEnvelope> decodeFrame(std::string_view json);

// The frame as the hub publishes it: v, type, id, from (left out when
// empty), file (always), text (left out when empty), payload (left out when
// absent); compact, without HTML escaping.
std::string encodePublished(const wireEnvelope& f);

// The frame as the command line writes it: v left out when 0, from, file,
// text and payload left out when empty, "<", ">" and "&" escaped.
std::string encodeClient(const wireEnvelope& f);

// The first `limit` bytes of `text`; a character split by the cut keeps its
// bytes, which the JSON writer prints as U+FFFD.
std::string cutText(std::string_view text, size_t limit);

}  // namespace pageloom::wire
