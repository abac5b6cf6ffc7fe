#ifndef DATAFIX_PLATFORM_STAGING_NAME_H_
#define DATAFIX_PLATFORM_STAGING_NAME_H_

#include <cstdint>
#include <optional>
#include <string>

// The names of temporary ("staging") files, one rule for every build, so that a folder moved
// from one system to another is tidied by either: ".datafix-<target>-<8 random hex digits>.tmp"
// while the file is written, ".new" in place of ".tmp" once its content is on disk, just
// before it takes the target's place, where that rename may leave the target's name empty.
// Hidden, and never a match for "*.ini" (nor is the 8.3 alias Windows gives it). A target name
// longer than 160 bytes is cut between UTF-8 characters and followed by "~" and 16 hex digits
// of its 64-bit FNV-1a hash. Nothing of the content goes into a name.
namespace datafix::platform {

// What the name of a temporary file of this tool tells.
struct StagingName {
  // The target's bare name; nothing when the name was cut to fit and cannot tell it.
  std::optional<std::string> target;
  // Ends in ".new": its content was on disk before it was to take the target's place.
  bool complete = false;
  // An earlier version's name: the ContentHash (content_hash.h) of the content it was to hold,
  // which then told that it was complete.
  std::optional<std::uint64_t> content;
};

// The name of a new temporary file for the target `name` (a bare name), with `random` as its
// random digits.
std::string MakeStagingName(const std::string& name, std::uint32_t random);

// Whether the temporary files of the target `name` (a bare name) carry it whole: a later run
// can put back only such a file where a rename lost its target.
bool StagingNameHoldsTarget(const std::string& name);

// The name or path `staging`, ending in ".tmp", with ".new" in its place.
std::string CompleteStagingName(const std::string& staging);

// Whether the name or path `staging` is one that CompleteStagingName gave.
bool IsCompleteStagingName(const std::string& staging);

// What the bare name `name` tells as the name of a temporary file of this tool; nothing when
// it is not one. Also reads the names of earlier versions, which put 16 more hex digits
// (a hash of the content) before ".tmp".
std::optional<StagingName> ParseStagingName(const std::string& name);

}  // namespace datafix::platform

#endif  // DATAFIX_PLATFORM_STAGING_NAME_H_
