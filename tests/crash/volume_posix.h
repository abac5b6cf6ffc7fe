#ifndef DATAFIX_TESTS_CRASH_VOLUME_POSIX_H_
#define DATAFIX_TESTS_CRASH_VOLUME_POSIX_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/mounts_posix.h"

// The file systems of the crash tests, made in image files and mounted from loop devices.
namespace datafix::testing {

// FileSystemKinds, each with the image and the options that the recordings need.
const std::vector<FileSystemKind>& CrashFileSystems();

// Why `kind` cannot be made and mounted here (no root, no loop device, no FUSE, no mount
// namespace of this process's own, a missing program); empty when it can.
std::string CannotMount(const FileSystemKind& kind);

// A loop device on a file, detached when this goes out of scope.
class LoopDevice {
 public:
  explicit LoopDevice(const std::filesystem::path& backing);
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice();

  // "/dev/loopN"; empty when none could be attached, with the reason in `error`.
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  // Forgets what the kernel keeps of the device in its cache, so that it is read afresh from
  // its file, which changed meanwhile. False on an error.
  bool DropCache() const;

 private:
  int fd_ = -1;
  std::string path_;
  std::string error_;
};

// A file system of the kind `kind` on `device`, mounted on `dir`; unmounted (its driver
// ended) when this goes out of scope.
class Mounted {
 public:
  Mounted(const FileSystemKind& kind, const std::string& device, std::filesystem::path dir,
          const std::filesystem::path& log);
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  ~Mounted() { Unmount(); }

  // Empty when mounted.
  const std::string& error() const { return error_; }
  // Unmounts it and waits for its driver to end; false when it fails to.
  bool Unmount();

 private:
  std::filesystem::path dir_;
  std::string error_;
  bool mounted_ = false;
  pid_t driver_ = -1;
};

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_CRASH_VOLUME_POSIX_H_
