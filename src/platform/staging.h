#ifndef DATAFIX_PLATFORM_STAGING_H_
#define DATAFIX_PLATFORM_STAGING_H_

#include <functional>
#include <string>

#include "platform/platform.h"

// Making a temporary file under a new name, the same on every system (staging.cc); each system
// creates the file its own way (posix/staging.cc, win32/staging.cc).
namespace datafix::platform::detail {

// What became of one try to create a file.
enum class Created {
  kDone,
  // Another file has the name, or (Windows) a program held the folder's entry for a moment and
  // has been waited for: to be tried again.
  kTryAgain,
  kFailed,
};

// Makes a temporary file for the target `name` (a bare name): `create` is given each bare
// name to try, creates `*file` under it only where no file has that name, and tells what
// became of it. A name is tried at most 100 times; `*staging` gets the bare name of the file
// made. Names come from MakeStagingName and RandomBits.
File CreateStagingFile(const std::string& name,
                       const std::function<Created(const std::string&, File*)>& create,
                       std::string* staging);

}  // namespace datafix::platform::detail

#endif  // DATAFIX_PLATFORM_STAGING_H_
