// A bump allocator for one parse. Everything is freed at once when the arena goes, which is
// faster than malloc/free per node and lets callers skip recursive tree destructors.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

namespace vyr::render {

class Arena {
 public:
  // `budget`: the most take() hands out in all. Default: no cap.
  explicit Arena(std::size_t budget = std::numeric_limits<std::size_t>::max()) : budget_(budget) {}
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `size` bytes aligned for any type, valid until the arena goes; null when the budget is
  // spent or memory ran out. Never throws.
  void* take(std::size_t size) noexcept {
    // Inline for the common case: parsers ask for many small blocks.
    if (size != 0 && size <= left_) {
      const std::size_t rounded = (size + kAlign - 1) & ~(kAlign - 1);  // <= left_: it is aligned
      if (rounded <= budget_ - used_) {
        void* p = next_;
        last_ = next_;
        next_ += rounded;
        left_ -= rounded;
        used_ += rounded;
        return p;
      }
    }
    return take_slow(size);
  }

  // Grows the block at `p` to `new_size` bytes where it lies, when it is the block handed out
  // last and its chunk has room. False (nothing changed) otherwise.
  bool extend(void* p, std::size_t new_size) noexcept;

  // The bytes handed out from `p` on, up to the end of what the chunk that holds `p` has handed
  // out; 0 when `p` is not in this arena. The arena keeps no size per block: a block that moves
  // can copy this much (capped at its new size) and read only memory handed out before.
  std::size_t room_from(const void* p) const noexcept;

  // Bytes handed out so far.
  std::size_t used() const { return used_; }

  // Chunks past the first few are mapped on their own, this many bytes each. An arena that
  // needed just one keeps it for the next arena when it goes, so that bodies a little too long
  // for the first chunks do not fault one in each time; an arena that needed more gives them
  // all back.
  static constexpr std::size_t kMappedChunkBytes = 4u << 20;

  // Bytes of mapped chunks that arenas of this process hold, alive or kept: at most
  // kMappedChunkBytes once every arena has gone.
  static std::size_t mapped_bytes() noexcept;

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);

  struct Chunk {
    unsigned char* base;
    std::size_t bytes;
    bool mapped;
    unsigned char* top;  // end of what it handed out, once it is no longer the current chunk
  };

  void* take_slow(std::size_t size) noexcept;
  bool new_chunk(std::size_t bytes) noexcept;

  std::vector<Chunk> chunks_;
  unsigned char* next_ = nullptr;
  unsigned char* last_ = nullptr;  // start of the block handed out last, in the current chunk
  std::size_t left_ = 0;           // always a multiple of kAlign
  std::size_t used_ = 0;
  std::size_t budget_;
};

}  // namespace vyr::render
