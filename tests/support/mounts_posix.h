#ifndef DATAFIX_TESTS_SUPPORT_MOUNTS_POSIX_H_
#define DATAFIX_TESTS_SUPPORT_MOUNTS_POSIX_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The file systems that the tests make in image files and mount themselves, and what that takes:
// their programs, a mount namespace of this process's own, loop devices and FUSE drivers.
namespace datafix::testing {

// How one file system is made, mounted and checked.
struct FileSystemKind {
  // "ext4", "xfs", "btrfs", "exfat", "fat32" or "ntfs".
  std::string name;
  // The image's size: no smaller than its mkfs accepts (xfs: 300 MiB, btrfs: about 110 MiB;
  // FAT32: 65525 clusters). Images are sparse: only what is written takes room.
  std::uint64_t mebibytes = 0;
  // The program that makes it and its options, before the image.
  std::vector<std::string> make;
  // The kernel's name of it, for mount(2); empty for a FUSE driver.
  std::string kernel_type;
  // The FUSE driver, kept in the foreground, and its options, before the device (or image) and
  // the directory.
  std::vector<std::string> driver;
  // Whether it mounts from a block device only, so that an image of it needs a loop device; the
  // kernel's and exfat-fuse do, ntfs-3g and fusefat take the image file itself too.
  bool device_only = true;
  // Whether a file may have several names there (hard links) that all show at once what is
  // written through any one of them. FAT and exFAT have no hard links; ntfs-3g has them, but a
  // name that was read keeps showing its old content after a write through another name, until
  // the file system is mounted again (its cache: lowntfs-3g shows the new content).
  bool hard_links = false;
  // The Debian packages that hold the programs.
  std::string packages;
  // The program that checks it without changing it, and its options, before the image; it
  // exits with 0 when it finds the file system whole. Empty for the kernel's file systems,
  // whose journal or log makes every crash state whole.
  std::vector<std::string> checker;
  // Whether the checker looks at every record (fsck.exfat, fsck.vfat); ntfsfix looks at the
  // boot sector, the MFT's mirror and the volume's flags alone, and misses a file record or
  // index the driver tore.
  bool checker_sees_all = false;
  // Whether the driver passes a flush on to the disk; fusefat passes none, so that there no
  // program can make anything durable, and a status 0 cannot mean that its corrections are.
  bool passes_flushes = true;
};

// ext4, xfs and btrfs (the kernel's); exFAT (exfat-fuse), FAT32 (fusefat) and NTFS (ntfs-3g).
const std::vector<FileSystemKind>& FileSystemKinds();

// The one of FileSystemKinds named `name`; null when none is.
const FileSystemKind* FileSystemKindNamed(const std::string& name);

// "`what`: the text of errno `error`", for a message or the reason a test skips.
std::string ErrorMessage(const std::string& what, int error);

// The program `name` in the directories of PATH or the administrator's; empty when none.
std::string FindProgram(const std::string& name);

// Starts `argv` (its program found through FindProgram unless given as a path) with no input
// and its output added to the file `log`; its process ID, or -1. It gets SIGTERM when this
// process ends, however that happens, so that a FUSE driver never outlives its test: it then
// unmounts, and the mount namespace goes with its last process.
pid_t StartProgram(const std::vector<std::string>& argv, const std::filesystem::path& log);

// The exit status of the child `child`, or -1 when it did not exit normally.
int FinishProgram(pid_t child);

// Runs `argv` to its end, output added to `log`; its exit status, or -1.
int RunToEnd(const std::vector<std::string>& argv, const std::filesystem::path& log);

// Whether this process has a mount namespace of its own, whose mounts nobody else sees and
// which the kernel takes down with it however it ends. The first call makes it.
bool OwnMountNamespace();

// Attaches the image file `image` to a free loop device, which the kernel detaches by itself
// once nothing holds it any more, should this process be killed: a file descriptor of the
// device, with its number in `number`; or -1, with the reason in `error`. A device that refuses
// the image, where loop devices are allowed, fails the test.
int AttachLoopDevice(const std::filesystem::path& image, int* number, std::string* error);

// Starts the FUSE driver `argv` on `source` (a device or an image) and the directory `dir`,
// output added to `log`, and waits until its file system is on `dir`. The driver's process ID;
// -1 when it ended without mounting anything, or took so long that it was killed.
pid_t StartDriver(const std::vector<std::string>& argv, const std::string& source,
                  const std::filesystem::path& dir, const std::filesystem::path& log);

// Waits for the FUSE driver `driver`, whose file system was unmounted, to end, as it does by
// itself once it has written out what it kept; false when it took so long that it was killed.
bool AwaitDriver(pid_t driver);

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_SUPPORT_MOUNTS_POSIX_H_
