// Listing the files of a directory that match a pattern.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace datafix::platform {

using detail::FindDirectory;
using detail::Follow;
using detail::FoundDirectory;
using detail::OpenStream;
using detail::Outcome;
using detail::ProcessUser;
using detail::Walk;

namespace detail {

std::unique_ptr<DIR, int (*)(DIR*)> OpenStream(const File& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> stream(nullptr, ::closedir);
  const int fd = ::openat(Fd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return stream;
  stream.reset(::fdopendir(fd));
  if (!stream) ::close(fd);
  return stream;
}

}  // namespace detail

Listing ListFiles(const std::string& dir, const std::string& pattern) {
  Listing listing;
  const uid_t user = ProcessUser();
  const FoundDirectory found = FindDirectory(dir, user);
  if (found.outcome != Outcome::kFound) {
    // Nothing there, or not a directory: there are no such files to list. Behind a link
    // that may not be followed, or a path that cannot be walked, there may be.
    listing.complete = found.outcome == Outcome::kMissing;
    return listing;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> stream = OpenStream(*found.dir.file);
  if (!stream) {
    listing.complete = false;
    return listing;
  }
  const int dir_fd = ::dirfd(stream.get());
  for (;;) {
    // readdir gives NULL at the end and on an error alike; only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      listing.complete = errno == 0;
      return listing;
    }
    const char* name = entry->d_name;
    // No hidden attribute here: a leading dot hides a file by convention.
    if (name[0] == '.') continue;
    if (::fnmatch(pattern.c_str(), name, FNM_CASEFOLD) != 0) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_LNK) {
      // A link that may not be followed is listed all the same: reading it is refused, which
      // tells that the file it names may still need correcting.
      const Walk walk = Follow(found.dir, name, true, user, found.owner_needed);
      const bool regular = walk.outcome == Outcome::kFound && S_ISREG(walk.st.st_mode);
      if (!regular && walk.outcome != Outcome::kRefused) continue;
    } else if (type != DT_REG) {
      continue;
    }
    listing.names.emplace_back(name);
  }
}

}  // namespace datafix::platform
