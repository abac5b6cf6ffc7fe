// Temporary files: their names, creating them, and dealing with those that a replacement
// left behind.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace datafix::platform {

using detail::Fd;
using detail::FindDirectory;
using detail::FoundDirectory;
using detail::OpenStream;
using detail::Outcome;
using detail::ProcessUser;
using detail::RenameNoReplace;

namespace {

// A temporary file is named after its target and the content it is to hold:
// ".datafix-<target>-<8 random hex digits>-<16 hex digits of ContentHash>.tmp". Hidden, so
// listings skip it, and never a match for a pattern like "*.ini". A target name too long to
// fit is cut and followed by "~" and a hash of the whole name. Earlier versions, and Windows,
// name it without the content's hash and mark a complete one by renaming it to end in ".new";
// such names are still recognised.
constexpr char kStagingPrefix[] = ".datafix-";
constexpr char kWritingSuffix[] = ".tmp";
constexpr char kCompleteSuffix[] = ".new";
constexpr std::size_t kSuffixLength = sizeof kWritingSuffix - 1;
constexpr std::size_t kRandomDigits = 8;
constexpr std::size_t kMaxKeptName = 160;
constexpr std::size_t kHashDigits = 16;
constexpr std::size_t kContentDigits = 16;

std::string Hex(std::uint64_t value, std::size_t digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(digits, '0');
  for (std::size_t at = digits; at > 0; --at, value >>= 4) text[at - 1] = kDigits[value & 0xF];
  return text;
}

bool IsLowerHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The 64-bit FNV-1a hash of `text`'s bytes.
std::uint64_t Fnv1a(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

// What stands for the target `name` in the names of its temporary files: the name itself,
// or, when it is longer than kMaxKeptName bytes, its first bytes up to a UTF-8 character
// boundary, "~" and its hash.
std::string StagingStem(const std::string& name) {
  if (name.size() <= kMaxKeptName) return name;
  std::size_t cut = kMaxKeptName;
  // A UTF-8 character has at most three continuation bytes (10xxxxxx) after its first.
  for (int back = 0; back < 3 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80; ++back) {
    --cut;
  }
  return name.substr(0, cut) + "~" + Hex(Fnv1a(name), kHashDigits);
}

// What the name of a temporary file of this tool tells.
struct StagingName {
  // The target's name; empty when the name was shortened and cannot be told.
  std::string target;
  // Whether its content was on disk before it was to take the target's place (".new").
  bool complete = false;
  // The ContentHash of the content it is to hold, where its name tells it.
  std::optional<std::uint64_t> content;
};

// Whether `text` ends, after `from`, in "-" and `digits` lowercase hexadecimal digits.
bool EndsInDashAndHex(const std::string& text, std::size_t from, std::size_t digits) {
  return text.size() >= from + 1 + digits && text[text.size() - digits - 1] == '-' &&
         IsLowerHex(text.substr(text.size() - digits));
}

// What `name` tells as the name of a temporary file of this tool; nothing when it is not one.
std::optional<StagingName> ParseStagingName(const std::string& name) {
  constexpr std::size_t kPrefixLength = sizeof kStagingPrefix - 1;
  if (name.size() < kPrefixLength + kSuffixLength ||
      name.compare(0, kPrefixLength, kStagingPrefix) != 0) {
    return std::nullopt;
  }
  const std::string suffix = name.substr(name.size() - kSuffixLength);
  if (suffix != kWritingSuffix && suffix != kCompleteSuffix) return std::nullopt;
  // The stem, the random digits and, for a ".tmp" name, maybe the content's hash.
  std::string rest = name.substr(kPrefixLength, name.size() - kPrefixLength - kSuffixLength);
  StagingName staging;
  staging.complete = suffix == kCompleteSuffix;
  if (!staging.complete && EndsInDashAndHex(rest, 0, kContentDigits) &&
      EndsInDashAndHex(rest.substr(0, rest.size() - 1 - kContentDigits), 1, kRandomDigits)) {
    staging.content = std::stoull(rest.substr(rest.size() - kContentDigits), nullptr, 16);
    rest.resize(rest.size() - 1 - kContentDigits);
  }
  if (!EndsInDashAndHex(rest, 1, kRandomDigits)) return std::nullopt;
  std::string stem = rest.substr(0, rest.size() - 1 - kRandomDigits);
  if (stem.size() <= kMaxKeptName) {
    staging.target = std::move(stem);
    return staging;
  }
  const std::size_t tilde = stem.size() - 1 - kHashDigits;
  if (stem.size() > kMaxKeptName + 1 + kHashDigits || stem[tilde] != '~' ||
      !IsLowerHex(stem.substr(tilde + 1))) {
    return std::nullopt;
  }
  return staging;
}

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

// A 64-bit hash of some bytes and of their number, which tells a complete copy of them from
// one cut short or partly unwritten; given the bytes piece by piece, so that a file need not be
// read whole. Not a defence against anyone who writes such a file on purpose: who can, can
// write the target itself. Four independent lanes of one multiply per eight bytes keep it
// several times faster than writing the bytes out.
class ContentHash {
 public:
  // For `size` bytes in all.
  explicit ContentHash(std::uint64_t size) : size_(size), lanes_{size, kOdd1, kOdd2, ~size} {}

  // Takes the next `size` bytes at `data`.
  void Add(const char* data, std::size_t size) {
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

  // The hash of all the bytes taken.
  std::uint64_t Value() const {
    ContentHash last = *this;
    std::fill(last.block_ + last.pending_, last.block_ + kStride, '\0');
    Step(last.lanes_, last.block_);
    std::uint64_t hash = size_;
    for (const std::uint64_t lane : last.lanes_) hash = RotateLeft(hash ^ lane, 31) * kOdd2;
    return Avalanche(hash);
  }

 private:
  static constexpr std::uint64_t kOdd1 = 0x9e3779b97f4a7c15u;
  static constexpr std::uint64_t kOdd2 = 0xbf58476d1ce4e5b9u;
  static constexpr std::size_t kStride = 32;

  using Lanes = std::array<std::uint64_t, 4>;

  // Takes the kStride bytes at `block` into `lanes`, eight bytes into each.
  static void Step(Lanes& lanes, const char* block) {
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      lanes[i] = RotateLeft(lanes[i] ^ LittleEndian(block + 8 * i), 29) * kOdd1;
    }
  }

  std::uint64_t size_;
  Lanes lanes_;
  char block_[kStride] = {};
  std::size_t pending_ = 0;
};

// The ContentHash of `text`.
std::uint64_t HashOf(const std::string& text) {
  ContentHash hash(text.size());
  hash.Add(text.data(), text.size());
  return hash.Value();
}

// Whether the open file `fd`, of `size` bytes, holds exactly the content whose ContentHash is
// `content`.
bool HoldsContent(int fd, std::uint64_t size, std::uint64_t content) {
  ContentHash hash(size);
  std::vector<char> buffer(std::size_t{1} << 20);
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    hash.Add(buffer.data(), static_cast<std::size_t>(count));
    done += static_cast<std::uint64_t>(count);
  }
  return done == size && hash.Value() == content;
}

// A random seed for the names of this process's temporary files, taken once.
std::uint64_t Seed() {
  static const std::uint64_t seed = [] {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
      // Before the kernel has gathered randomness (early at boot), the clock and the process
      // still set runs apart; creating the file exclusively settles any clash.
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      value =
          static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
    }
    return value;
  }();
  return seed;
}

