// Paths: UTF-8 inside the program and UTF-16 at each call (a directory whose name is not in
// the system's ANSI code page, Cyrillic on an English Windows, works all the same), long paths,
// the program's own folder, and the links on a path and who may follow them.

#include <windows.h>
// After windows.h, whose types it uses.
#include <aclapi.h>

#include <cwchar>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace datafix::platform {

namespace {

// Larger than any path Windows accepts, even with the "\\?\" prefix.
constexpr std::size_t kMaxWidePath = 32768;

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// Whether `a` and `b` describe one file.
bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// No file, with the error Windows gives for a file that may not be opened.
File Refused() {
  ::SetLastError(ERROR_ACCESS_DENIED);
  return File();
}

// The owner of the open file `file` into `*owner`, which points into the descriptor returned;
// nothing when it cannot be read.
detail::SecurityDescriptor OwnerOf(const File& file, PSID* owner) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(detail::Handle(file), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner,
                        nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return detail::SecurityDescriptor(nullptr, ::LocalFree);
  }
  detail::SecurityDescriptor owned(descriptor, ::LocalFree);
  if (*owner == nullptr) return detail::SecurityDescriptor(nullptr, ::LocalFree);
  return owned;
}

// Whether a link that `owner` made may be followed wherever it leads: the user running the
// tool made it, or one who may write the tool's files anyway (the Administrators group,
// SYSTEM, TrustedInstaller).
bool IsTrustedOwner(PSID owner) {
  if (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
      ::IsWellKnownSid(owner, WinLocalSystemSid)) {
    return true;
  }
  // NT SERVICE\TrustedInstaller, which owns what Windows installs.
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID installer = nullptr;
  if (::AllocateAndInitializeSid(&nt_authority, 6, SECURITY_SERVICE_ID_BASE_RID, 956008885u,
                                 3418522649u, 1831038044u, 1853292631u, 2271478464u, 0, 0,
                                 &installer)) {
    const bool is_installer = ::EqualSid(owner, installer) != 0;
    ::FreeSid(installer);
    if (is_installer) return true;
  }
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const std::unique_ptr<void, decltype(&::CloseHandle)> token_closer(token, ::CloseHandle);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // Allocated, so aligned for the structure it receives.
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) return false;
  return ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != 0;
}

// Whether the link `link` may be followed to `target`: when its owner is trusted
// (IsTrustedOwner) or owns `target`, and so gains nothing through the link. Where owners
// cannot be read, it is not followed.
bool MayFollow(const File& link, const File& target) {
  PSID owner = nullptr;
  const detail::SecurityDescriptor descriptor = OwnerOf(link, &owner);
  if (!descriptor) return false;
  if (IsTrustedOwner(owner)) return true;
  PSID target_owner = nullptr;
  const detail::SecurityDescriptor target_descriptor = OwnerOf(target, &target_owner);
  return target_descriptor && ::EqualSid(owner, target_owner);
}

// Opens what `wide_path` names with `access`, `share` and `flags`, filling `info`. A symbolic
// link or junction there (its last component) is followed only where MayFollow allows it,
// failing with ERROR_ACCESS_DENIED otherwise; it is then held in `*link` without delete
// sharing, so that nobody can rename or remove it: while it is held, the path leads where it
// led. Of a chain of links, only the first is looked at. Other reparse points (files that
// Windows compresses, cloud files) are opened as any program opens them.
File OpenFollowingTrustedLink(const std::wstring& wide_path, DWORD access, DWORD share, DWORD flags,
                              BY_HANDLE_FILE_INFORMATION* info, File* link) {
  constexpr DWORD kAsNamed = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  File named = detail::Own(::CreateFileW(wide_path.c_str(), FILE_READ_ATTRIBUTES, detail::kShareAll,
                                         nullptr, OPEN_EXISTING, kAsNamed, nullptr));
  BY_HANDLE_FILE_INFORMATION named_info;
  if (!named.IsOpen() || !::GetFileInformationByHandle(detail::Handle(named), &named_info))
    return File();
  const bool reparse = (named_info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!reparse && access == FILE_READ_ATTRIBUTES && share == detail::kShareAll) {
    // What is open already is all that was asked for.
    *info = named_info;
    return named;
  }
  if (reparse) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!::GetFileInformationByHandleEx(detail::Handle(named), FileAttributeTagInfo, &tag,
                                        sizeof tag)) {
      return File();
    }
    if (IsReparseTagNameSurrogate(tag.ReparseTag)) {
      *link = detail::Own(::CreateFileW(wide_path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        kAsNamed, nullptr));
      BY_HANDLE_FILE_INFORMATION link_info;
      if (!link->IsOpen() || !::GetFileInformationByHandle(detail::Handle(*link), &link_info) ||
          !SameFile(link_info, named_info)) {
        return Refused();
      }
    }
  }
  // The owner of what a link leads to may be asked for.
  const DWORD owner_access = link->IsOpen() ? READ_CONTROL : 0;
  File file = detail::Own(::CreateFileW(wide_path.c_str(), access | owner_access, share, nullptr,
                                        OPEN_EXISTING, flags, nullptr));
  if (!file.IsOpen()) {
    const DWORD error = ::GetLastError();
    named.Close();
    ::SetLastError(error);
    return File();
  }
  if (!::GetFileInformationByHandle(detail::Handle(file), info)) return File();
  // Not a link: the name's own file.
  if (SameFile(*info, named_info)) return file;
  // Through the link held, or through one that took the name since it was looked at.
  if (!link->IsOpen() || !MayFollow(*link, file)) return Refused();
  return file;
}

}  // namespace

