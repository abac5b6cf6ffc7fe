#ifndef DATAFIX_TESTS_FILESYSTEMS_MOUNTED_POSIX_H_
#define DATAFIX_TESTS_FILESYSTEMS_MOUNTED_POSIX_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace datafix::testing {

// The file systems an application's directory is found on, by the names MountedFileSystem
// takes: "ext4", "xfs" and "btrfs" (the kernel's, on a loop device), "exfat" (exfat-fuse, on a
// loop device), "fat32" (fusefat) and "ntfs" (ntfs-3g).
std::vector<std::string> FileSystemNames();

// Whether the file system `name` gives a file several names (hard links) that all show at once
// what is written through any one of them (FileSystemKind::hard_links).
bool HardLinksShareContent(const std::string& name);

// Whether a rename over a file on the file system `name` may leave the name empty, as the tool
// takes it: FAT and exFAT replace by a removal and a rename, and a FUSE driver (ntfs-3g too)
// promises nothing; ext4, xfs and btrfs never do.
bool RenameMayLoseTarget(const std::string& name);

// A small file system of its own, made in an image file and mounted for one test in a mount
// namespace of this process's own, so that nobody else sees it; unmounted, its driver ended,
// its loop device detached and its image removed when this goes out of scope, whatever the
// test did.
class MountedFileSystem {
 public:
  // Makes the file system `name` in a sparse image under `work`, a directory of this one
  // test's (made here, removed at the end), and mounts it on `work`/mount. A machine that
  // allows it no loop device, FUSE mount or mount at all, or lacks a program it needs, leaves
  // it unmounted with the reason; one that fails where it should not also fails the test.
  MountedFileSystem(const std::string& name, std::filesystem::path work);
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;
  ~MountedFileSystem();

  bool mounted() const { return mounted_; }
  // Why it is not mounted; empty when it is.
  const std::string& unavailable() const { return unavailable_; }
  // The directory the file system is mounted on.
  const std::filesystem::path& dir() const { return dir_; }
  // Unmounts it, its driver writing out all it keeps, and mounts its image again: what is read
  // then comes from the image, not from any cache that wrote it. False when it is not mounted
  // again.
  bool Remount();

 private:
  // Makes and mounts it; the reason when it cannot.
  std::string Mount();
  // Mounts the image made, through `driver` (the FUSE driver's path, if it has one); the reason
  // when it cannot.
  std::string MountImage(const std::string& driver);
  // Unmounts it and waits for its driver to end; false when it could not be taken off the tree.
  bool Unmount();
  // The end of the log of the programs run for it, for a message.
  std::string Log() const;

  std::string name_;
  std::filesystem::path work_;
  std::filesystem::path image_;
  std::filesystem::path dir_;
  std::filesystem::path log_;
  std::string unavailable_;
  bool mounted_ = false;
  // The loop device's number, when one was attached, and the image it must hold to be ours.
  int loop_ = -1;
  dev_t image_device_ = 0;
  ino_t image_inode_ = 0;
  // The FUSE driver, which runs in the foreground as a child of this process.
  pid_t driver_ = -1;
};

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_FILESYSTEMS_MOUNTED_POSIX_H_
