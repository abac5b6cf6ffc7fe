#ifndef DATAFIX_TEXTFILE_TEXTFILE_H_
#define DATAFIX_TEXTFILE_TEXTFILE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

// A file handled as one text: its bytes, one character each, NUL bytes included.
namespace datafix {

// The whole content of the regular file at `path`, read to the length the opened file has,
// and in `stamp` what the file was when it was opened: one that changes after that (grows,
// say) no longer matches the stamp. The empty text for a missing file (`stamp->exists` false) and
// for an empty one, even one that may not be opened. Nothing when something is there that cannot
// be read whole: not a regular file, no permission, a read error, too large for memory.
std::optional<std::string> ReadFileAndStamp(const std::string& path, platform::FileStamp* stamp);

// As ReadFileAndStamp, for a file that WholeFileBatch::Write (batch/whole_file_batch.h) is to
// replace next: the file is
// left open in `opened` (where this process may, for writing too; closed for a missing or empty
// file), and Write takes it rather than opening it again.
std::optional<std::string> ReadFileForUpdate(const std::string& path, platform::FileStamp* stamp,
                                             platform::File* opened);

// Bytes of a text: `size` of them from `offset`.
struct Span {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Adds to `changed`, the bytes in which a new text differs from the content a file was read
// with, the `size` bytes at `offset`, which lie after every span in it. Bytes close together
// share a span: a file written in place is written span by span.
void AddChange(std::vector<Span>* changed, std::uint64_t offset, std::uint64_t size);

// The whole content of the regular file at `path`; the empty text when ReadFileAndStamp gives
// nothing.
std::string ReadWholeFile(const std::string& path);

// Writes into `replacement`, a file written in place whose content is as long as `text`, the
// bytes of `changed` (all of `text` when it is empty), piece by piece, each only while the file
// still has its length, and ends the write (EndReplacementWrite tells what a change of length
// means). Where the file system may drop a write, the whole text, from the start and in order.
platform::Written WriteInPlace(platform::Replacement* replacement, const std::string& text,
                               const std::vector<Span>& changed);

}  // namespace datafix

#endif  // DATAFIX_TEXTFILE_TEXTFILE_H_
