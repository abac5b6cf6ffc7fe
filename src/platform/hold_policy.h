#ifndef DATAFIX_PLATFORM_HOLD_POLICY_H_
#define DATAFIX_PLATFORM_HOLD_POLICY_H_

#include <cstdint>

// How long a file that another program holds for a moment (a scanner, the search indexer, a
// sync client) is waited for, the same wherever the tool waits: on the spot (win32/waiting.cc)
// or set aside beside a batch's other files (batch/held_files.cc). A file held longer is left,
// and a run never hangs on files held for good.
namespace datafix::platform {

// The most one file waits at one step, in milliseconds, counted from its first refusal there.
inline constexpr std::int64_t kHeldFileBudget = 2000;
// The most a run waits on the spot in all, and a batch after its last file's first try.
inline constexpr std::int64_t kHeldRunBudget = 10000;
// The first pause before a held file is tried again, doubled at each try up to the longest: a
// short hold costs little, and a file whose hold ends is seldom kept waiting long after.
inline constexpr std::int64_t kFirstHeldPause = 10;
inline constexpr std::int64_t kLongestHeldPause = 160;

}  // namespace datafix::platform

#endif  // DATAFIX_PLATFORM_HOLD_POLICY_H_
