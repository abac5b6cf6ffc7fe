/*
 * Gives a test a small file system in an image file, mounted for this process alone, and takes it
 * down again. The constructor runs Mount, which checks what the machine offers, makes the image
 * and passes on to MountImage. Remount goes through Unmount and MountImage only, so the image
 * keeps its content. A step that mounts reports a reason as text, and an empty reason means
 * success: mounted_ is derived from it.
 */
#include "filesystems/mounted_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "support/mounts_posix.h"

namespace fs = std::filesystem;

namespace datafix::testing {

std::vector<std::string> FileSystemNames() {
  std::vector<std::string> names;
  for (const FileSystemKind& kind : FileSystemKinds()) names.emplace_back(kind.name);
  return names;
}

bool RenameMayLoseTarget(const std::string& name) {
  // Here all three are mounted through FUSE.
  const FileSystemKind* kind = FileSystemKindNamed(name);
  // An empty kernel_type marks a kind that a FUSE driver mounts; an unknown name gives false.
  return kind != nullptr && kind->kernel_type.empty();
}

bool HardLinksShareContent(const std::string& name) {
  const FileSystemKind* kind = FileSystemKindNamed(name);
  return kind != nullptr && kind->hard_links;
}

// The paths are built from work_, not from `work`, which has been moved from by then; this relies
// on work_ being declared before them.
MountedFileSystem::MountedFileSystem(const std::string& name, fs::path work)
    : name_(name),
      work_(std::move(work)),
      image_(work_ / (name + ".img")),
      dir_(work_ / "mount"),
      log_(work_ / "log") {
  unavailable_ = Mount();
  mounted_ = unavailable_.empty();
}

std::string MountedFileSystem::Mount() {
  const FileSystemKind* kind = FileSystemKindNamed(name_);
  if (kind == nullptr) {
    ADD_FAILURE() << "no file system is named " << name_;
    return "unknown";
  }
  if (::geteuid() != 0) return "only root may mount a file system";
  const std::string make = FindProgram(kind->make.front());
  if (make.empty()) return kind->make.front() + " is missing (Debian: " + kind->packages + ")";
  std::string driver;
  if (kind->kernel_type.empty()) {
    driver = FindProgram(kind->driver.front());
    if (driver.empty())
      return kind->driver.front() + " is missing (Debian: " + kind->packages + ")";
    // Opened only to learn whether this process may use FUSE, and closed at once.
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) return ErrorMessage("no FUSE mount: /dev/fuse", errno);
    ::close(fuse);
  }
  if (!OwnMountNamespace()) return ErrorMessage("no mount namespace of its own", errno);

