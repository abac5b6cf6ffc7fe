#ifndef DATAFIX_PLATFORM_PLATFORM_H_
#define DATAFIX_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Everything the tool asks of the operating system, implemented once per platform (the files
// in posix/ and win32/, one per concern). Paths are byte strings: on POSIX exactly what the
// kernel takes, on Windows UTF-8, converted to UTF-16 at each call.
//
// On POSIX, a symbolic link anywhere on a path is followed only when it belongs to root, to
// the process's user, to the owner of the directory that holds it, or to the owner of what is
// finally reached through it; a path through any other link is treated as one that may not
// be read or written, and a dangling link as nothing at all.
namespace datafix::platform {

// The separator between path components ("/" or "\").
extern const char kPathSeparator[];

// The absolute directory of the running executable, without a trailing separator except
// at a root; the empty string when the system cannot tell.
std::string ProgramDir();

// The outcome of listing a directory.
struct Listing {
  // The bare names found, in the file system's order.
  std::vector<std::string> names;
  // False when the directory exists but could not be read to its end: `names` may lack some.
  // A missing directory, or something at its path that is not one, is complete and empty.
  bool complete = true;
};

// The bare names of the regular files directly in `dir` that match `pattern` (such as
// "*.ini") by the platform's rules, letter case ignored, leaving out hidden and system
// files. A link counts as what it leads to; on POSIX a link that may not be followed is
// listed too, so that reading it fails. The directory is read to its end before this
// returns, so files may then be replaced without disturbing the list.
Listing ListFiles(const std::string& dir, const std::string& pattern);

// The current user's VirtualStore copy of `program_dir`, the folder whose copies of the
// application's files a virtualized application reads instead, when Windows virtualizes
// `program_dir` and that folder exists; nothing otherwise (and always on Linux).
std::optional<std::string> VirtualStoreDir(const std::string& program_dir);

// Settles each temporary file in `dir` that a replacement left behind when its process ended
// before it could remove it (killed, power lost): removed, put back in place of its missing
// target, or kept while a running replacement, of this process or another, may still work on
// it, as DecideLeftover (policy.h) says. Gives the targets of those kept, which may hold the
// only copy of their target's content: a run must not create or report done such a target
// while it is missing.
std::vector<std::string> SettleLeftovers(const std::string& dir);

// Whether anything at all (file, directory, link, even a dangling one) is at `path`.
bool Exists(const std::string& path);

// What a file was at one moment: which file it was, its size and its times. A file whose
// stamp is unchanged is taken to hold what it held then; so another program's change
// between a read and the write that follows it can be told.
struct FileStamp {
  // False: nothing was at the path; the other fields are then zero.
  bool exists = false;
  // The file system (device or volume serial) and the file's number on it.
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  // The last modification and (where the platform keeps one) status change, in the
  // platform's own units.
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  // Not part of the comparison: the file system keeps times too coarse to tell another
  // program's save made just after the read (FAT, exFAT), as StampOf tells; and the
  // ContentHash (content_hash.h) of what was read, kept by the reader. Where times are coarse,
  // or where a wait for another program let it save within one tick of them, the file counts
  // as changed when its content no longer matches.
  bool coarse = false;
  std::optional<std::uint64_t> content;
};

inline bool operator==(const FileStamp& a, const FileStamp& b) {
  return a.exists == b.exists && a.device == b.device && a.index == b.index && a.size == b.size &&
         a.modified == b.modified && a.changed == b.changed;
}
inline bool operator!=(const FileStamp& a, const FileStamp& b) { return !(a == b); }

// The stamp of the regular file at `path` (links followed), found without reading it; nothing
// when something other than a regular file is there, or it cannot be looked at. A stamp with
// `exists` false when nothing at all is there.
std::optional<FileStamp> RegularFileStamp(const std::string& path);

// A hint that the `size` bytes of memory at `data`, about to be filled, are best held in
// large pages, which makes filling a buffer of many megabytes faster. It changes nothing
// but speed, and does nothing for a small buffer or where there are no such pages.
void AdviseLargeBuffer(char* data, std::size_t size);

// An open file, closed when it goes out of scope.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  bool IsOpen() const { return handle_ != kNone; }
  // The file descriptor or HANDLE.
  std::intptr_t handle() const { return handle_; }
  // Closes the file now; false when the system reports an error, which for a file just
  // written can mean its content did not arrive.
  bool Close();

