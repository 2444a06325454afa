// URL-safe base64 ("-" and "_") without "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pageloom::util {

std::string base64URLEncode(std::string_view bytes);

// The decoded bytes, or nothing when `text` is not unpadded URL-safe base64.
std::optional<std::string> base64URLDecode(std::string_view text);

}  // namespace pageloom::util
