#include "platform/content_hash.h"

#include <algorithm>
#include <vector>

namespace datafix::platform {

namespace {

constexpr std::uint64_t kOdd1 = 0x9e3779b97f4a7c15u;
constexpr std::uint64_t kOdd2 = 0xbf58476d1ce4e5b9u;

// The finalizer of SplitMix64: every bit of `value` reaches every bit of the result.
std::uint64_t Avalanche(std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9u;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebu;
  return value ^ (value >> 31);
}

std::uint64_t RotateLeft(std::uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

// The eight bytes at `data` as a little-endian number, the same on every machine.
std::uint64_t LittleEndian(const char* data) {
  const auto byte = [data](int i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  };
  return byte(0) | byte(1) | byte(2) | byte(3) | byte(4) | byte(5) | byte(6) | byte(7);
}

}  // namespace

ContentHash::ContentHash(std::uint64_t size) : size_(size), lanes_{size, kOdd1, kOdd2, ~size} {}

void ContentHash::Add(const char* data, std::size_t size) {
  if (pending_ > 0) {
    const std::size_t count = std::min(size, kStride - pending_);
    std::copy(data, data + count, block_ + pending_);
    pending_ += count;
    data += count;
    size -= count;
    if (pending_ < kStride) return;
    Step(lanes_, block_);
    pending_ = 0;
  }
  // In a local copy, which the bytes read cannot alias, the lanes stay in registers.
  Lanes lanes = lanes_;
  for (; size >= kStride; data += kStride, size -= kStride) Step(lanes, data);
  lanes_ = lanes;
  std::copy(data, data + size, block_);
  pending_ = size;
}

std::uint64_t ContentHash::Value() const {
  ContentHash last = *this;
  std::fill(last.block_ + last.pending_, last.block_ + kStride, '\0');
  Step(last.lanes_, last.block_);
  std::uint64_t hash = size_;
  for (const std::uint64_t lane : last.lanes_) hash = RotateLeft(hash ^ lane, 31) * kOdd2;
  return Avalanche(hash);
}

void ContentHash::Step(Lanes& lanes, const char* block) {
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    lanes[i] = RotateLeft(lanes[i] ^ LittleEndian(block + 8 * i), 29) * kOdd1;
  }
}

std::uint64_t HashOfContent(const std::string& text) {
  ContentHash hash(text.size());
  hash.Add(text.data(), text.size());
  return hash.Value();
}

bool HoldsContent(const File& file, std::uint64_t size, std::uint64_t content) {
  ContentHash hash(size);
  // One byte more than the file should hold tells, in one read, that it holds more.
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)) + 1);
  std::uint64_t done = 0;
  for (;;) {
    const std::int64_t count = ReadSome(file, buffer.data(), buffer.size());
    if (count < 0) return false;
    if (count == 0) break;
    hash.Add(buffer.data(), static_cast<std::size_t>(count));
    done += static_cast<std::uint64_t>(count);
    if (done > size) return false;
  }
  return done == size && hash.Value() == content;
}

}  // namespace datafix::platform
