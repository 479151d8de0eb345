// Random identifiers and content digests.
#pragma once

#include <string>
#include <string_view>

namespace tessarune {

// A random (version 4) UUID in canonical lower-case form, from the kernel's random source.
std::string new_uuid();
// True for a canonical lower-case UUID text (8-4-4-4-12 hexadecimal digits).
bool is_canonical_uuid(std::string_view s);
// n random bytes from the kernel's random source.
std::string random_bytes(size_t n);

// Lower-case hexadecimal SHA-256 of data.
std::string sha256_hex(std::string_view data);
// Lower-case hexadecimal of bytes.
std::string hex(std::string_view bytes);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hex_digest();  // finishes the digest; call once
  std::string digest();      // raw 32 bytes; call once

 private:
  void* ctx_;
};

}  // namespace tessarune
