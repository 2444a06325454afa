// SHA-256 digests, the system's one way of comparing contents.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace pageloom::util {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);

// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Lower-case hexadecimal of arbitrary bytes.
std::string hexEncode(std::string_view bytes);
// The 64 digits of a digest.
std::string hexDigest(const Sha256Digest& d);

// Incremental hashing for streamed content.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  struct State;
  State* state_;
};

}  // namespace pageloom::util