// Eight hexadecimal digits for the name of a temporary file, different at each call and
// unforeseeable without the seed.
std::string RandomDigits() {
  static std::uint64_t counter = 0;
  return Hex(Avalanche(Seed() + ++counter * 0x9e3779b97f4a7c15u), kRandomDigits);
}

}  // namespace

namespace detail {

File CreateStaging(const File& dir, const std::string& name, const std::string& content,
                   std::string* staging) {
  const std::string stem = StagingStem(name);
  const std::string tail = "-" + Hex(HashOf(content), kContentDigits) + kWritingSuffix;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = kStagingPrefix + stem + "-" + RandomDigits() + tail;
    File file(::openat(Fd(dir), candidate.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
    if (file.IsOpen()) {
      *staging = std::move(candidate);
      return file;
    }
    if (errno != EEXIST) return file;
  }
  return {};
}

}  // namespace detail

void RemoveAbandonedStaging(const std::string& dir) {
  // The writer of a temporary file holds an exclusive flock on it while it writes it, and the
  // kernel drops the lock however the writer's process ends: a lock that can be taken marks
  // a file that nobody is still writing. Where the file system has no flock, nothing is
  // touched. A file that another run has written and closed but not yet renamed (it waits
  // for its batch's flush) may be removed; that costs no data: that run's rename then fails
  // and leaves its target with the old content.
  const FoundDirectory found = FindDirectory(dir, ProcessUser());
  if (found.outcome != Outcome::kFound) return;
  const int dir_fd = Fd(*found.dir.file);
  std::vector<std::string> names;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> stream = OpenStream(*found.dir.file);
    if (!stream) return;
    while (const dirent* entry = ::readdir(stream.get())) {
      if (ParseStagingName(entry->d_name)) names.emplace_back(entry->d_name);
    }
  }
  for (const std::string& name : names) {
    const std::optional<StagingName> staging = ParseStagingName(name);
    const File file(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    if (!file.IsOpen() || ::fstat(Fd(file), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (::flock(Fd(file), LOCK_EX | LOCK_NB) != 0) continue;
    // The name must still be the file that was found abandoned.
    struct stat named {};
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      continue;
    }
    if (!staging->target.empty()) {
      // A target that is there holds its whole old or its whole new content.
      struct stat target {};
      if (::fstatat(dir_fd, staging->target.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) continue;
        // Gone, where the file system's replacing rename is a removal and a rename and the
        // system stopped between them: the complete new content is all there is. Made durable
        // first, as it would have been before that rename.
        const bool complete =
            staging->complete || (staging->content &&
                                  HoldsContent(Fd(file), static_cast<std::uint64_t>(opened.st_size),
                                               *staging->content) &&
                                  ::fsync(Fd(file)) == 0);
        if (complete && (RenameNoReplace(dir_fd, name, staging->target) || errno != EEXIST)) {
          continue;
        }
      }
    }
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

}  // namespace datafix::platform
