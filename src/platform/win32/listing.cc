// The unit files of a folder.

#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace datafix::platform {

namespace {

// Whether `name` matches `pattern` ("*" any run, "?" any one character), letter case
// ignored as the file system ignores it.
bool MatchesPattern(const std::wstring& pattern, const wchar_t* name) {
  const auto same = [](wchar_t a, wchar_t b) {
    return ::CompareStringOrdinal(&a, 1, &b, 1, TRUE) == CSTR_EQUAL;
  };
  std::size_t p = 0;
  std::size_t star = std::wstring::npos;
  const wchar_t* resume = nullptr;
  while (*name != L'\0') {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = name;
    } else if (p < pattern.size() && (pattern[p] == L'?' || same(pattern[p], *name))) {
      ++p;
      ++name;
    } else if (star != std::wstring::npos) {
      p = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

}  // namespace

Listing ListFiles(const std::string& dir, const std::string& pattern) {
  Listing listing;
  const std::optional<std::wstring> wide_dir = detail::WidePath(dir);
  const std::optional<std::wstring> wide_pattern = detail::Widen(pattern);
  const std::optional<std::wstring> query = detail::WidePath(dir + kPathSeparator + pattern);
  if (!wide_dir || !wide_pattern || !query) {
    listing.complete = false;
    return listing;
  }
  // Held while the directory is read, so that a link there keeps leading where it was allowed
  // to.
  File link;
  BY_HANDLE_FILE_INFORMATION info;
  const File opened = detail::OpenDirectory(*wide_dir, &info, &link);
  if (!opened.IsOpen()) {
    const DWORD error = ::GetLastError();
    listing.complete = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return listing;
  }
  // A file where the directory should be: nothing to list.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return listing;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(query->c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // No match; any other failure in a directory that is there leaves files out.
    const DWORD error = ::GetLastError();
    listing.complete = error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES;
    return listing;
  }
  const std::unique_ptr<void, decltype(&::FindClose)> closer(search, ::FindClose);
  constexpr DWORD kSkipped =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  do {
    if ((found.dwFileAttributes & kSkipped) != 0) continue;
    // The file system matches the pattern against 8.3 aliases too, so "*.ini" also finds
    // "a.inix" through its alias "A~1.INI"; only the name a user sees counts.
    if (!MatchesPattern(*wide_pattern, found.cFileName)) continue;
    if (std::optional<std::string> name = detail::Narrow(found.cFileName)) {
      listing.names.push_back(*name);
    } else {
      // A name no path of ours can reach: a file the pass cannot correct.
      listing.complete = false;
    }
  } while (::FindNextFileW(search, &found));
  // FindNextFileW fails at the end and on an error alike; only the error code tells.
  if (::GetLastError() != ERROR_NO_MORE_FILES) listing.complete = false;
  return listing;
}

}  // namespace datafix::platform
