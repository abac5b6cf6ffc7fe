// What a file system does that the tool must allow for, told by its type.

#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace datafix::platform::detail {

namespace {

// The f_type values of statfs (linux/magic.h, and fs/fuse for FUSE).
constexpr std::uint64_t kMsdosMagic = 0x4d44;
constexpr std::uint64_t kExfatMagic = 0x2011bab0;
constexpr std::uint64_t kFuseMagic = 0x65735546;
constexpr std::uint64_t kNtfs3Magic = 0x7366746e;
constexpr std::uint64_t kNtfsMagic = 0x5346544e;

FileSystemTraits TraitsOfType(std::uint64_t type) {
  FileSystemTraits traits;
  traits.behind_fuse = type == kFuseMagic;
  // FAT and exFAT replace by a removal and a rename; a FUSE driver (ntfs-3g, exfat-fuse,
  // fusefat) promises nothing of its renames; the kernel's NTFS drivers are not known to do
  // better.
  traits.rename_may_lose_target = type == kMsdosMagic || type == kExfatMagic ||
                                  traits.behind_fuse || type == kNtfs3Magic || type == kNtfsMagic;
  // FAT keeps times in steps of 2 s, exFAT of 10 ms; behind FUSE it may be either.
  traits.coarse_times = type == kMsdosMagic || type == kExfatMagic || traits.behind_fuse;
  return traits;
}

}  // namespace

FileSystemTraits FileSystemOf(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) {
    // Unknown: assume the worst, which costs a rename, a read-back and a flush of each file,
    // never data.
    FileSystemTraits unknown;
    unknown.rename_may_lose_target = true;
    unknown.coarse_times = true;
    unknown.behind_fuse = true;
    return unknown;
  }
  return TraitsOfType(static_cast<std::uint64_t>(st.f_type));
}

FileSystemTraits FileSystemOfDirectory(const std::shared_ptr<const File>& dir) {
  // A run works in a few directories, file after file. The weak pointer keeps each entry's
  // control block, so no other directory object can ever be taken for one of these.
  constexpr std::size_t kMaxKnown = 4;
  static std::deque<std::pair<std::weak_ptr<const File>, FileSystemTraits>>& known =
      *new std::deque<std::pair<std::weak_ptr<const File>, FileSystemTraits>>;
  for (const auto& [entry, traits] : known) {
    if (!entry.owner_before(dir) && !dir.owner_before(entry) && !entry.expired()) return traits;
  }
  const FileSystemTraits traits = FileSystemOf(Fd(*dir));
  known.emplace_front(dir, traits);
  if (known.size() > kMaxKnown) known.pop_back();
  return traits;
}

FileSystemTraits FileSystemOfDevice(int fd, dev_t device) {
  static dev_t last_device = 0;
  static std::optional<FileSystemTraits> last;
  if (!last || last_device != device) {
    last = FileSystemOf(fd);
    last_device = device;
  }
  return *last;
}

}  // namespace datafix::platform::detail
