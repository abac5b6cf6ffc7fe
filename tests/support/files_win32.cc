#include "support/files_win32.h"

#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

#include "support/files.h"

namespace datafix::testing {

namespace {

// Fills `info` for the file at `path`, opened for no access at all so that no other
// program's sharing stands in the way.
bool InfoOf(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION* info) {
  const HANDLE file =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const BOOL known = ::GetFileInformationByHandle(file, info);
  ::CloseHandle(file);
  return known != 0;
}

}  // namespace

std::filesystem::path KnownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
  const std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owner(path, ::CoTaskMemFree);
  EXPECT_TRUE(SUCCEEDED(result) && path != nullptr) << "no known folder: " << result;
  return SUCCEEDED(result) && path != nullptr ? std::filesystem::path(path)
                                              : std::filesystem::path();
}

std::filesystem::path VirtualStoreOf(const std::filesystem::path& dir) {
  return KnownFolder(FOLDERID_LocalAppData) / "VirtualStore" / dir.relative_path();
}

std::string FileIdentity(const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!InfoOf(path, &info)) return {};
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
         ":" + std::to_string(info.nFileIndexLow);
}

// The C library's stat gives every file one link on Windows.
unsigned LinkCount(const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION info;
  return InfoOf(path, &info) ? info.nNumberOfLinks : 0;
}

void SetReadOnly(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path;
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_READONLY)) << path;
}

void Hide(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path;
  // Wine shows a name that starts with a dot as hidden, and on a file system that keeps no
  // permissions (FAT through fusefat) it cannot set any attribute.
  if ((attributes & FILE_ATTRIBUTE_HIDDEN) != 0) return;
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN)) << path;
}

}  // namespace datafix::testing
