/*
 * Draws bytes from OpenSSL's generator and turns its failure into an Error; the 32-bit number is
 * four such bytes copied as they lie in memory.
 */
#include "util/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>

namespace pageloom::util {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error("random source failed: " + std::to_string(ERR_get_error()));
  }
  return out;
}

Result<uint32_t> randomUint32() {
  ASSIGN_OR_RETURN(const std::string bytes, randomBytes(4));
  uint32_t v = 0;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

}  // namespace pageloom::util
