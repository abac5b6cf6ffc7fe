#ifndef DATAFIX_PLATFORM_WIN32_STATE_H_
#define DATAFIX_PLATFORM_WIN32_STATE_H_

// What Windows keeps in the shared structs of platform.h besides what both systems keep;
// included by platform.h alone. A FlushSet needs nothing more, as each file is flushed through a
// handle of its own and a rename is on disk when it returns.

namespace datafix::platform::detail {

// Of a Replacement.
struct ReplacementState {
  // BeginReplacement found the file held by another program: a later call for it compares the
  // file's content with what was read too, as that program may have saved it within one tick
  // of its times.
  bool held = false;
};

// Of a FlushSet.
struct FlushState {};

}  // namespace datafix::platform::detail

#endif  // DATAFIX_PLATFORM_WIN32_STATE_H_
