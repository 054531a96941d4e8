/*
 * Encodes and decodes the byte format used for MLS structures: big-endian fixed-width integers,
 * and lengths in a variable-size header whose first byte's top two bits give its size (00 one
 * byte, 01 two, 10 four, 11 reserved). Writer appends to a growing buffer. Reader walks a byte
 * view with a cursor and returns false on failure. It keeps the first error text in a slot that it
 * shares, along with a size budget, with every sub-reader made by vector().
 */
#include "vyr/mls/codec.h"

namespace vyr::mls {

// Turns a reader's raw error into text for callers outside the codec. Only "EndOfStream" is
// reworded: to "is empty" when no input was given and to "is cut short" otherwise. Every other
// error passes through unchanged.
std::string outside_decode_error(const std::string& what, size_t input_size,
                                 const std::string& error) {
  if (error != "EndOfStream") return error;
  return "The " + what + (input_size == 0 ? " is empty." : " is cut short.");
}

void Writer::u16(uint16_t v) {
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}

void Writer::u32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(v >> s));
}

void Writer::u64(uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(v >> s));
}

namespace {
// Header bytes of a length in its shortest form; returns the count written to `h`.
size_t make_header(uint64_t v, uint8_t h[4]) {
  // Example: 10 fits in one byte as 0x0a, while 300 takes two bytes, 0x41 0x2c, with the 01 prefix
  // above the top six of its fourteen bits.
  if (v < (1u << 6)) {
    h[0] = static_cast<uint8_t>(v);
    return 1;
  }
  if (v < (1u << 14)) {
    h[0] = static_cast<uint8_t>(0x40 | (v >> 8));
    h[1] = static_cast<uint8_t>(v);
    return 2;
  }
  h[0] = static_cast<uint8_t>(0x80 | ((v >> 24) & 0x3f));
  h[1] = static_cast<uint8_t>(v >> 16);
  h[2] = static_cast<uint8_t>(v >> 8);
  h[3] = static_cast<uint8_t>(v);
  return 4;
}
}  // namespace

void Writer::varint(uint64_t v) {
  uint8_t h[4];
  size_t n = make_header(v, h);
  out_.insert(out_.end(), h, h + n);
}

void Writer::opaque(ByteView v) {
  varint(v.size());
  raw(v);
}

// Puts the length of everything written since `start` in front of it, so a caller can write a body
// first and prefix its size afterwards. The insert shifts the body right by one, two or four
// bytes.
void Writer::insert_header(size_t start) {
  uint8_t h[4];
  size_t n = make_header(out_.size() - start, h);
  out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), h, h + n);
}

// Only the first failure is recorded, so a later message from an outer decoder does not hide the
// cause found deeper in.
bool Reader::fail(std::string text) {
  if (err_->empty()) *err_ = std::move(text);
  return false;
}

bool Reader::decoding_error(const std::string& detail) {
  return fail("DecodingError (" + detail + ")");
}

bool Reader::u8(uint8_t& v) {
  if (remaining() < 1) return fail("EndOfStream");
  v = data_[pos_++];
  return true;
}

bool Reader::u16(uint16_t& v) {
  if (remaining() < 2) return fail("EndOfStream");
  v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return true;
}

bool Reader::u32(uint32_t& v) {
  if (remaining() < 4) return fail("EndOfStream");
  v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += 4;
  return true;
}

bool Reader::u64(uint64_t& v) {
  if (remaining() < 8) return fail("EndOfStream");
  v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += 8;
  return true;
}

bool Reader::raw(size_t n, Bytes& out) {
  if (remaining() < n) return fail("EndOfStream");
  out.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
             data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return true;
}

bool Reader::varint(uint64_t& v) {
  uint8_t first = 0;
  if (!u8(first)) return false;
  int prefix = first >> 6;
  if (prefix == 3) return fail("InvalidVectorLength (reserved length prefix)");
  // The prefix gives the header's total size as 1 << prefix, which is 1, 2 or 4 bytes; the first
  // of these bytes has already been read.
  size_t len = size_t{1} << prefix;
  v = first & 0x3f;
  if (remaining() < len - 1) return fail("EndOfStream");
  // For the minimal-form check below, a two-byte header must hold at least 1 << 6 = 64 and a
  // four-byte one at least 1 << 14 = 16384; smaller values have a shorter form.
  for (size_t i = 1; i < len; ++i) v = v << 8 | data_[pos_++];
  // The shortest form is the only valid one.
  if (prefix > 0 && v < (uint64_t{1} << (8 * (len / 2) - 2)))
    return fail("InvalidVectorLength (non-minimal length)");
  return true;
}

bool Reader::opaque(Bytes& out) {
  uint64_t len = 0;
  if (!varint(len)) return false;
  if (len > remaining()) return fail("EndOfStream");
  return raw(static_cast<size_t>(len), out);
}

bool Reader::vector(Reader& sub) {
  uint64_t len = 0;
  if (!varint(len)) return false;
  if (len > remaining()) return fail("EndOfStream");
  // The sub-reader sees only these len bytes but shares this reader's error slot and budget, so
  // its failures and charges count for the whole decode. This reader then skips past those bytes
  // at once.
  sub.data_ = data_.subspan(pos_, static_cast<size_t>(len));
  sub.pos_ = 0;
  sub.err_ = err_;
  sub.budget_ = budget_;
  pos_ += static_cast<size_t>(len);
  return true;
}

// Deducts n from the budget shared by every reader of one decode and fails once the running total
// would exceed it.
bool Reader::charge(size_t n) {
  if (n > *budget_) return decoding_error("input too large to decode");
  *budget_ -= n;
  return true;
}

bool Reader::expect_end(const char* what) {
  if (failed()) return false;
  if (!empty())
    return fail("TrailingData (" + std::to_string(remaining()) +
                (remaining() == 1 ? " byte after " : " bytes after ") + what + ")");
  return true;
}

}  // namespace vyr::mls
