// Giving memory back to the system after a large passing allocation.
#pragma once

namespace vyr {

// Returns the allocator's free memory to the system, in every thread's arena. For the end of a
// rare, large passing allocation (a page of a topic's whole history read on a task's thread):
// each such thread leaves its peak in an arena of its own, which the allocator otherwise keeps
// for good, so the process would grow with every new thread that read one. A no-op where the C
// library has no such call. Any thread; costs a walk of the free lists.
void release_free_memory();

}  // namespace vyr
