// The current user's VirtualStore copy of the program's folder.

#include <windows.h>
// After windows.h, whose types they use.
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

#include "platform/platform.h"
#include "platform/win32/internal.h"
#include "platform/win32/virtual_store.h"

namespace datafix::platform {

namespace {

// Whether `prefix` is where `path` begins, letter case ignored as the file system ignores it.
bool StartsWithIgnoringCase(const std::wstring& path, const std::wstring& prefix) {
  return path.size() >= prefix.size() &&
         ::CompareStringOrdinal(path.data(), static_cast<int>(prefix.size()), prefix.data(),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

// Whether `path` starts with a drive letter, a colon and a separator: absolute on a drive, not
// a share.
bool IsDriveLetterPath(const std::wstring& path) {
  return path.size() >= 3 &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
         path[1] == L':' && path[2] == L'\\';
}

// The path of the known folder `id`; nothing where this system or user has none.
std::optional<std::wstring> KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
  // The buffer is the caller's to free whatever the outcome.
  const std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owner(path, ::CoTaskMemFree);
  if (FAILED(result) || path == nullptr) return std::nullopt;
  return std::wstring(path);
}

// Whether the drive of `path` ("X:\...") is a disk of this machine: fixed, removable or a RAM
// disk. Windows virtualizes nothing on a network drive, and neither an optical drive nor one
// it cannot tell holds an installed application's folder.
bool IsOnLocalDrive(const std::wstring& path) {
  const UINT type = ::GetDriveTypeW(path.substr(0, 3).c_str());
  return type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_RAMDISK;
}

// `path` with every component spelt out in full, so that a folder reached through an 8.3
// alias ("C:\PROGRA~1") is recognised; `path` itself when the system cannot tell.
std::wstring LongPath(const std::wstring& path) {
  const DWORD needed = ::GetLongPathNameW(path.c_str(), nullptr, 0);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetLongPathNameW(path.c_str(), full.data(), needed);
  if (length == 0 || length >= needed) return path;
  full.resize(length);
  return full;
}

// Whether a directory is at `path`. A directory link or junction there counts as what it leads
// to where OpenDirectory may follow it, as the links in the program's folder do; one that is
// refused, or leads nowhere, counts as nothing.
bool IsDirectory(const std::string& path) {
  const std::optional<std::wstring> wide = detail::WidePath(path);
  if (!wide) return false;
  File link;
  BY_HANDLE_FILE_INFORMATION info;
  const File dir = detail::OpenDirectory(*wide, &info, &link);
  return dir.IsOpen() && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::optional<std::wstring> VirtualStorePath(const std::wstring& program_dir,
                                             const std::wstring& local_app_data,
                                             const std::vector<std::wstring>& virtualized_roots) {
  if (!IsDriveLetterPath(program_dir) || local_app_data.empty()) return std::nullopt;
  for (std::wstring root : virtualized_roots) {
    if (!root.empty() && root.back() == L'\\') root.pop_back();
    // "C:\Program Files" must not claim "C:\Program Files (x86)\App".
    if (!root.empty() && StartsWithIgnoringCase(program_dir, root) &&
        (program_dir.size() == root.size() || program_dir[root.size()] == L'\\')) {
      std::wstring store = local_app_data;
      if (store.back() != L'\\') store += L'\\';
      store += L"VirtualStore";
      std::wstring rest = program_dir.substr(2);
      if (rest.back() == L'\\') rest.pop_back();
      return store + rest;
    }
  }
  return std::nullopt;
}

std::optional<std::string> VirtualStoreDir(const std::string& program_dir) {
  const std::optional<std::wstring> wide = detail::Widen(program_dir);
  const std::optional<std::wstring> local_app_data = KnownFolder(FOLDERID_LocalAppData);
  if (!wide || !local_app_data) return std::nullopt;
  const std::wstring dir = LongPath(*wide);
  // A 64-bit process is told both Program Files folders; a 32-bit one would get the 32-bit
  // folder for either.
  std::vector<std::wstring> roots;
  for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86,
                                  &FOLDERID_Windows, &FOLDERID_ProgramData}) {
    if (std::optional<std::wstring> root = KnownFolder(*id)) roots.push_back(LongPath(*root));
  }
  const std::optional<std::wstring> store = VirtualStorePath(dir, *local_app_data, roots);
  if (!store || !IsOnLocalDrive(dir)) return std::nullopt;
  std::optional<std::string> narrow = detail::Narrow(*store);
  if (!narrow || !IsDirectory(*narrow)) return std::nullopt;
  return narrow;
}

}  // namespace datafix::platform
