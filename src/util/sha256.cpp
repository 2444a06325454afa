/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or piece by piece through a
 * context that the constructor prepares, update feeds and finish closes. The text forms share one
 * hex encoder.
 */
#include "util/sha256.h"

#include <openssl/evp.h>

namespace pageloom::util {

struct Sha256::State {
  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : state_(new State{EVP_MD_CTX_new()}) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->ctx);
  delete state_;
}

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

// Finalizing ends the context's digest, and nothing here starts it again: no update or second
// finish may follow.
Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, d.data(), &len);
  return d;
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // As unsigned char, bytes from 0x80 on still index kHex within 0 to 15: 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string hexDigest(const Sha256Digest& d) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string sha256Hex(std::string_view data) { return hexDigest(sha256(data)); }

}  // namespace pageloom::util
