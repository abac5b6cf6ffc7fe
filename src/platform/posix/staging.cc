// Temporary files: creating them, and dealing with those that a replacement
// left behind.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/staging_name.h"

namespace datafix::platform {

using detail::Fd;
using detail::FileSystemOfDirectory;
using detail::FindDirectory;
using detail::FoundDirectory;
using detail::HoldsContent;
using detail::OpenStream;
using detail::Outcome;
using detail::ProcessUser;
using detail::RenameNoReplace;

namespace {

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

// The finalizer of SplitMix64: every bit of `value` reaches every bit of the result.
std::uint64_t Avalanche(std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9u;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebu;
  return value ^ (value >> 31);
}

// 32 bits for the name of a temporary file, different at each call and unforeseeable without
// the seed.
std::uint32_t RandomBits() {
  static std::uint64_t counter = 0;
  return static_cast<std::uint32_t>(Avalanche(Seed() + ++counter * 0x9e3779b97f4a7c15u));
}

}  // namespace

namespace detail {

File CreateStaging(const File& dir, const std::string& name, std::string* staging) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = MakeStagingName(name, RandomBits());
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

std::vector<std::string> RemoveAbandonedStaging(const std::string& dir) {
  // The writer of a temporary file holds an exclusive flock on it while it writes it, and the
  // kernel drops the lock however the writer's process ends: a lock that can be taken marks
  // a file that nobody is still writing. Where the file system has no flock, nothing is
  // touched. A file that another run has written and closed but not yet renamed (it waits
  // for its batch's flush) may be removed; that costs no data: that run's rename then fails
  // and leaves its target with the old content.
  std::vector<std::string> waiting;
  const FoundDirectory found = FindDirectory(dir, ProcessUser());
  if (found.outcome != Outcome::kFound) return waiting;
  const int dir_fd = Fd(*found.dir.file);
  std::vector<std::string> names;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> stream = OpenStream(*found.dir.file);
    if (!stream) return waiting;
    while (const dirent* entry = ::readdir(stream.get())) {
      if (ParseStagingName(entry->d_name)) names.emplace_back(entry->d_name);
    }
  }
  if (names.empty()) return waiting;
  const bool may_lose_target = FileSystemOfDirectory(found.dir.file).rename_may_lose_target;
  for (const std::string& name : names) {
    const StagingName staging = *ParseStagingName(name);
    // What stays may be the only copy of its target's content.
    const auto stays = [&] {
      if (staging.target) waiting.push_back(*staging.target);
    };
    const File file(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    if (!file.IsOpen()) {
      // Who still writes it cannot be told: a regular file stays. A link or directory named
      // like ours is someone else's.
      struct stat there {};
      if (::fstatat(dir_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(there.st_mode)) {
        stays();
      }
      continue;
    }
    if (::fstat(Fd(file), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (::flock(Fd(file), LOCK_EX | LOCK_NB) != 0) {
      stays();
      continue;
    }
    // The name must still be the file that was found abandoned.
    struct stat named {};
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      continue;
    }
    // A run marks a file complete only just before a rename that may lose its target on the
    // file system it writes on: beside a missing target such a file is evidence that the
    // rename lost it rather than that it was removed on purpose, whatever file system the
    // folder is on now (it may since have been copied from a FAT stick as it was), and it
    // takes the target's place. An earlier version named every file for its content, on any
    // file system: such a file is that evidence only where a rename may lose its target here,
    // and only when every byte is there. Removed, either could be the last copy. A target
    // that is there holds its whole old or its whole new content.
    if (staging.target && (staging.complete || (staging.content && may_lose_target))) {
      struct stat target {};
      if (::fstatat(dir_fd, staging.target->c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
          stays();
          continue;
        }
        const bool complete =
            staging.complete ||
            HoldsContent(Fd(file), static_cast<std::uint64_t>(opened.st_size), *staging.content);
        if (complete) {
          // An earlier version's file is made durable first, as it would have been before the
          // rename. Never put over a file that appeared meanwhile: that one is newer.
          if ((staging.complete || ::fsync(Fd(file)) == 0) &&
              RenameNoReplace(dir_fd, name, *staging.target)) {
            continue;
          }
          if (errno != EEXIST) {
            stays();
            continue;
          }
        }
      }
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) stays();
  }
  return waiting;
}

}  // namespace datafix::platform
