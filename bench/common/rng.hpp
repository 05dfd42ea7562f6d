#pragma once
// splitmix64: benchmark inputs are the same on every machine and every run.
#include <cstdint>

namespace bench {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return uint32_t(next() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }
  double unit() { return double(next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t s_;
};

}  // namespace bench
