// Content types: by file extension, and sniffed from the first 512 bytes by
// the WHATWG MIME sniffing algorithm when the extension says nothing.
#pragma once

#include <string>
#include <string_view>

namespace pageloom::net {

// The type for a file name's extension ("text/css; charset=utf-8"), or "".
std::string TypeByExtension(std::string_view name);

// The sniffed type of the data (only the first 512 bytes are considered);
// "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

}  // namespace pageloom::net
