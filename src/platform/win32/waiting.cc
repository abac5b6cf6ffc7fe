// Waiting for a file that another program holds for a moment. Antivirus scanners, the search
// indexer and backup or sync clients open a file right after it is written or renamed, often
// without letting others write, rename or remove it, for tens to hundreds of milliseconds.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "platform/hold_policy.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "platform/win32/internal.h"

namespace datafix::platform {

namespace {

// In milliseconds of pauses asked for (hold_policy.h).
constexpr DWORD kFileBudget = kHeldFileBudget;
constexpr DWORD kRunBudget = kHeldRunBudget;
constexpr DWORD kFirstPause = kFirstHeldPause;
constexpr DWORD kLongestPause = kLongestHeldPause;

// What the run has waited so far: for each file that was ever refused, and in all.
struct Waited {
  std::map<std::string, DWORD> by_file;
  DWORD in_all = 0;
};

Waited& RunWaited() {
  static Waited waited;
  return waited;
}

}  // namespace

namespace detail {

bool HeldForAMoment(DWORD error, bool access_denied_passes) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         (error == ERROR_ACCESS_DENIED && access_denied_passes);
}

bool PauseForHeldFile(const std::string& file, DWORD error, bool access_denied_passes,
                      int* attempt) {
  if (!HeldForAMoment(error, access_denied_passes)) {
    ::SetLastError(error);
    return false;
  }
  Waited& waited = RunWaited();
  DWORD& by_file = waited.by_file[file];
  if (by_file >= kFileBudget || waited.in_all >= kRunBudget) {
    ::SetLastError(error);
    return false;
  }
  // Growing, so that a short hold costs little and a long one few tries; a quarter either way
  // at random, so that the tries do not fall into step with another program's own.
  const DWORD step = std::min(kLongestPause, kFirstPause << std::min(*attempt, 6));
  const DWORD jittered = step * 3 / 4 + static_cast<DWORD>(RandomBits() % (step / 2 + 1));
  const DWORD pause = std::min({jittered, kFileBudget - by_file, kRunBudget - waited.in_all});
  by_file += pause;
  waited.in_all += pause;
  ++*attempt;
  ::Sleep(pause);
  return true;
}

bool DeletionDenied(const std::wstring& path) {
  // What a rename or a removal of the file needs: delete access, granted by the file's DACL or
  // by its folder's (delete child). Another program's hold refuses this open with a sharing
  // violation at most, never for want of access.
  const File file = Own(::CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !file.IsOpen() && ::GetLastError() == ERROR_ACCESS_DENIED;
}

}  // namespace detail

void Pause(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

std::int64_t SteadyMilliseconds() { return static_cast<std::int64_t>(::GetTickCount64()); }

}  // namespace datafix::platform
