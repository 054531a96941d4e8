// Binary codec for MLS structures: big-endian integers, variable-length vector headers,
// optional<T>. Knows only bytes.
//
// Writing never fails. Reading is bounded by its input: a length prefix can never make the reader
// allocate more than the input holds. Errors name the failure, then give its detail in
// parentheses where there is one:
//   "EndOfStream"                                 the input ends too early
//   "InvalidVectorLength (non-minimal length)"    a length header longer than needed
//   "InvalidVectorLength (reserved length prefix)"
//   "TrailingData (N bytes after <what>)"         bytes left over where none may be
//   "DecodingError (<detail>)"                    an unknown selector value, a bad optional
//                                                 flag, an input over the memory budget
//
// Struct codecs are free functions found by argument-dependent lookup:
//   void encode(Writer&, const T&);
//   bool decode(Reader&, T&);   // false after recording one line of error text in the reader
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyr/mls/bytes.h"
#include "vyr/util/result.h"

namespace vyr::mls {

// Largest length a vector header can carry (the 4-byte form).
inline constexpr uint64_t kMaxVectorLength = (uint64_t{1} << 30) - 1;

// Memory one decode may spend on vector elements. An element can be far larger in memory than
// on the wire (an absent optional<Node> is one byte in, a few hundred bytes out), so lengths
// bounded by the input alone would still let a hostile input of some megabytes cost gigabytes.
inline constexpr size_t kDefaultDecodeBudget = size_t{64} << 20;

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  // Bytes as they are, without a length (fixed-size fields).
  void raw(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }
  // A vector length header in its shortest form. REQUIRES: v <= kMaxVectorLength.
  void varint(uint64_t v);
  // opaque x<V>: header then bytes.
  void opaque(ByteView v);
  // A vector whose elements `body(*this)` writes; the header is put in front afterwards.
  template <class F>
  void vector(F&& body) {
    size_t start = out_.size();
    body(*this);
    insert_header(start);
  }

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }
  size_t size() const { return out_.size(); }

 private:
  void insert_header(size_t start);
  Bytes out_;
};

// A cursor over bytes that the caller keeps alive. Sub-readers for vectors share the first
// error with their parent, so one failure anywhere ends the whole decode with its text.
class Reader {
 public:
  // `budget`: bytes of memory the decode may spend on vector elements before it fails with
  // "DecodingError (input too large to decode)".
  explicit Reader(ByteView data, size_t budget = kDefaultDecodeBudget)
      : data_(data), own_budget_(budget), err_(&own_err_), budget_(&own_budget_) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool u8(uint8_t& v);
  bool u16(uint16_t& v);
  bool u32(uint32_t& v);
  bool u64(uint64_t& v);
  // Exactly `n` bytes (fixed-size fields).
  bool raw(size_t n, Bytes& out);
  bool varint(uint64_t& v);
  bool opaque(Bytes& out);
  // Reads a vector header and hands out a reader over exactly its bytes.
  bool vector(Reader& sub);
  // Reads elements with `elem(Reader&, T&)` until the vector's bytes are used up.
  template <class T, class F>
  bool vector_of(std::vector<T>& out, F&& elem) {
    Reader sub(ByteView{});
    if (!vector(sub)) return false;
    out.clear();
    while (!sub.empty()) {
      if (!charge(sizeof(T))) return false;
      out.emplace_back();
      if (!elem(sub, out.back())) return false;
    }
    return true;
  }

  bool empty() const { return pos_ == data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  // The bytes from `from` up to the cursor (for hashing what was just read).
  ByteView consumed_since(size_t from) const { return data_.subspan(from, pos_ - from); }
  ByteView rest() const { return data_.subspan(pos_); }

  // Records `text` unless an error is already recorded; always returns false.
  bool fail(std::string text);
  // fail("DecodingError (" + detail + ")").
  bool decoding_error(const std::string& detail);
  bool failed() const { return !err_->empty(); }
  const std::string& error() const { return *err_; }
  // Fails with "TrailingData (...)" unless every byte was read.
  bool expect_end(const char* what);
  // Takes `n` bytes from the decode's memory budget; fails once it is spent.
  bool charge(size_t n);

 private:
  ByteView data_;
  size_t pos_ = 0;
  std::string own_err_;
  size_t own_budget_ = 0;
  std::string* err_;
  size_t* budget_;
};

// --- codecs of the basic types -------------------------------------------------------------

inline void encode(Writer& w, uint8_t v) { w.u8(v); }
inline void encode(Writer& w, uint16_t v) { w.u16(v); }
inline void encode(Writer& w, uint32_t v) { w.u32(v); }
inline void encode(Writer& w, uint64_t v) { w.u64(v); }
inline bool decode(Reader& r, uint8_t& v) { return r.u8(v); }
inline bool decode(Reader& r, uint16_t& v) { return r.u16(v); }
inline bool decode(Reader& r, uint32_t& v) { return r.u32(v); }
inline bool decode(Reader& r, uint64_t& v) { return r.u64(v); }

// opaque x<V>
inline void encode(Writer& w, const Bytes& v) { w.opaque(v); }
inline bool decode(Reader& r, Bytes& v) { return r.opaque(v); }

// T x<V>
template <class T>
void encode(Writer& w, const std::vector<T>& v) {
  w.vector([&](Writer& in) {
    for (const auto& e : v) encode(in, e);
  });
}
template <class T>
bool decode(Reader& r, std::vector<T>& v) {
  return r.vector_of(v, [](Reader& in, T& e) { return decode(in, e); });
}

// optional<T>: one byte 0 (absent) or 1 (present) then the value.
template <class T>
void encode(Writer& w, const std::optional<T>& v) {
  w.u8(v ? 1 : 0);
  if (v) encode(w, *v);
}
template <class T>
bool decode(Reader& r, std::optional<T>& v) {
  uint8_t present = 0;
  if (!r.u8(present)) return false;
  if (present > 1) return r.decoding_error("optional flag " + std::to_string(present));
  if (present == 0) {
    v.reset();
    return true;
  }
  v.emplace();
  return decode(r, *v);
}

// --- whole-buffer helpers ------------------------------------------------------------------

template <class T>
Bytes encode_to_bytes(const T& v) {
  Writer w;
  encode(w, v);
  return w.take();
}

// Decodes one T that must fill `data` exactly.
template <class T>
Result<T> decode_from_bytes(ByteView data) {
  Reader r(data);
  // Decoding straight into the result avoids moving a variant-heavy value, which also keeps
  // GCC's maybe-uninitialized analysis quiet for the callers.
  Result<T> out{T{}};
  if (!decode(r, *out) || !r.expect_end("value")) return err(r.error());
  return out;
}

// The text for a failed decode of bytes from outside, named by `what` ("key package"): input
// that is empty or ends too early says which thing was damaged ("The key package is empty." /
// "The key package is cut short."); any other codec text is kept as it is.
std::string outside_decode_error(const std::string& what, size_t input_size,
                                 const std::string& error);

// Decodes one T from the front of `data` and reports how many bytes it used; what follows is
// left to the caller.
template <class T>
Result<T> decode_prefix(ByteView data, size_t& used) {
  Reader r(data);
  T v{};
  if (!decode(r, v)) return err(r.error());
  used = r.position();
  return v;
}

// decode_prefix for bytes from outside, with outside_decode_error's texts.
template <class T>
Result<T> decode_outside(ByteView data, const std::string& what, size_t& used) {
  auto v = decode_prefix<T>(data, used);
  if (!v) return err(outside_decode_error(what, data.size(), v.error()));
  return v;
}

}  // namespace vyr::mls
