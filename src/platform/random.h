#ifndef DATAFIX_PLATFORM_RANDOM_H_
#define DATAFIX_PLATFORM_RANDOM_H_

#include <cstdint>

namespace datafix::platform {

// 32 bits that differ from call to call and from process to process, unforeseeable without the
// process's seed: for the names of temporary files and for pauses that must not fall into step
// with another process's; never for secrets.
std::uint32_t RandomBits();

namespace detail {

// The seed of this process's RandomBits, taken once from what the system offers (posix/ and
// win32/ each give one).
std::uint64_t RandomSeed();

}  // namespace detail

}  // namespace datafix::platform

#endif  // DATAFIX_PLATFORM_RANDOM_H_
