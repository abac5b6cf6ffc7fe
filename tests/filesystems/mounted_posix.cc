#include "filesystems/mounted_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace datafix::testing {

namespace {

// How a file system is made and mounted.
struct Kind {
  const char* name;
  // The image's size: no smaller than its mkfs accepts (xfs: 300 MiB, btrfs: about 110 MiB;
  // FAT32: 65525 clusters). The image is sparse: only what is written takes room.
  std::uint64_t mebibytes;
  // The program that makes it and its options, before the image.
  std::vector<std::string> make;
  // The kernel's name of it, for mount(2); none for a FUSE driver.
  const char* kernel_type;
  // The FUSE driver, kept in the foreground, and its options, before the image (or its loop
  // device) and the directory.
  std::vector<std::string> driver;
  // Whether it is mounted from a loop device rather than from the image file itself.
  bool loop;
  // See HardLinksShareContent.
  bool hard_links;
  // The Debian packages that hold the programs.
  const char* packages;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"ext4", 32, {"mkfs.ext4", "-q", "-F"}, "ext4", {}, true, true, "e2fsprogs"},
      {"xfs", 300, {"mkfs.xfs", "-q", "-f"}, "xfs", {}, true, true, "xfsprogs"},
      {"btrfs", 128, {"mkfs.btrfs", "-q", "-f"}, "btrfs", {}, true, true, "btrfs-progs"},
      {"ntfs",
       32,
       {"mkfs.ntfs", "-Q", "-F", "-q"},
       nullptr,
       {"ntfs-3g", "-o", "no_detach"},
       false,
       false,
       "ntfs-3g"},
      // exfat-fuse takes a block device only; -d keeps it in the foreground (and has it log
      // every request).
      {"exfat",
       32,
       {"mkfs.exfat"},
       nullptr,
       {"mount.exfat-fuse", "-d"},
       true,
       false,
       "exfatprogs, exfat-fuse"},
      // fusefat mounts read-only unless told rw+.
      {"fat32",
       64,
       {"mkfs.vfat", "-F", "32"},
       nullptr,
       {"fusefat", "-f", "-o", "rw+"},
       false,
       false,
       "dosfstools, fusefat"},
  };
  return kinds;
}

const Kind* KindNamed(const std::string& name) {
  for (const Kind& kind : Kinds()) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

std::string Error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The program `name` in the directories of PATH or the administrator's; empty when none.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(std::string(path != nullptr ? path : "") +
                          ":/usr/local/sbin:/usr/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string program = dir + "/" + name;
    if (!dir.empty() && ::access(program.c_str(), X_OK) == 0) return program;
  }
  return {};
}

// Starts `argv` with no input and its output added to the file `log`; its process ID, or -1.
// It gets SIGTERM when this process ends, however that happens, so that a FUSE driver never
// outlives its test: it then unmounts, and the mount namespace goes with its last process.
pid_t Start(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    const int input = ::open("/dev/null", O_RDONLY);
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (input < 0 || output < 0 || ::dup2(input, STDIN_FILENO) < 0 ||
        ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0 ||
        ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) {
      ::_exit(127);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return child;
}

// The exit status of the child `child`, or -1 when it did not exit normally.
int Finish(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether this process has a mount namespace of its own, whose mounts nobody else sees and
// which the kernel takes down with it however it ends.
bool OwnMountNamespace() {
  static const bool own = ::unshare(CLONE_NEWNS) == 0 &&
                          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return own;
}

dev_t DeviceOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// How long a driver is waited for, to mount its file system or to end once it is unmounted,
// before the test gives up on it. Far more than either takes.
constexpr std::chrono::seconds kDriverPatience{60};

}  // namespace

std::vector<std::string> FileSystemNames() {
  std::vector<std::string> names;
  for (const Kind& kind : Kinds()) names.emplace_back(kind.name);
  return names;
}

bool RenameMayLoseTarget(const std::string& name) {
  // Here all three are mounted through FUSE.
  const Kind* kind = KindNamed(name);
  return kind != nullptr && kind->kernel_type == nullptr;
}

bool HardLinksShareContent(const std::string& name) {
  const Kind* kind = KindNamed(name);
  return kind != nullptr && kind->hard_links;
}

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
  const Kind* kind = KindNamed(name_);
  if (kind == nullptr) {
    ADD_FAILURE() << "no file system is named " << name_;
    return "unknown";
  }
  if (::geteuid() != 0) return "only root may mount a file system";
  const std::string make = FindProgram(kind->make.front());
  if (make.empty()) return kind->make.front() + " is missing (Debian: " + kind->packages + ")";
  std::string driver;
  if (kind->kernel_type == nullptr) {
    driver = FindProgram(kind->driver.front());
    if (driver.empty())
      return kind->driver.front() + " is missing (Debian: " + kind->packages + ")";
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) return Error("no FUSE mount: /dev/fuse", errno);
    ::close(fuse);
  }
  if (!OwnMountNamespace()) return Error("no mount namespace of its own", errno);

  // What a crashed run of this test left, with the same process ID, is in the way.
  std::error_code ignored;
  fs::remove_all(work_, ignored);
  fs::create_directories(dir_);
  const int image = ::open(image_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  struct stat st {};
  if (image < 0 || ::ftruncate(image, static_cast<off_t>(kind->mebibytes << 20)) != 0 ||
      ::fstat(image, &st) != 0) {
    ADD_FAILURE() << Error("image " + image_.string(), errno);
    if (image >= 0) ::close(image);
    return "no image";
  }
  image_device_ = st.st_dev;
  image_inode_ = st.st_ino;

  std::vector<std::string> make_argv = kind->make;
  make_argv.front() = make;
  make_argv.push_back(image_.string());
  const pid_t maker = Start(make_argv, log_);
  if (maker < 0 || Finish(maker) != 0) {
    ::close(image);
    ADD_FAILURE() << kind->make.front() << " failed:\n" << Log();
    return "not made";
  }

  ::close(image);
  return MountImage(driver);
}

