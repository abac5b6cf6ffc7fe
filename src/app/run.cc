#include "app/run.h"

#include "corrections/replacement_list.h"
#include "corrections/unit_files.h"

namespace datafix {

int Main() {
  // Each correction starts from the files as they are on disk: nothing passes between them,
  // and a failure in the first (memory, say) must not keep the second from running.
  int status = 0;
  try {
    if (!FixUnitFiles()) status |= kUnitFilesLeft;
  } catch (...) {
    status |= kUnitFilesLeft;
  }
  try {
    // "армированой" -> "армированной" in Windows-1251.
    if (!AddReplacementRule("\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xEE\xE9",
                            "\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xED\xEE\xE9")) {
      status |= kRuleMissing;
    }
  } catch (...) {
    status |= kRuleMissing;
  }
  return status;
}

}  // namespace datafix
