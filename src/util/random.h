// Bytes from the system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace pageloom::util {

// `n` random bytes; an error only if the system's source fails.
Result<std::string> randomBytes(size_t n);

// A random unsigned 32-bit number, for temporary-file names.
Result<uint32_t> randomUint32();

}  // namespace pageloom::util
