#ifndef DATAFIX_PLATFORM_CONTENT_HASH_H_
#define DATAFIX_PLATFORM_CONTENT_HASH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

// A 64-bit hash of a file's content, kept in memory (never in a name) where a file system's
// times are too coarse to tell another program's save from the content that was read.
namespace datafix::platform {

// A 64-bit hash of some bytes and of their number, given piece by piece, so that a file need
// not be read whole. It tells content apart that another program saved, not content forged to
// collide: who can forge it can write the file itself. Four independent lanes of one multiply
// per eight bytes keep it several times faster than reading the bytes from disk.
class ContentHash {
 public:
  // For `size` bytes in all.
  explicit ContentHash(std::uint64_t size);

  // Takes the next `size` bytes at `data`.
  void Add(const char* data, std::size_t size);

  // The hash of all the bytes taken.
  std::uint64_t Value() const;

 private:
  static constexpr std::size_t kStride = 32;
  using Lanes = std::array<std::uint64_t, 4>;

  // Takes the kStride bytes at `block` into `lanes`, eight bytes into each.
  static void Step(Lanes& lanes, const char* block);

  std::uint64_t size_;
  Lanes lanes_;
  char block_[kStride] = {};
  std::size_t pending_ = 0;
};

// The ContentHash of `text`.
std::uint64_t HashOfContent(const std::string& text);

// Whether `file`, read from its position on in pieces, holds exactly `size` bytes whose
// ContentHash is `content`.
bool HoldsContent(const File& file, std::uint64_t size, std::uint64_t content);

}  // namespace datafix::platform

#endif  // DATAFIX_PLATFORM_CONTENT_HASH_H_
