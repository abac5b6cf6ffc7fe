#ifndef DATAFIX_TESTS_CRASH_VOLUME_H_
#define DATAFIX_TESTS_CRASH_VOLUME_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The file systems of the crash tests, made in image files and mounted from loop devices.
namespace datafix::testing {

// How one file system is made, mounted and checked.
struct CrashFileSystem {
  // "ext4", "xfs", "btrfs", "exfat", "fat32" or "ntfs".
  std::string name;
  // The image's size: no smaller than its mkfs accepts.
  std::uint64_t mebibytes = 0;
  // The program that makes it and its options, before the image.
  std::vector<std::string> make;
  // The kernel's name of it, for mount(2); empty for a FUSE driver.
  std::string kernel_type;
  // The FUSE driver, kept in the foreground, and its options, before the device and directory.
  std::vector<std::string> driver;
  // The program that checks it without changing it, and its options, before the image; it
  // exits with 0 when it finds the file system whole. Empty for the kernel's file systems,
  // whose journal or log makes every crash state whole.
  std::vector<std::string> checker;
  // Whether the checker looks at every record (fsck.exfat, fsck.vfat); ntfsfix looks at the
  // boot sector, the MFT's mirror and the volume's flags alone, and misses a file record or
  // index the driver tore.
  bool checker_sees_all = false;
  // Whether a file may have two names there, which all show its content at once.
  bool hard_links = false;
  // The Debian packages that hold the programs.
  std::string packages;
  // Whether the driver passes a flush on to the disk; fusefat passes none, so that there no
  // program can make anything durable, and a status 0 cannot mean that its corrections are.
  bool passes_flushes = true;
};

// ext4 (4 KiB blocks), xfs, btrfs; exFAT (exfat-fuse), FAT32 (fusefat), NTFS (ntfs-3g).
const std::vector<CrashFileSystem>& CrashFileSystems();

// Why `kind` cannot be made and mounted here (no root, no loop device, no FUSE, no mount
// namespace of this process's own, a missing program); empty when it can.
std::string CannotMount(const CrashFileSystem& kind);

// The program `name` in the directories of PATH or the administrator's; empty when none.
std::string FindProgram(const std::string& name);

// Starts `argv` with no input and its output added to the file `log`; its process ID, or -1.
// It gets SIGTERM when this process ends, however that happens.
pid_t StartProgram(const std::vector<std::string>& argv, const std::filesystem::path& log);

// The exit status of the child `child`, or -1 when it did not exit normally.
int FinishProgram(pid_t child);

// Runs `argv` to its end, output added to `log`; its exit status, or -1.
int RunToEnd(const std::vector<std::string>& argv, const std::filesystem::path& log);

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
  Mounted(const CrashFileSystem& kind, const std::string& device, std::filesystem::path dir,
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

#endif  // DATAFIX_TESTS_CRASH_VOLUME_H_