namespace detail {

std::optional<std::wstring> Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  // UTF-8 takes at most three bytes for each UTF-16 unit.
  if (text.size() > 3 * kMaxWidePath) return std::nullopt;
  const int size = static_cast<int>(text.size());
  const int length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return wide;
}

std::optional<std::string> Narrow(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size,
                                           nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, text.data(), length,
                        nullptr, nullptr);
  return text;
}

std::optional<std::wstring> WidePath(const std::string& path) {
  std::optional<std::wstring> wide = Widen(path);
  if (!wide || wide->size() < MAX_PATH - 12 || StartsWith(*wide, L"\\\\?\\")) return wide;
  const DWORD needed = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::nullopt;
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return std::nullopt;
  full.resize(length);
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

File OpenRegular(const std::wstring& wide_path, DWORD access, DWORD share, DWORD flags,
                 BY_HANDLE_FILE_INFORMATION* info) {
  File link;
  File file = OpenFollowingTrustedLink(wide_path, access, share, flags, info, &link);
  if (!file.IsOpen()) {
    const DWORD error = ::GetLastError();
    link.Close();
    ::SetLastError(error);
    return File();
  }
  if (::GetFileType(Handle(file)) != FILE_TYPE_DISK ||
      (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Refused();
  }
  return file;
}

File OpenDirectory(const std::wstring& wide_path, BY_HANDLE_FILE_INFORMATION* info, File* link) {
  return OpenFollowingTrustedLink(wide_path, FILE_READ_ATTRIBUTES, kShareAll,
                                  FILE_FLAG_BACKUP_SEMANTICS, info, link);
}

}  // namespace detail

const char kPathSeparator[] = "\\";

std::string ProgramDir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A name that filled the whole buffer may have been cut short: ask again with more room.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= kMaxWidePath) return {};
    path.resize(path.size() * 2);
  }
  // WidePath adds the prefix back where a path needs it.
  if (StartsWith(path, L"\\\\?\\UNC\\")) {
    path.replace(0, 8, L"\\\\");
  } else if (StartsWith(path, L"\\\\?\\")) {
    path.erase(0, 4);
  }
  const bool drive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
  const bool share = StartsWith(path, L"\\\\");
  const std::size_t separator = path.rfind(L'\\');
  if ((!drive && !share) || separator == std::wstring::npos) return {};
  // A drive root keeps its separator: "C:" alone means the current directory on drive C.
  path.resize(separator == 2 && drive ? 3 : separator);
  return detail::Narrow(path).value_or(std::string());
}

bool Exists(const std::string& path) {
  const std::optional<std::wstring> wide = detail::WidePath(path);
  if (!wide) return false;
  if (::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  // A file that is there but cannot be asked about (sharing, access) still counts: the
  // caller must not take it for a missing one.
  const DWORD error = ::GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

std::optional<FileStamp> RegularFileStamp(const std::string& path) {
  const std::optional<std::wstring> wide = detail::WidePath(path);
  if (!wide) return std::nullopt;
  // Opening for attributes alone reads nothing and stands in no other program's way; it
  // follows a link to its file where OpenRegular allows it.
  BY_HANDLE_FILE_INFORMATION info;
  const File file = detail::OpenRegular(*wide, FILE_READ_ATTRIBUTES, detail::kShareAll, 0, &info);
  if (file.IsOpen()) return detail::StampFrom(file, info);
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return FileStamp();
  return std::nullopt;
}

}  // namespace datafix::platform
