#include "crash/volume_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace datafix::testing {

const std::vector<FileSystemKind>& CrashFileSystems() {
  static const std::vector<FileSystemKind> kinds = [] {
    std::vector<FileSystemKind> all = FileSystemKinds();
    for (FileSystemKind& kind : all) {
      // Room for the recordings, thousands of files on the kernel's file systems.
      kind.mebibytes = std::max<std::uint64_t>(kind.mebibytes, 64);
      // ext4 below 512 MiB would take 1 KiB blocks, which no disk has; it gets 4 KiB, and
      // inodes for thousands of files.
      if (kind.name == "ext4") kind.make.insert(kind.make.end(), {"-b", "4096", "-N", "16384"});
    }
    return all;
  }();
  return kinds;
}

std::string CannotMount(const FileSystemKind& kind) {
  if (::geteuid() != 0) return "only root may mount a file system";
  std::vector<std::string> programs = {kind.make.front()};
  if (!kind.driver.empty()) programs.push_back(kind.driver.front());
  if (!kind.checker.empty()) programs.push_back(kind.checker.front());
  for (const std::string& program : programs) {
    if (FindProgram(program).empty())
      return program + " is missing (Debian: " + kind.packages + ")";
  }
  for (const char* device : {"/dev/fuse", "/dev/loop-control"}) {
    const int fd = ::open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ErrorMessage(std::string("cannot open ") + device, errno);
    ::close(fd);
  }
  if (!OwnMountNamespace()) return ErrorMessage("no mount namespace of its own", errno);
  return {};
}

LoopDevice::LoopDevice(const fs::path& backing) {
  int number = -1;
  fd_ = AttachLoopDevice(backing, &number, &error_);
  if (fd_ >= 0) path_ = "/dev/loop" + std::to_string(number);
}

LoopDevice::~LoopDevice() {
  if (fd_ < 0) return;
  // What a driver wrote through the device's cache and never flushed (fusefat) reaches the file
  // before the device is let go, as it would later on a machine that keeps running.
  ::fsync(fd_);
  // Still held by someone (a driver that is ending): detached when they let it go.
  for (int attempt = 0; ::ioctl(fd_, LOOP_CLR_FD) != 0 && errno == EBUSY && attempt < 1000;
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd_);
}

bool LoopDevice::DropCache() const { return fd_ >= 0 && ::ioctl(fd_, BLKFLSBUF, 0) == 0; }

Mounted::Mounted(const FileSystemKind& kind, const std::string& device, fs::path dir,
                 const fs::path& log)
    : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  if (!kind.kernel_type.empty()) {
    if (::mount(device.c_str(), dir_.c_str(), kind.kernel_type.c_str(), 0, nullptr) != 0) {
      error_ = ErrorMessage("mount", errno);
      return;
    }
    mounted_ = true;
    return;
  }
  driver_ = StartDriver(kind.driver, device, dir_, log);
  if (driver_ < 0) {
    error_ = kind.driver.front() + " mounted nothing";
    return;
  }
  mounted_ = true;
}

bool Mounted::Unmount() {
  bool unmounted = true;
  if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) {
    // Still taken off the tree, so that nothing else lands on it.
    unmounted = false;
    ::umount2(dir_.c_str(), MNT_DETACH);
  }
  mounted_ = false;
  if (driver_ > 0) {
    if (!AwaitDriver(driver_)) unmounted = false;
    driver_ = -1;
  }
  return unmounted;
}

}  // namespace datafix::testing
