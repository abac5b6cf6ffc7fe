#ifndef DATAFIX_PLATFORM_FILE_SYSTEM_TRAITS_H_
#define DATAFIX_PLATFORM_FILE_SYSTEM_TRAITS_H_

namespace datafix::platform::detail {

// What a file system does that the tool must allow for; each system tells them its own way
// (posix/filesystem.cc by the type, win32/filesystem.cc by the name the volume gives), and
// assumes the worst of one it cannot tell.
struct FileSystemTraits {
  // A rename over a file may leave the name empty, for good if the system stops then: FAT and
  // exFAT replace by a removal and a rename, and a FUSE driver promises nothing.
  bool rename_may_lose_target = false;
  // Its modification times are too coarse to tell a save made just after a read (FAT: 2 s,
  // exFAT: 10 ms; behind FUSE either may be).
  bool coarse_times = false;
  // May be served by a FUSE driver, which may drop a write that it reported done, and which
  // the kernel asks to sync for fsync alone, never for syncfs: what waits in the driver or its
  // device (exFAT, NTFS and FAT through exfat-fuse, ntfs-3g or fusefat) stays there. Linux
  // tells (fuse, fuseblk); Windows cannot, as Wine names every volume NTFS, whatever serves it.
  bool behind_fuse = false;
};

}  // namespace datafix::platform::detail

#endif  // DATAFIX_PLATFORM_FILE_SYSTEM_TRAITS_H_
