// Gumbo parses into an Arena. Besides speed, this lets us skip Gumbo's tree destructor (it
// recurses, and deep input would exhaust the stack), and it caps what one parse may allocate:
// the tree builder's reconstruction of formatting elements can turn a small hostile input
// into a huge tree. It also caps the processor time of one parse, a last line of defence
// behind the nesting guard (the tree builder allocates as it goes, so the check runs often).
#pragma once

#include <gumbo.h>

#include <time.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "arena.h"

namespace vyr::render {

class GumboArena {
 public:
  // Default: no cap.
  // `cpu_seconds`: processor time the parse may use. Default: no limit.
  explicit GumboArena(std::size_t budget = std::numeric_limits<std::size_t>::max(),
                      double cpu_seconds = 0)
      : arena_(budget), cpu_limit_ns_(static_cast<std::int64_t>(cpu_seconds * 1e9)) {}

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
    // The clock is first read at the first check rather than here: reading a thread's processor
    // time is a system call, which would cost a small body's parse a noticeable part of its
    // time. The parse runs at most one more stretch between checks before the limit counts.
    deadline_ns_ = 0;
    allocations_ = 0;
    if (setjmp(out_of_budget_) != 0) return nullptr;
    return gumbo_parse_with_options(&options, data, size);
  }

 private:
  // Called from inside Gumbo, which never checks for null: leaves by longjmp, holding no
  // object with a destructor.
  static void* allocate(void* self, std::size_t size) {
    auto* me = static_cast<GumboArena*>(self);
    void* p = me->arena_.take(size);
    if (p == nullptr) std::longjmp(me->out_of_budget_, 1);
    // Zeroed: the parser leaves a few fields it reads unset (the document's quirks mode in a
    // fragment parse), which must not depend on what the memory held before.
    std::memset(p, 0, size);
    if (me->cpu_limit_ns_ > 0 && (++me->allocations_ & 1023) == 0) {
      const std::int64_t now = thread_cpu_ns();
      if (me->deadline_ns_ == 0) {
        me->deadline_ns_ = now + me->cpu_limit_ns_;
      } else if (now > me->deadline_ns_) {
        std::longjmp(me->out_of_budget_, 1);
      }
    }
    return p;
  }

  static std::int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  static void deallocate(void*, void*) {}

  Arena arena_;
  std::int64_t cpu_limit_ns_;
  std::int64_t deadline_ns_ = 0;  // 0: not read yet
  std::uint64_t allocations_ = 0;
  std::jmp_buf out_of_budget_;
};

}  // namespace vyr::render
