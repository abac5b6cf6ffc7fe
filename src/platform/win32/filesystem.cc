// What a file system does that the tool must allow for, told by its name.

#include <windows.h>

#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace datafix::platform::detail {

FileSystemTraits FileSystemOf(HANDLE handle) {
  wchar_t name[MAX_PATH + 1] = {};
  FileSystemTraits traits;
  traits.behind_fuse = true;
  // NTFS and ReFS replace a file in one step; FAT, FAT32 and exFAT by a removal and a rename,
  // and keep times too coarse (2 s, 10 ms) to tell a save just after a read. Of anything
  // else, or a volume that does not tell, the worst is assumed: it costs a rename and a
  // read-back, never data.
  if (!::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, name,
                                       MAX_PATH + 1) ||
      (std::wstring(name) != L"NTFS" && std::wstring(name) != L"ReFS")) {
    traits.rename_may_lose_target = true;
    traits.coarse_times = true;
  }
  return traits;
}

FileSystemTraits FileSystemOfVolume(HANDLE handle, DWORD serial) {
  static DWORD last_serial = 0;
  static std::optional<FileSystemTraits> last;
  if (!last || last_serial != serial) {
    last = FileSystemOf(handle);
    last_serial = serial;
  }
  return *last;
}

}  // namespace datafix::platform::detail