std::string MountedFileSystem::MountImage(const std::string& driver) {
  const Kind* kind = KindNamed(name_);
  std::string source = image_.string();
  int loop = -1;
  if (kind->loop) {
    const int image = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
    std::string error = Error("image " + image_.string(), errno);
    if (image >= 0) {
      loop = AttachLoopDevice(image, error);
      ::close(image);
    }
    if (loop < 0) return error;
    source = "/dev/loop" + std::to_string(loop_);
  }

  std::string reason;
  if (kind->kernel_type != nullptr) {
    if (::mount(source.c_str(), dir_.c_str(), kind->kernel_type, 0, nullptr) != 0) {
      const int error = errno;
      reason = Error("mount", error);
      if (error == ENODEV) {
        reason = std::string("the kernel has no ") + kind->kernel_type;
      } else if (error != EPERM && error != EACCES) {
        ADD_FAILURE() << reason;
      }
    }
  } else {
    std::vector<std::string> driver_argv = kind->driver;
    driver_argv.front() = driver;
    driver_argv.push_back(source);
    driver_argv.push_back(dir_.string());
    driver_ = Start(driver_argv, log_);
    const dev_t outside = DeviceOf(work_);
    const auto give_up = std::chrono::steady_clock::now() + kDriverPatience;
    while (driver_ > 0 && DeviceOf(dir_) == outside) {
      int status = 0;
      if (::waitpid(driver_, &status, WNOHANG) == driver_) driver_ = -1;
      if (driver_ > 0 && std::chrono::steady_clock::now() > give_up) {
        ::kill(driver_, SIGKILL);
        Finish(driver_);
        driver_ = -1;
      }
      if (driver_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

int MountedFileSystem::AttachLoopDevice(int image, std::string& error) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    error = Error("no loop device: /dev/loop-control", errno);
    return -1;
  }
  int device = -1;
  // A device found free may be taken by another program before it is configured: then
  // another is looked for.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      error = Error("no free loop device", errno);
      break;
    }
    const std::string path = "/dev/loop" + std::to_string(number);
    const int candidate = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (candidate < 0) {
      error = Error("no free loop device: " + path, errno);
      break;
    }
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(image);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image_.c_str(),
                 LO_NAME_SIZE - 1);
    if (::ioctl(candidate, LOOP_CONFIGURE, &config) == 0) {
      device = candidate;
      loop_ = number;
      break;
    }
    const int failure = errno;
    ::close(candidate);
    if (failure != EBUSY) {
      error = Error("loop device " + path, failure);
      ADD_FAILURE() << error;
      break;
    }
  }
  ::close(control);
  return device;
}

bool MountedFileSystem::Unmount() {
  bool gone = true;
  if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) {
    ADD_FAILURE() << Error("umount " + dir_.string(), errno);
    // Still taken off the tree, so that nothing below is removed through it.
    gone = ::umount2(dir_.c_str(), MNT_DETACH) == 0;
  }
  mounted_ = false;
  if (driver_ > 0) {
    // A FUSE driver ends by itself once its file system is unmounted, having written out all
    // it keeps.
    const auto give_up = std::chrono::steady_clock::now() + kDriverPatience;
    int status = 0;
    while (::waitpid(driver_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << name_ << "'s driver did not end once unmounted:\n" << Log();
        ::kill(driver_, SIGKILL);
        Finish(driver_);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    driver_ = -1;
  }
  return gone;
}

bool MountedFileSystem::Remount() {
  if (!mounted_ || !Unmount()) return false;
  const Kind* kind = KindNamed(name_);
  const std::string driver = kind->kernel_type == nullptr ? FindProgram(kind->driver.front()) : "";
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
    if (device >= 0 && ::ioctl(device, LOOP_GET_STATUS64, &info) == 0 &&
        info.lo_device == image_device_ && info.lo_inode == image_inode_) {
      if (::ioctl(device, LOOP_CLR_FD) != 0) ADD_FAILURE() << Error("detach " + path, errno);
    }
    if (device >= 0) ::close(device);
  }
  std::error_code ignored;
  if (gone) fs::remove_all(work_, ignored);
}

std::string MountedFileSystem::Log() const {
  std::ifstream in(log_);
  std::ostringstream text;
  text << in.rdbuf();
  // Its end: exfat-fuse logs every request.
  const std::string log = text.str();
  return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

}  // namespace datafix::testing
