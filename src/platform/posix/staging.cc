// Temporary files: creating them, and dealing with those that a replacement
// left behind.

#include "platform/staging.h"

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

#include "platform/content_hash.h"
#include "platform/platform.h"
#include "platform/policy.h"
#include "platform/posix/internal.h"
#include "platform/random.h"
#include "platform/staging_name.h"

namespace datafix::platform {

using detail::Fd;
using detail::FileSystemOfDirectory;
using detail::FindDirectory;
using detail::FoundDirectory;
using detail::OpenStream;
using detail::Outcome;
using detail::ProcessUser;
using detail::RenameNoReplace;

namespace detail {

std::uint64_t RandomSeed() {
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
}

File CreateStaging(const File& dir, const std::string& name, std::string* staging) {
  return CreateStagingFile(
      name,
      [&dir](const std::string& candidate, File* file) {
        *file = File(::openat(Fd(dir), candidate.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
        if (file->IsOpen()) return Created::kDone;
        return errno == EEXIST ? Created::kTryAgain : Created::kFailed;
      },
      staging);
}

}  // namespace detail

namespace {

// Settles the leftover `name` in the directory `dir_fd`, on a file system where a rename may lose
// its target if `may_lose_target`; true when it stays.
bool SettleLeftover(int dir_fd, const std::string& name, bool may_lose_target) {
  LeftoverFacts facts;
  facts.name = *ParseStagingName(name);
  facts.may_lose_target_here = may_lose_target;
  const File file(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  struct stat opened {};
  if (!file.IsOpen()) {
    // Who still writes it cannot be told. A link or directory named like ours is someone
    // else's.
    struct stat there {};
    facts.ours =
        ::fstatat(dir_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode);
    facts.in_use = true;
  } else if (::fstat(Fd(file), &opened) == 0 && S_ISREG(opened.st_mode)) {
    facts.in_use = ::flock(Fd(file), LOCK_EX | LOCK_NB) != 0;
    // The name must still be the file that was found abandoned.
    struct stat named {};
    facts.ours =
        facts.in_use || (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino);
  }
  if (NeedsTarget(facts)) {
    struct stat target {};
    facts.target = ::fstatat(dir_fd, facts.name.target->c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0
                       ? TargetState::kThere
                   : errno == ENOENT ? TargetState::kMissing
                                     : TargetState::kUnknown;
  }
  LeftoverFate fate = DecideLeftover(facts);
  if (fate == LeftoverFate::kRestoreIfWhole) {
    // An earlier version's file is made durable first, as it would have been before the
    // rename.
    fate = HoldsContent(file, static_cast<std::uint64_t>(opened.st_size), *facts.name.content)
               ? (::fsync(Fd(file)) == 0 ? LeftoverFate::kRestore : LeftoverFate::kKeep)
               : LeftoverFate::kRemove;
  }
  if (fate == LeftoverFate::kRestore) {
    // Never put over a file that appeared meanwhile: that one is newer, and this one goes.
    if (RenameNoReplace(dir_fd, name, *facts.name.target)) return false;
    fate = errno == EEXIST ? LeftoverFate::kRemove : LeftoverFate::kKeep;
  }
  if (fate == LeftoverFate::kRemove && ::unlinkat(dir_fd, name.c_str(), 0) != 0) return true;
  return fate == LeftoverFate::kKeep;
}

}  // namespace

std::vector<std::string> SettleLeftovers(const std::string& dir) {
  // The writer of a temporary file holds an exclusive flock on it while it writes it, and the
  // kernel drops the lock however the writer's process ends: a lock that can be taken marks
  // a file that nobody is still writing. Where the file system has no flock, nothing is
  // touched. A file that another run has written and closed but not yet renamed (it waits
  // for its batch's flush) may be removed; that costs no data: that run's rename then fails
  // and leaves its target with the old content.
  std::vector<std::string> waiting;
  const FoundDirectory found = FindDirectory(dir, ProcessUser());
  if (found.outcome != Outcome::kFound) return waiting;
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
    // What stays may be the only copy of its target's content.
    if (SettleLeftover(Fd(*found.dir.file), name, may_lose_target)) {
      if (const std::optional<StagingName> staging = ParseStagingName(name); staging->target) {
        waiting.push_back(*staging->target);
      }
    }
  }
  return waiting;
}

}  // namespace datafix::platform
