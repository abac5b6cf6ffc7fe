// The least any tool can do for the unit-file pass: read each unit file whole and write it
// back through a temporary file and a rename, with no search at all.
//   floor [--flush] DIR   every file matching *.ini in DIR/Units, each flushed by fsync
//                         before its rename when --flush is given
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// Reads all `size` bytes of `path` into `buffer`, which the caller sizes.
bool ReadAll(const std::string& path, char* buffer, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::read(fd, buffer + done, size - done);
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  ::close(fd);
  return done == size;
}

bool WriteBack(const std::string& dir, const std::string& path, const char* data, std::size_t size,
               bool flush) {
  std::string staging = dir + "/.floor-XXXXXX";
  const int fd = ::mkostemp(staging.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::write(fd, data + done, size - done);
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  const bool ok = done == size && (!flush || ::fsync(fd) == 0) && ::close(fd) == 0 &&
                  ::rename(staging.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(staging.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool flush = argc == 3 && std::strcmp(argv[1], "--flush") == 0;
  if (argc != 2 && !flush) {
    std::fprintf(stderr, "usage: floor [--flush] DIR\n");
    return 2;
  }
  const std::string units = std::string(argv[argc - 1]) + "/Units";
  std::vector<std::string> names;
  if (DIR* stream = ::opendir(units.c_str())) {
    while (const dirent* entry = ::readdir(stream)) {
      if (entry->d_name[0] != '.' && ::fnmatch("*.ini", entry->d_name, FNM_CASEFOLD) == 0) {
        names.emplace_back(entry->d_name);
      }
    }
    ::closedir(stream);
  }
  int failures = 0;
  for (const std::string& name : names) {
    const std::string path = units + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // Left uninitialised: filling it first would be work that no reader needs. Large pages
    // as datafix has them, so that the two differ only in what datafix does more.
    const std::unique_ptr<char[]> buffer(new char[size]);
    datafix::platform::AdviseLargeBuffer(buffer.get(), size);
    if (!ReadAll(path, buffer.get(), size) || !WriteBack(units, path, buffer.get(), size, flush)) {
      ++failures;
    }
  }
  if (failures > 0) std::fprintf(stderr, "floor: %d files failed\n", failures);
  return failures > 0 ? 1 : 0;
}
