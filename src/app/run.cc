#include "app/run.h"

#include "corrections/replacement_list.h"
#include "corrections/unit_files.h"

namespace datafix {

void Main() {
  // Each correction starts from the files as they are on disk: nothing passes between them,
  // and a failure in the first (memory, say) must not keep the second from running.
  try {
    FixUnitFiles();
  } catch (...) {
  }
  try {
    // "армированой" -> "армированной" in Windows-1251.
    AddReplacementRule("\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xEE\xE9",
                       "\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xED\xEE\xE9");
  } catch (...) {
  }
}

}  // namespace datafix
