#ifndef DATAFIX_PLATFORM_WIN32_STATE_H_
#define DATAFIX_PLATFORM_WIN32_STATE_H_

// What Windows keeps in the shared structs of platform.h besides what both systems keep:
// nothing, as each file is flushed through a handle of its own and a rename is on disk when it
// returns; included by platform.h alone.

namespace datafix::platform::detail {

// Of a Replacement.
struct ReplacementState {};

// Of a FlushSet.
struct FlushState {};

}  // namespace datafix::platform::detail

#endif  // DATAFIX_PLATFORM_WIN32_STATE_H_
