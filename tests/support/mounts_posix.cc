#include "support/mounts_posix.h"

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
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace datafix::testing {

namespace {

dev_t DeviceOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// How long a driver is waited for, to mount its file system or to end once it is unmounted,
// before the test gives up on it. Far more than either takes.
constexpr std::chrono::seconds kDriverPatience{60};

}  // namespace

const std::vector<FileSystemKind>& FileSystemKinds() {
  static const std::vector<FileSystemKind> kinds = {
      {"ext4", 32, {"mkfs.ext4", "-q", "-F"}, "ext4", {}, true, true, "e2fsprogs", {}, false, true},
      {"xfs", 300, {"mkfs.xfs", "-q", "-f"}, "xfs", {}, true, true, "xfsprogs", {}, false, true},
      {"btrfs",
       128,
       {"mkfs.btrfs", "-q", "-f"},
       "btrfs",
       {},
       true,
       true,
       "btrfs-progs",
       {},
       false,
       true},
      // exfat-fuse takes a block device only; -d keeps it in the foreground (and has it log
      // every request).
      {"exfat",
       32,
       {"mkfs.exfat"},
       "",
       {"mount.exfat-fuse", "-d"},
       true,
       false,
       "exfatprogs, exfat-fuse",
       {"fsck.exfat", "-n"},
       true,
       true},
      // fusefat mounts read-only unless told rw+.
      {"fat32",
       64,
       {"mkfs.vfat", "-F", "32"},
       "",
       {"fusefat", "-f", "-o", "rw+"},
       false,
       false,
       "dosfstools, fusefat",
       {"fsck.vfat", "-n"},
       true,
       false},
      {"ntfs",
       32,
       {"mkfs.ntfs", "-Q", "-F", "-q"},
       "",
       {"ntfs-3g", "-o", "no_detach"},
       false,
       false,
       "ntfs-3g",
       {"ntfsfix", "-n"},
       false,
       true},
  };
  return kinds;
}

const FileSystemKind* FileSystemKindNamed(const std::string& name) {
  for (const FileSystemKind& kind : FileSystemKinds()) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

std::string ErrorMessage(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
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
    // A parent that ended before the death signal was asked for would never send it.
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

bool OwnMountNamespace() {
  static const bool own = ::unshare(CLONE_NEWNS) == 0 &&
                          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return own;
}

int AttachLoopDevice(const fs::path& image, int* number, std::string* error) {
  const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (file < 0) {
    *error = ErrorMessage("image " + image.string(), errno);
    return -1;
  }
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    *error = ErrorMessage("no loop device: /dev/loop-control", errno);
    ::close(file);
    return -1;
  }
  int device = -1;
  *error = ErrorMessage("no free loop device", EBUSY);
  // A device found free may be taken by another program before it is configured: then
  // another is looked for.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int free_number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (free_number < 0) {
      *error = ErrorMessage("no free loop device", errno);
      break;
    }
    const std::string path = "/dev/loop" + std::to_string(free_number);
    const int candidate = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (candidate < 0) {
      *error = ErrorMessage("no free loop device: " + path, errno);
      break;
    }
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(file);
    // Detached by the kernel once nobody holds it, should this process be killed.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    // So that whoever lists the loop devices sees whose it is.
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(),
                 LO_NAME_SIZE - 1);
    if (::ioctl(candidate, LOOP_CONFIGURE, &config) == 0) {
      device = candidate;
      *number = free_number;
      error->clear();
      break;
    }
    const int failure = errno;
    ::close(candidate);
    if (failure != EBUSY) {
      *error = ErrorMessage("loop device " + path, failure);
      ADD_FAILURE() << *error;
      break;
    }
  }
  ::close(control);
  // The device holds the image now, by a reference of its own.
  ::close(file);
  return device;
}

pid_t StartDriver(const std::vector<std::string>& argv, const std::string& source,
                  const fs::path& dir, const fs::path& log) {
  std::vector<std::string> driver_argv = argv;
  driver_argv.push_back(source);
  driver_argv.push_back(dir.string());
  // The directory is on the file system of its parent until the driver's is mounted on it.
  const dev_t outside = DeviceOf(dir.parent_path());
  pid_t driver = StartProgram(driver_argv, log);
  const auto give_up = std::chrono::steady_clock::now() + kDriverPatience;
  while (driver > 0 && DeviceOf(dir) == outside) {
    int status = 0;
    if (::waitpid(driver, &status, WNOHANG) == driver) return -1;
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(driver, SIGKILL);
      FinishProgram(driver);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return driver;
}

bool AwaitDriver(pid_t driver) {
  const auto give_up = std::chrono::steady_clock::now() + kDriverPatience;
  int status = 0;
  while (::waitpid(driver, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(driver, SIGKILL);
      FinishProgram(driver);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace datafix::testing
