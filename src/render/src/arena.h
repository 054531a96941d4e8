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
  void* take(std::size_t size) noexcept;

  // Grows the block at `p`, `size` bytes long, to `new_size` bytes where it lies, when it is the
  // last block handed out and the chunk has room. False (nothing changed) otherwise.
  bool extend(void* p, std::size_t size, std::size_t new_size) noexcept;

  // Bytes handed out so far.
  std::size_t used() const { return used_; }

  // Bytes that arenas of this process hold in chunks mapped on their own (those of big
  // documents), counting every arena alive. An arena gives its chunks back when it goes.
  static std::size_t mapped_bytes() noexcept;

 private:
  struct Chunk {
    void* base;
    std::size_t bytes;
    bool mapped;
  };

  bool new_chunk(std::size_t bytes) noexcept;

  std::vector<Chunk> chunks_;
  unsigned char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t used_ = 0;
  std::size_t budget_;
};

}  // namespace vyr::render
