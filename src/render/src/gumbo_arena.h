// A bump allocator for one Gumbo parse. Everything the parser allocates is freed at once when
// the arena goes, which is faster than malloc/free per node and lets us skip Gumbo's tree
// destructor (it recurses, and deep input would exhaust the stack). The arena also caps what
// one parse may allocate: the tree builder's reconstruction of formatting elements can turn a
// small hostile input into a huge tree, and the cap stops that.
#pragma once

#include <gumbo.h>

#include <csetjmp>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace vyr::render {

class GumboArena {
 public:
  // Default: no cap.
  explicit GumboArena(std::size_t budget = std::numeric_limits<std::size_t>::max())
      : budget_(budget) {}
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;

  // Points `options` at this arena. The arena must outlive every use of the parse output.
  void install(GumboOptions& options) {
    options.allocator = &GumboArena::allocate;
    options.deallocator = &GumboArena::deallocate;
    options.userdata = this;
  }

  // Parses with `options` (installed on this arena). Returns null when the parse would need
  // more than the budget (or memory ran out); the parse is then abandoned mid-way, which is
  // safe because Gumbo holds nothing but arena memory.
  GumboOutput* parse(const GumboOptions& options, const char* data, std::size_t size) {
    if (setjmp(out_of_budget_) != 0) return nullptr;
    return gumbo_parse_with_options(&options, data, size);
  }

 private:
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr std::size_t kAlign = alignof(std::max_align_t);

  static void* allocate(void* self, std::size_t size) {
    return static_cast<GumboArena*>(self)->take(size);
  }
  static void deallocate(void*, void*) {}

  // Called from inside Gumbo: must not throw, and leaves by longjmp only while it holds no
  // object with a destructor.
  void* take(std::size_t size) {
    size = size == 0 ? kAlign : (size + kAlign - 1) & ~(kAlign - 1);
    if (size > budget_ - used_) std::longjmp(out_of_budget_, 1);
    used_ += size;
    if (size > kChunk / 4) {
      // Large blocks (growing text buffers) get their own allocation so chunks stay dense.
      return new_chunk(size);
    }
    if (left_ < size) {
      next_ = static_cast<unsigned char*>(new_chunk(kChunk));
      left_ = kChunk;
    }
    void* p = next_;
    next_ += size;
    left_ -= size;
    return p;
  }

  void* new_chunk(std::size_t bytes) {
    if (!reserve_slot()) std::longjmp(out_of_budget_, 1);
    auto* chunk = new (std::nothrow) std::max_align_t[bytes / kAlign];
    if (chunk == nullptr) std::longjmp(out_of_budget_, 1);
    chunks_.emplace_back(chunk);  // cannot throw: capacity reserved
    return chunk;
  }

  bool reserve_slot() {
    if (chunks_.size() < chunks_.capacity()) return true;
    try {
      chunks_.reserve(chunks_.empty() ? 16 : 2 * chunks_.size());
    } catch (...) {
      return false;
    }
    return true;
  }

  std::vector<std::unique_ptr<std::max_align_t[]>> chunks_;
  unsigned char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t used_ = 0;
  std::size_t budget_;
  std::jmp_buf out_of_budget_;
};

}  // namespace vyr::render
