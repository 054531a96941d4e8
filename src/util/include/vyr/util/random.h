// A per-thread pseudo-random generator of uniform 64-bit outputs (for jitter, never for keys:
// keys take the operating system's random source).
#pragma once

#include <cstdint>

namespace vyr {

// The next output of the calling thread's generator. Each thread's generator is seeded from the
// operating system's random source on first use unless seed_thread_random() came first.
uint64_t random_u64();

// Seeds the calling thread's generator, so a test gets a fixed sequence.
void seed_thread_random(uint64_t seed);

}  // namespace vyr
