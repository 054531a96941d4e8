// Gumbo parses into an Arena. Besides speed, this lets us skip Gumbo's tree destructor (it
// recurses, and deep input would exhaust the stack), and it caps what one parse may allocate:
// the tree builder's reconstruction of formatting elements can turn a small hostile input
// into a huge tree.
#pragma once

#include <gumbo.h>

#include <csetjmp>
#include <cstddef>
#include <limits>

#include "arena.h"

namespace vyr::render {

class GumboArena {
 public:
  // Default: no cap.
  explicit GumboArena(std::size_t budget = std::numeric_limits<std::size_t>::max())
      : arena_(budget) {}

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
  // Called from inside Gumbo, which never checks for null: leaves by longjmp, holding no
  // object with a destructor.
  static void* allocate(void* self, std::size_t size) {
    auto* me = static_cast<GumboArena*>(self);
    void* p = me->arena_.take(size);
    if (p == nullptr) std::longjmp(me->out_of_budget_, 1);
    return p;
  }
  static void deallocate(void*, void*) {}

  Arena arena_;
  std::jmp_buf out_of_budget_;
};

}  // namespace vyr::render
