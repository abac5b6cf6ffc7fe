#ifndef DATAFIX_PLATFORM_PLATFORM_H_
#define DATAFIX_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Everything the tool asks of the operating system, implemented once per platform
// (platform_posix.cc, platform_win32.cc). Paths are byte strings: on POSIX exactly what
// the kernel takes, on Windows UTF-8, converted to UTF-16 at each call.
namespace datafix::platform {

// The separator between path components ("/" or "\").
extern const char kPathSeparator[];

// The absolute directory of the running executable, without a trailing separator except
// at a root; the empty string when the system cannot tell.
std::string ProgramDir();

// The bare names of the regular files directly in `dir` that match `pattern` (such as
// "*.ini") by the platform's rules, letter case ignored, leaving out hidden and system
// files. The directory is read to its end before this returns, so files may then be
// replaced without disturbing the list. Empty when the directory cannot be read.
std::vector<std::string> ListFiles(const std::string& dir, const std::string& pattern);

// Removes from `dir` the temporary files that a replacement left behind when its process
// ended before it could remove them (killed, power lost). A temporary file that a running
// replacement, of this process or another, still works on is left alone, and so is every
// one where the platform may keep a temporary file as the only copy of a file's content.
void RemoveAbandonedStaging(const std::string& dir);

// Whether anything at all (file, directory, link, even a dangling one) is at `path`.
bool Exists(const std::string& path);

// The length of the regular file at `path` (links followed), found without opening it;
// nothing when there is no such file or it is not a regular file.
std::optional<std::uint64_t> RegularFileSize(const std::string& path);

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
// Never opens anything else, so a FIFO or device cannot block the caller.
File OpenForReading(const std::string& path);

// Reads up to `size` bytes into `buffer`: the count read, 0 at end of file, -1 on error.
std::int64_t ReadSome(const File& file, char* buffer, std::size_t size);

// Writes all of `text` at the file's position and leaves the position after it; false on
// any error. Where the file already holds bytes there (a file written in place), running
// out of space leaves every one of them as it was, and the file its old length.
bool WriteAll(const File& file, const std::string& text);

// New content for a file, prepared so that the file holds either its old or its whole new
// content at every moment. Usually the content goes to a temporary file beside the target
// that later takes its place; a file with several hard links is written in place instead,
// so that all its names keep one content. Destroying a replacement that was not committed
// removes the temporary file and leaves the target as it was.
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
};

// Prepares to replace the content of `path`, creating the file if nothing is there. False,
// with nothing changed on disk, when the file cannot be written (read-only, no permission,
// not a regular file) or no temporary file can be made beside it. The temporary file keeps
// the permissions (and, where the process may set them, the owner and group) of the file.
bool BeginReplacement(const std::string& path, Replacement* replacement);

// Closes `replacement->file` once all the new content is written to it (cutting a file
// written in place to that length). False on any error, which may mean the content did not
// arrive.
bool EndReplacementWrite(Replacement* replacement);

// Puts the content written for `replacement` in the target's place. Call it only after
// EndReplacementWrite and a FlushAll that covers the file. False when the target still holds
// its old content.
bool CommitReplacement(Replacement* replacement);

// Files whose content is to be made durable together, at less cost than a flush of each:
// on Linux one syncfs per file system, on Windows FlushFileBuffers on each file. It holds
// open copies of what the flush needs (descriptors or handles duplicated from the files),
// so the files themselves may be closed once written.
struct FlushSet {
  FlushSet() = default;
  FlushSet(const FlushSet&) = delete;
  FlushSet& operator=(const FlushSet&) = delete;

  // Linux: the first file added on each file system, or every file where syncfs cannot
  // report errors. Windows: every file.
  std::vector<File> kept;
  // The file systems of `kept`, where the platform tells them apart.
  std::vector<std::uint64_t> file_systems;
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
