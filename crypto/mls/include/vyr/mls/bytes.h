// Byte strings for the MLS engine: plain bytes, secret bytes that wipe themselves, hex helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/util/result.h"

namespace vyr::mls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Overwrites `n` bytes at `p` in a way the compiler may not drop.
void secure_wipe(void* p, size_t n);

// Constant-time equality of two byte strings (the lengths themselves are not secret).
bool equal_ct(ByteView a, ByteView b);

// Bytes that hold a secret: wiped when dropped or reassigned. Copyable (each copy wipes itself).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
  explicit SecretBytes(ByteView v) : b_(v.begin(), v.end()) {}
  SecretBytes(size_t n, uint8_t fill) : b_(n, fill) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      b_ = o.b_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  const uint8_t* data() const { return b_.data(); }
  uint8_t* data() { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  ByteView view() const { return b_; }
  operator ByteView() const { return b_; }  // NOLINT: reading a secret as bytes is the common use
  // A plain copy, for callers that must hand the value on (tests, storage).
  Bytes copy() const { return b_; }
  bool operator==(const SecretBytes& o) const { return equal_ct(b_, o.b_); }

 private:
  void wipe() {
    if (!b_.empty()) secure_wipe(b_.data(), b_.size());
  }
  Bytes b_;
};

// Lower-case hex of `v`.
std::string to_hex(ByteView v);
// Bytes of a hex string (either case); an error names the first bad position.
Result<Bytes> from_hex(std::string_view hex);

// The bytes of a text, without terminator.
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(ByteView a, ByteView b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace vyr::mls
