#include "crash/volume.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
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
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace datafix::testing {

namespace {

std::string Error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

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

// How long a driver is waited for, to mount or to end: far more than either takes.
constexpr std::chrono::seconds kPatience{60};

}  // namespace

const std::vector<CrashFileSystem>& CrashFileSystems() {
  // Sizes: xfs takes no less than 300 MiB, btrfs about 110 MiB, FAT32 65525 clusters; the
  // images are sparse, so only what is written takes room. ext4 below 512 MiB would take
  // 1 KiB blocks, which no disk has; it gets 4 KiB, and inodes for thousands of files.
  static const std::vector<CrashFileSystem> kinds = {
      {"ext4",
       64,
       {"mkfs.ext4", "-q", "-F", "-b", "4096", "-N", "16384"},
       "ext4",
       {},
       {},
       false,
       true,
       "e2fsprogs",
       true},
      {"xfs", 300, {"mkfs.xfs", "-q", "-f"}, "xfs", {}, {}, false, true, "xfsprogs", true},
      {"btrfs", 128, {"mkfs.btrfs", "-q", "-f"}, "btrfs", {}, {}, false, true, "btrfs-progs", true},
      {"exfat",
       64,
       {"mkfs.exfat"},
       "",
       {"mount.exfat-fuse", "-d"},
       {"fsck.exfat", "-n"},
       true,
       false,
       "exfatprogs, exfat-fuse",
       true},
      // fusefat mounts read-only unless told rw+.
      {"fat32",
       64,
       {"mkfs.vfat", "-F", "32"},
       "",
       {"fusefat", "-f", "-o", "rw+"},
       {"fsck.vfat", "-n"},
       true,
       false,
       "dosfstools, fusefat",
       false},
      // ntfs-3g has hard links, but a name that was read shows its old content after a write
      // through another until the next mount: the fixture with two names is left to the others.
      {"ntfs",
       64,
       {"mkfs.ntfs", "-Q", "-F", "-q"},
       "",
       {"ntfs-3g", "-o", "no_detach"},
       {"ntfsfix", "-n"},
       false,
       false,
       "ntfs-3g",
       true},
  };
  return kinds;
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(std::string(path != nullptr ? path : "") +
                          ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string program = dir + "/" + name;
    if (!dir.empty() && ::access(program.c_str(), X_OK) == 0) return program;
  }
  return {};
}

std::string CannotMount(const CrashFileSystem& kind) {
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
    if (fd < 0) return Error(std::string("cannot open ") + device, errno);
    ::close(fd);
  }
  if (!OwnMountNamespace()) return Error("no mount namespace of its own", errno);
  return {};
}

pid_t StartProgram(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<std::string> resolved = argv;
  if (resolved.front().find('/') == std::string::npos) resolved.front() = FindProgram(argv.front());
  std::vector<char*> args;
  args.reserve(resolved.size() + 1);
  for (std::string& arg : resolved) args.push_back(arg.data());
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

int FinishProgram(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunToEnd(const std::vector<std::string>& argv, const fs::path& log) {
  const pid_t child = StartProgram(argv, log);
  return child < 0 ? -1 : FinishProgram(child);
}

LoopDevice::LoopDevice(const fs::path& backing) {
  const int file = ::open(backing.c_str(), O_RDWR | O_CLOEXEC);
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (file < 0 || control < 0) {
    error_ = Error("cannot open " + backing.string() + " or /dev/loop-control", errno);
  }
  // A device found free may be taken by another program before it is configured: then
  // another is looked for.
  for (int attempt = 0; error_.empty() && attempt < 100; ++attempt) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      error_ = Error("no free loop device", errno);
      break;
    }
    const std::string device = "/dev/loop" + std::to_string(number);
    const int candidate = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (candidate < 0) {
      error_ = Error("cannot open " + device, errno);
      break;
    }
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(file);
    // Detached by the kernel once nobody holds it, should this process be killed.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(candidate, LOOP_CONFIGURE, &config) == 0) {
      fd_ = candidate;
      path_ = device;
      break;
    }
    const int failure = errno;
    ::close(candidate);
    if (failure != EBUSY) error_ = Error("loop device " + device, failure);
  }
  if (file >= 0) ::close(file);
  if (control >= 0) ::close(control);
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

Mounted::Mounted(const CrashFileSystem& kind, const std::string& device, fs::path dir,
                 const fs::path& log)
    : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  if (!kind.kernel_type.empty()) {
    if (::mount(device.c_str(), dir_.c_str(), kind.kernel_type.c_str(), 0, nullptr) != 0) {
      error_ = Error("mount", errno);
      return;
    }
    mounted_ = true;
    return;
  }
  std::vector<std::string> argv = kind.driver;
  argv.push_back(device);
  argv.push_back(dir_.string());
  const dev_t outside = DeviceOf(dir_.parent_path());
  driver_ = StartProgram(argv, log);
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (driver_ > 0 && DeviceOf(dir_) == outside) {
    int status = 0;
    if (::waitpid(driver_, &status, WNOHANG) == driver_ ||
        std::chrono::steady_clock::now() > give_up) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(driver_, SIGKILL);
        FinishProgram(driver_);
      }
      driver_ = -1;
      error_ = kind.driver.front() + " mounted nothing";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
    // A FUSE driver ends by itself once its file system is unmounted, having written out
    // what it kept.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    while (::waitpid(driver_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(driver_, SIGKILL);
        FinishProgram(driver_);
        unmounted = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    driver_ = -1;
  }
  return unmounted;
}

}  // namespace datafix::testing
