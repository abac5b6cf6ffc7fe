#include "platform/staging.h"

#include <utility>

#include "platform/random.h"
#include "platform/staging_name.h"

namespace datafix::platform::detail {

File CreateStagingFile(const std::string& name,
                       const std::function<Created(const std::string&, File*)>& create,
                       std::string* staging) {
  // Creating the file exclusively settles a clash of random names, which is all but
  // impossible: the bound is only for a system that claims every name is taken.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = MakeStagingName(name, RandomBits());
    File file;
    switch (create(candidate, &file)) {
      case Created::kDone:
        *staging = std::move(candidate);
        return file;
      case Created::kTryAgain:
        continue;
      case Created::kFailed:
        return {};
    }
  }
  return {};
}

}  // namespace datafix::platform::detail
