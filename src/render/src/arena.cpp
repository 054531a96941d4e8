#include "arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace vyr::render {
namespace {

constexpr std::size_t kFirstChunk = 64 * 1024;
constexpr std::size_t kMappedChunk = Arena::kMappedChunkBytes;

std::atomic<std::size_t> mapped_total{0};

// The one mapped chunk kept for the next arena, or null.
std::atomic<void*> kept_chunk{nullptr};

// Large chunks are mapped on their own and asked to use huge pages: a megabyte body otherwise
// spends much of its parse in page faults.
void* map_chunk() {
  if (void* chunk = kept_chunk.exchange(nullptr)) return chunk;
  void* chunk =
      mmap(nullptr, kMappedChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (chunk == MAP_FAILED) return nullptr;
  madvise(chunk, kMappedChunk, MADV_HUGEPAGE);  // a hint only
  mapped_total.fetch_add(kMappedChunk, std::memory_order_relaxed);
  return chunk;
}

void unmap_chunk(void* chunk) {
  munmap(chunk, kMappedChunk);
  mapped_total.fetch_sub(kMappedChunk, std::memory_order_relaxed);
}

// Keeps `chunk`, its pages in place, for the next arena that needs one, unless one is kept
// already.
void keep_chunk(void* chunk) {
  void* none = nullptr;
  if (!kept_chunk.compare_exchange_strong(none, chunk)) unmap_chunk(chunk);
}

}  // namespace

std::size_t Arena::mapped_bytes() noexcept { return mapped_total.load(std::memory_order_relaxed); }

Arena::~Arena() {
  // A body that needed one mapped chunk leaves it for the next such body (bodies of some tens
  // of kilobytes would otherwise fault it in each time); a longer body gives all of its chunks
  // back: it takes tens of megabytes, which would stay resident for the rest of the process.
  const auto mapped =
      std::count_if(chunks_.begin(), chunks_.end(), [](const Chunk& c) { return c.mapped; });
  for (const Chunk& c : chunks_) {
    if (!c.mapped) {
      std::free(c.base);
    } else if (mapped == 1) {
      keep_chunk(c.base);
    } else {
      unmap_chunk(c.base);
    }
  }
}

bool Arena::new_chunk(std::size_t bytes) noexcept {
  if (chunks_.size() == chunks_.capacity()) {
    try {
      chunks_.reserve(chunks_.empty() ? 16 : 2 * chunks_.size());
    } catch (...) {
      return false;
    }
  }
  Chunk c{nullptr, bytes, bytes == kMappedChunk, nullptr};
  c.base = static_cast<unsigned char*>(c.mapped ? map_chunk() : std::malloc(bytes));
  if (c.base == nullptr) return false;
  if (!chunks_.empty()) chunks_.back().top = next_;
  chunks_.push_back(c);  // cannot throw: capacity reserved
  next_ = c.base;
  last_ = nullptr;
  left_ = bytes;
  return true;
}

bool Arena::extend(void* p, std::size_t new_size) noexcept {
  if (p == nullptr || p != last_) return false;
  if (new_size > std::numeric_limits<std::size_t>::max() - kAlign) return false;
  const std::size_t rounded = new_size == 0 ? kAlign : (new_size + kAlign - 1) & ~(kAlign - 1);
  const std::size_t size = static_cast<std::size_t>(next_ - last_);
  if (rounded <= size) return true;
  const std::size_t more = rounded - size;
  if (more > left_ || more > budget_ - used_) return false;
  used_ += more;
  next_ += more;
  left_ -= more;
  return true;
}

std::size_t Arena::room_from(const void* p) const noexcept {
  // Compared as addresses: the chunks are unrelated objects.
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  for (auto c = chunks_.rbegin(); c != chunks_.rend(); ++c) {
    const auto base = reinterpret_cast<std::uintptr_t>(c->base);
    const auto top = reinterpret_cast<std::uintptr_t>(c == chunks_.rbegin() ? next_ : c->top);
    if (at >= base && at - base < c->bytes) return at < top ? top - at : 0;
  }
  return 0;
}

void* Arena::take_slow(std::size_t size) noexcept {
  if (size > std::numeric_limits<std::size_t>::max() - kAlign) return nullptr;
  size = size == 0 ? kAlign : (size + kAlign - 1) & ~(kAlign - 1);
  if (size > budget_ - used_) return nullptr;
  if (left_ < size) {
    // Chunks grow with the document, so a small body costs little.
    std::size_t want =
        chunks_.empty() ? kFirstChunk : std::min(4 * chunks_.back().bytes, kMappedChunk);
    if (want < size) want = size;  // one oversized block of its own
    if (!new_chunk(want)) return nullptr;
  }
  used_ += size;
  void* p = next_;
  last_ = next_;
  next_ += size;
  left_ -= size;
  return p;
}

}  // namespace vyr::render
