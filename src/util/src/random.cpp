/*
 * Gives each thread its own pseudo-random stream through a thread_local generator. The generator
 * seeds itself on first use from getrandom, or from the steady clock when getrandom fails or
 * returns fewer than eight bytes. seed_thread_random replaces only the calling thread's state, so
 * a fixed seed makes that thread's sequence repeatable.
 */
#include "vyr/util/random.h"

#include <sys/random.h>

#include <chrono>

namespace vyr {

namespace {

// xoshiro256** seeded through splitmix64.
struct Generator {
  uint64_t s[4] = {0, 0, 0, 0};
  bool seeded = false;

  static uint64_t splitmix(uint64_t* x) {
    uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  void seed(uint64_t v) {
    // Four successive splitmix outputs from v fill the state; setting seeded stops next() from
    // reseeding over it.
    for (auto& word : s) word = splitmix(&v);
    seeded = true;
  }
  uint64_t next() {
    if (!seeded) {
      uint64_t v = 0;
      if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      }
      seed(v);
    }
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

thread_local Generator generator;

}  // namespace

uint64_t random_u64() { return generator.next(); }

void seed_thread_random(uint64_t seed) { generator.seed(seed); }

}  // namespace vyr
