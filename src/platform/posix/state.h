#ifndef DATAFIX_PLATFORM_POSIX_STATE_H_
#define DATAFIX_PLATFORM_POSIX_STATE_H_

// What Linux keeps in the shared structs of platform.h besides what both systems keep; included
// by platform.h alone, once File is known.

#include <cstdint>
#include <memory>
#include <vector>

namespace datafix::platform::detail {

// Of a Replacement.
struct ReplacementState {
  // The directory that holds the target and the temporary file, in which both are named and
  // renamed whatever becomes of the path meanwhile; shared by the replacements of one
  // directory.
  std::shared_ptr<const File> directory;
};

// Of a FlushSet: `kept` holds the first file added on each file system, or every file where
// syncfs cannot report errors.
struct FlushState {
  // The file systems of `kept`.
  std::vector<std::uint64_t> file_systems;
  // Every file and directory added on a file system that syncfs does not make durable (one
  // served by a FUSE driver), each fsynced on its own; and those file systems.
  std::vector<File> each;
  std::vector<std::uint64_t> each_file_systems;
  // The directories added by CommitReplacement, each once; `kept` then holds the first on each
  // file system (or every one where syncfs cannot report errors), opened to be flushed.
  std::vector<std::shared_ptr<const File>> directories;
};

}  // namespace datafix::platform::detail

#endif  // DATAFIX_PLATFORM_POSIX_STATE_H_