 private:
  // Both an invalid descriptor and INVALID_HANDLE_VALUE.
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Opens a regular file for reading, letting other programs read and write it meanwhile.
// Never gives anything else, and no FIFO or device put in its place can block the caller.
File OpenForReading(const std::string& path);

// The stamp of an open file, with `coarse` set where its file system's times are too coarse;
// false when the system cannot tell it.
bool StampOf(const File& file, FileStamp* stamp);

// Reads up to `size` bytes into `buffer`: the count read, 0 at end of file, -1 on error.
std::int64_t ReadSome(const File& file, char* buffer, std::size_t size);

// Writes all of `text` at the file's position and leaves the position after it; false on
// any error.
bool WriteAll(const File& file, const std::string& text);

// Writes the `size` bytes at `data` at `offset` in the file, whatever its position; false on
// any error.
bool WriteAt(const File& file, std::uint64_t offset, const char* data, std::size_t size);

// The length the open file has now; nothing when the system cannot tell.
std::optional<std::uint64_t> SizeOf(const File& file);

}  // namespace datafix::platform

// What each system keeps besides in the structs below.
#ifdef _WIN32
#include "platform/win32/state.h"
#else
#include "platform/posix/state.h"
#endif

namespace datafix::platform {

struct FlushSet;

// New content for a file, prepared so that the file holds either its old or its whole new
// content at every moment. Usually the content goes to a temporary file beside the target
// that later takes its place; a file with several hard links is written in place instead,
// so that all its names keep one content, as long as its length stays the same. Destroying a
// replacement that was not committed removes the temporary file where it can at once (without
// waiting for another program that holds it) and leaves the target as it was.
struct Replacement {
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  // Where the new content is to be written.
  File file;
  // The file that receives the content: the path given, or the file a link leads to.
  std::string target;
  // The temporary file; empty when writing in place or once committed.
  std::string staging;
  // What the target must still be when the new content takes its place; nothing when any
  // file there may be replaced.
  std::optional<FileStamp> read_as;
  // Where CommitReplacement adds what a FlushAll after the rename must flush to make the rename
  // durable too (Linux: the directory; Windows adds nothing, as its rename is on disk when it
  // returns); none: the caller does not ask for it.
  FlushSet* renames = nullptr;
  // The rename that puts the temporary file in place may lose the target on its file system:
  // the temporary file is first renamed to its ".new" name, which tells a later run that
  // finds it beside a missing target that it is complete.
  bool rename_may_lose_target = false;
  // Written in place: the file written (its device or volume and its number there), the
  // length it keeps, and whether its file system may drop a write that it reported done (a
  // FUSE driver may), so that only what a fresh open reads back after the flush counts.
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  bool may_drop_writes = false;
  // What the system keeps besides.
  detail::ReplacementState system;
};

// What became of a step that another program may hold up for a moment.
enum class Progress {
  kDone,
  // Refused for a reason that no wait changes; nothing more is to be tried.
  kFailed,
  // Refused because another program has a file open for what may be only a moment, as
  // scanners, the search indexer and sync clients do with new files (Windows; never on Linux).
  // Nothing was lost: the same call is to be made again a little later.
  kHeld,
};

// Prepares to replace the content of `path` with `content`, which the caller then writes to
// `replacement->file` (through WriteAll, or WriteAt where it is written in place: `staging`
// empty), creating the file if nothing is there: kDone. kHeld, with nothing changed on disk, when
// another program holds the file for what may be only a moment (Windows; never on Linux), so that
// its open for writing is refused: the call is to be made again later with the same
// `replacement`, without `opened`, rather than waited for on the spot. kFailed, with nothing
// changed on disk, when the file cannot be written (read-only, no permission, not a regular file),
// no temporary file can be made beside it, or the file is no longer what `read_as` says it was.
// `opened`, when open, is the file at `path` as opened for the read that `read_as` tells of; it
// tells what the file is, is never written through, and is closed: a file is opened for writing
// only once it is to be written. The temporary file keeps the permissions (and, where the process
// may set them, the owner and group) of the file; on Linux also exactly its extended attributes
// (its ACL among them), and where one of them, or the permissions, cannot be carried over the file
// is refused; a file system that keeps no modes or attributes at all (every file there shows the
// same) costs nothing. A file that must be written in place is refused unless `content` is as long
// as the file: only then is every state on the way, byte by byte, its old or its new content.
Progress BeginReplacement(const std::string& path, const std::string& content,
                          const std::optional<FileStamp>& read_as, Replacement* replacement,
                          File opened = File());

// What became of writing a replacement's content.
enum class Written {
  kDone,
  // Written in place, the file changed under the write in a way that leaves it another
  // program's: its name leads to another file now, or it grew past its length (which no write
  // in place does). Writing stopped there; what the file holds is to be read again.
  kChanged,
  // An error, or written in place, a file that became shorter under the write: another
  // program may have cut it just before a piece lengthened it again, leaving its save, zeros
  // and new bytes. What reached the file is not known to be the new content nor another
  // program's, and whatever reading it shows, it is not done.
  kFailed,
};

// Closes `replacement->file` once all the new content is written to it; in place, only once the
// file still has its length and its name still leads to it.
Written EndReplacementWrite(Replacement* replacement);

// Puts the content written for `replacement` in the target's place. Call it only after
// EndReplacementWrite and a FlushAll that covers the file. kFailed when the target still holds
// its old content, which it keeps when it changed since the read (`read_as`): a file that was
// missing then is only created, never put over one that appeared meanwhile (on Linux, where
// the file system can neither refuse to replace in a rename nor make hard links, FAT and
// exFAT, the name is checked to be free just before the rename, which is then the window).
// kHeld when the target also still holds its old content; the replacement may have moved on by
// a step (`staging` then names the temporary file anew), and the call is to be made again,
// which checks `read_as` again just before the target is replaced, or the replacement dropped.
// The rename is durable once FlushAll of `replacement->renames` succeeds after it (Linux);
// FlushAll of that set failing means it may not be.
Progress CommitReplacement(Replacement* replacement);

// Removes the temporary file of a replacement that is not to be committed, closing its file;
// the replacement then has none. kHeld: the file is still there and the call is to be made
// again; a replacement destroyed meanwhile tries once more, and leaves what it cannot remove to
// SettleLeftovers of a later run.
Progress DropReplacement(Replacement* replacement);

// Pauses the calling thread for `milliseconds`.
void Pause(std::uint32_t milliseconds);

// Milliseconds from a fixed moment in the past, never going back, whatever becomes of the clock
// on the wall.
std::int64_t SteadyMilliseconds();

// Files whose content is to be made durable together, at less cost than a flush of each:
// on Linux one syncfs per file system (an fsync of each file where syncfs does not reach the
// file system's driver), on Windows FlushFileBuffers on each file. It holds
// open copies of what the flush needs (descriptors or handles duplicated from the files),
// so the files themselves may be closed once written.
struct FlushSet {
  FlushSet() = default;
  FlushSet(const FlushSet&) = delete;
  FlushSet& operator=(const FlushSet&) = delete;

  // Open copies of files added, as the flush needs them (Linux: the first on each file system,
  // or every one where syncfs cannot report errors; Windows: every file).
  std::vector<File> kept;
  // What the system keeps besides.
  detail::FlushState system;
  // How many files were added.
  std::size_t count = 0;
};

// Adds `file`, open for writing, to `set`. Call it before anything is written to the file,
// so that the flush also reports what goes wrong with writing it out. False on any error.
bool AddToFlush(const File& file, FlushSet* set);

// Makes durable what was written to every file added to `set`, then empties it. True only
// when all of it is on disk. A set of one file is flushed alone, without touching others.
bool FlushAll(FlushSet* set);

}  // namespace datafix::platform

#endif  // DATAFIX_PLATFORM_PLATFORM_H_
