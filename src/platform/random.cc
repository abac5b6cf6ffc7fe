#include "platform/random.h"

namespace datafix::platform {

namespace {

// The finalizer of SplitMix64: every bit of `value` reaches every bit of the result.
std::uint64_t Avalanche(std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9u;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebu;
  return value ^ (value >> 31);
}

}  // namespace

std::uint32_t RandomBits() {
  static const std::uint64_t seed = detail::RandomSeed();
  static std::uint64_t counter = 0;
  return static_cast<std::uint32_t>(Avalanche(seed + ++counter * 0x9e3779b97f4a7c15u));
}

}  // namespace datafix::platform