  // What a crashed run of this test left, with the same process ID, is in the way.
  std::error_code ignored;
  fs::remove_all(work_, ignored);
  fs::create_directories(dir_);
  // With O_EXCL, an image that the removal above could not clear away makes this fail instead of
  // being used again.
  const int image = ::open(image_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  struct stat st {};
  // The shift turns mebibytes into bytes (64 would give 67108864); the file gets its length
  // without any data being written.
  if (image < 0 || ::ftruncate(image, static_cast<off_t>(kind->mebibytes << 20)) != 0 ||
      ::fstat(image, &st) != 0) {
    ADD_FAILURE() << ErrorMessage("image " + image_.string(), errno);
    if (image >= 0) ::close(image);
    return "no image";
  }
  // Device and inode identify the image file, so that the destructor can tell whether a loop
  // device still holds it.
  image_device_ = st.st_dev;
  image_inode_ = st.st_ino;

  std::vector<std::string> make_argv = kind->make;
  make_argv.front() = make;
  make_argv.push_back(image_.string());
  if (RunToEnd(make_argv, log_) != 0) {
    ::close(image);
    ADD_FAILURE() << kind->make.front() << " failed:\n" << Log();
    return "not made";
  }

  ::close(image);
  return MountImage(driver);
}

std::string MountedFileSystem::MountImage(const std::string& driver) {
  const FileSystemKind* kind = FileSystemKindNamed(name_);
  std::string source = image_.string();
  int loop = -1;
  if (kind->device_only) {
    std::string error;
    // `loop` is the open descriptor, needed only until the mount is made; loop_ is the device's
    // number, kept for the destructor.
    loop = AttachLoopDevice(image_, &loop_, &error);
    if (loop < 0) return error;
    source = "/dev/loop" + std::to_string(loop_);
  }

  std::string reason;
  if (!kind->kernel_type.empty()) {
    if (::mount(source.c_str(), dir_.c_str(), kind->kernel_type.c_str(), 0, nullptr) != 0) {
      // Saved first, as building the message may change errno, which the checks below still need.
      const int error = errno;
      reason = ErrorMessage("mount", error);
      if (error == ENODEV) {
        reason = "the kernel has no " + kind->kernel_type;
      } else if (error != EPERM && error != EACCES) {
        ADD_FAILURE() << reason;
      }
    }
  } else {
    std::vector<std::string> driver_argv = kind->driver;
    driver_argv.front() = driver;
    driver_ = StartDriver(driver_argv, source, dir_, log_);
    if (driver_ < 0) {
      reason = kind->driver.front() + " mounted nothing";
      ADD_FAILURE() << reason << ":\n" << Log();
    }
  }
  // From now on the mount (or the driver) holds the loop device; it detaches itself when they
  // let it go.
  if (loop >= 0) ::close(loop);
  return reason;
}

// The order matters: the driver is waited for only after the unmount, which is what makes it end.
// Resetting mounted_ and driver_ makes a second call do nothing and return true, as when the
// destructor follows a failed Remount.
bool MountedFileSystem::Unmount() {
  bool gone = true;
  if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) {
    ADD_FAILURE() << ErrorMessage("umount " + dir_.string(), errno);
    // Still taken off the tree, so that nothing below is removed through it.
    gone = ::umount2(dir_.c_str(), MNT_DETACH) == 0;
  }
  mounted_ = false;
  if (driver_ > 0 && !AwaitDriver(driver_)) {
    ADD_FAILURE() << name_ << "'s driver did not end once unmounted:\n" << Log();
  }
  driver_ = -1;
  return gone;
}

bool MountedFileSystem::Remount() {
  if (!mounted_ || !Unmount()) return false;
  const FileSystemKind* kind = FileSystemKindNamed(name_);
  const std::string driver = kind->kernel_type.empty() ? FindProgram(kind->driver.front()) : "";
  // A kind that needs a loop device is attached afresh here, so loop_ may get another number.
  unavailable_ = MountImage(driver);
  mounted_ = unavailable_.empty();
  return mounted_;
}

MountedFileSystem::~MountedFileSystem() {
  const bool gone = Unmount();
  if (loop_ >= 0) {
    // Detached by itself when the last holder let it go; here where it is still ours.
    const std::string path = "/dev/loop" + std::to_string(loop_);
    const int device = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    loop_info64 info{};
    // The number alone proves nothing, since a device let go may by now hold another file; it is
    // detached only if it still holds this image.
    if (device >= 0 && ::ioctl(device, LOOP_GET_STATUS64, &info) == 0 &&
        info.lo_device == image_device_ && info.lo_inode == image_inode_) {
      if (::ioctl(device, LOOP_CLR_FD) != 0) ADD_FAILURE() << ErrorMessage("detach " + path, errno);
    }
    if (device >= 0) ::close(device);
  }
  std::error_code ignored;
  // While the mount is still in the tree, removing work_ would descend into it, so everything is
  // left in place.
  if (gone) fs::remove_all(work_, ignored);
}

std::string MountedFileSystem::Log() const {
  std::ifstream in(log_);
  std::ostringstream text;
  text << in.rdbuf();
  // Its end: exfat-fuse logs every request.
  const std::string log = text.str();
  // Of 10000 bytes, those from 6000 on are returned; a log that was never written gives an empty
  // text.
  return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

}  // namespace datafix::testing
