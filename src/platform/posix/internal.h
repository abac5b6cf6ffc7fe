#ifndef DATAFIX_PLATFORM_POSIX_INTERNAL_H_
#define DATAFIX_PLATFORM_POSIX_INTERNAL_H_

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_system_traits.h"
#include "platform/platform.h"

// What the Linux files of the platform layer share: following paths through descriptors,
// temporary-file names, the rename that never replaces, and a file's stamp.
namespace datafix::platform::detail {

// The effective user of this process, asked once: the tool never changes it.
uid_t ProcessUser();

// A cache of one entry, for the whole process: what fstat told of the file most recently opened
// (or made, for a temporary file), so that the open's own fstat also answers StampOf,
// BeginReplacement and AddToFlush, which ask of the same file next; one system call less for
// each file. The opens fill it (paths.cc, attributes.cc); every write through the file and its
// close empty it (file.cc, replacement.cc); a descriptor number reused after a close cannot hit
// a stale entry. Its device and inode never change.
struct KnownStatus {
  int fd = -1;
  struct stat st {};
  // Also its stamp: nothing of the file has been changed through this process since (a file
  // opened for reading).
  bool stamp = false;
  // Opened for writing.
  bool writable = false;
};

// Keeps `st` as what is known of the open file `fd`, in place of what was known before.
void RememberStatus(int fd, const struct stat& st, bool stamp, bool writable);

// What is known of the open file `fd`; null when nothing is.
const KnownStatus* StatusKnown(int fd);

// Drops what is known of `fd`, which is being closed or changed.
void ForgetStatus(int fd);

// The descriptor of an open file.
inline int Fd(const File& file) { return static_cast<int>(file.handle()); }

// The directory part of `path`: "." when it has none, "/" for a name in the root.
std::string DirName(const std::string& path);

// The last name of `path`.
std::string BaseName(const std::string& path);

// The path of `name` in the directory at `dir` ("" for the root); `dir` itself when `name`
// is empty.
std::string Join(const std::string& dir, const std::string& name);

// What following a path came to.
enum class Outcome {
  // Something other than a link is there.
  kFound,
  // Nothing is there, or something on the way is not a directory.
  kMissing,
  // A link on the way may not be followed.
  kRefused,
  // The system did not tell (no permission, too many links, an I/O error).
  kFailed,
};

// A directory that a walk stands in.
struct Directory {
  // Opened with O_PATH.
  std::shared_ptr<const File> file;
  // Its path without links: "" for the root, relative for a walk from the working directory.
  std::string path;
  struct stat st {};
};

// Where following a path ended.
struct Walk {
  Outcome outcome = Outcome::kFailed;
  // The directory that holds `name`: set when something was found, or when nothing is at the
  // last name of the path.
  Directory dir;
  // The name reached in `dir`; empty when the path ended on `dir` itself.
  std::string name;
  // When found: what the system told of what is there. Whoever opens it must check that it
  // opened this very file.
  struct stat st {};
  // How many links were followed.
  int links = 0;
  // The user whom what is found must belong to: a link of that user's was followed on that
  // condition.
  std::optional<uid_t> owner_needed;
  // Given again from an earlier walk (RecentWalk) rather than looked up now.
  bool reused = false;
};

// Follows `path` from the directory `dir`, or from the root when `path` is absolute, one
// component at a time through descriptors, so that what is decided on is what is then opened.
// A link (the last component's only when `follow_last`) is followed when it belongs to root,
// to `user` (this process's), or to the owner of the directory that holds it; one of any
// other user's only when what is finally found belongs to that same user, since then its
// maker gains nothing by it. `owner_needed` carries such a condition from a walk that led to
// `dir`.
Walk Follow(Directory dir, const std::string& path, bool follow_last, uid_t user,
            std::optional<uid_t> owner_needed);

// A directory found by following a path.
struct FoundDirectory {
  // kFound only for a directory; something else at the path is kMissing.
  Outcome outcome = Outcome::kFailed;
  Directory dir;
  // As Walk::owner_needed, for everything reached through it.
  std::optional<uid_t> owner_needed;
};

// Follows the path `dir` to the directory it names, as `user` (this process's). A run works
// in a few directories, file after file, so each is walked once and kept: while `dir` still
// names the very directory found (the same device and inode), that is what is used.
FoundDirectory FindDirectory(const std::string& dir, uid_t user);

// Follows `path`: its directory through FindDirectory, then its last name.
Walk FollowPath(const std::string& path, bool follow_last);

// The walk of the last FollowPath of `path` (links at its end followed) when it found
// something, given again without a look at the disk, as a file is looked at, read and
// replaced in turn; otherwise a new FollowPath. Whoever opens what a reused walk found checks
// that it opened that very file (OpenFound), and walks again when not.
Walk RecentWalk(const std::string& path);

// Opens the regular file at `path` for reading with one open that follows no link at its end,
// in its directory as FindDirectory finds it: the look at the name that a walk takes first is
// spared, and what is opened is looked at instead. `*settled` false where that cannot tell
// (a link is there, say), for a walk to decide; true with no file where nothing is there or
// something that may not be read (O_NONBLOCK keeps a FIFO or device put there meanwhile from
// blocking the open, and it is closed unread). The walk it stands for becomes RecentWalk's.
File OpenDirectly(const std::string& path, bool* settled);

// Opens what `walk` found with `flags`, filling `st`, only if it is still that very regular
// file. O_NONBLOCK keeps a FIFO put there meanwhile from blocking the open. It stays set: Linux
// ignores it in reads and writes of a regular file.
File OpenFound(const Walk& walk, int flags, struct stat* st);

// A stream over the entries of the directory opened (O_PATH) as `dir`; null on an error.
std::unique_ptr<DIR, int (*)(DIR*)> OpenStream(const File& dir);

// Creates a temporary file for the target `name` in the directory `dir`, readable and
// writable by its owner alone until it gets the target's permissions; fills `staging` with its
// name (staging_name.h).
File CreateStaging(const File& dir, const std::string& name, std::string* staging);

// The traits of the file system that the open file or directory `fd` is on, by its type
// (fstatfs); the worst when the type cannot be told.
FileSystemTraits FileSystemOf(int fd);

// FileSystemOf the directory `dir`, asked once for each directory a run works in.
FileSystemTraits FileSystemOfDirectory(const std::shared_ptr<const File>& dir);

// FileSystemOf the open file `fd` on the device `device`, asked again only when the device is
// not the one asked about last.
FileSystemTraits FileSystemOfDevice(int fd, dev_t device);

// Gives the staging file exactly what the file it replaces has, calling only for what differs:
// owner and group, extended attributes (the ACL among them) and permission bits; its inode
// flags must be the file's already. Attributes that the staging file got by itself and the
// file lacks, such as an ACL inherited from the directory's default ACL, are removed: a
// rewrite never widens access. False when the owner, the group, the flags, an attribute or a
// mode of the file cannot be carried over; a refusal from a file system that keeps no
// attributes, or no modes (every file there shows the same), costs nothing, as the file
// cannot hold them either. The permission bits
// are set last: a change of owner clears the set-user-ID bit, and setting the mode brings the
// ACL's mask entry to what it was in the file, as it was when the file got its mode.
// `directory` is where the staging file was created: where it passes no default ACL on,
// a staging file of a file without attributes is taken to have none either.
bool CopyOwnerAttributesAndMode(const File& original, const File& staging,
                                const struct stat& original_st,
                                const std::shared_ptr<const File>& directory);

// Whether this process sees every extended attribute a file may have: without CAP_SYS_ADMIN,
// those in the trusted namespace are hidden from it, and a copy would lack them.
bool SeesEveryAttribute();

// Gives the staging file of a file that does not exist yet the permission bits `mode`, unless
// it has them already or its file system keeps no modes. False when they cannot be set.
bool GiveNewFileMode(const File& staging, mode_t mode);

// What a file's status says as its stamp.
FileStamp StampFrom(const struct stat& st);

// Moves `from` to `to`, both in the directory `dir`, only if nothing is at `to`; false,
// leaving both as they were, otherwise (errno EEXIST) or on any error. Where the file system
// takes no RENAME_NOREPLACE, a hard link is made and `from` removed; where it has no hard
// links either (FAT, exFAT), `to` is checked to be free just before a plain rename, and the
// rename itself is the window in which a file created meanwhile would be replaced.
bool RenameNoReplace(int dir, const std::string& from, const std::string& to);

// Whether `name` in the directory `dir` (not following a link) is still what `read_as` says:
// its stamp and, where times are too coarse to tell a save, its content.
bool StillAsRead(int dir, const std::string& name, const FileStamp& read_as);

// Adds the directory `directory` (opened with O_PATH), in which a rename is about to be made,
// to `set`, so that FlushAll of the set makes that rename durable; each directory once. Call
// it before the rename, so that the flush reports what goes wrong with writing it out. False
// when the directory cannot be opened to be flushed.
bool AddDirectoryToFlush(const std::shared_ptr<const File>& directory, FlushSet* set);

}  // namespace datafix::platform::detail

#endif  // DATAFIX_PLATFORM_POSIX_INTERNAL_H_
