// What a replaced file keeps beyond its content and attributes: encryption and compression,
// its DACL, its named streams and its creation time; and what it would not keep, for which it
// is written in place instead.

#include <windows.h>
// After windows.h, whose types it uses.
#include <aclapi.h>

#include <cstring>
#include <cwchar>
#include <memory>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace datafix::platform {

namespace {

// How much of a named stream is copied at a time.
constexpr DWORD kCopyPiece = DWORD{64} << 10;

// The DACL of the open file `file` into `*dacl` (null for a file without one, which grants
// everything), and whether it is protected from inheritance. Nothing when it cannot be read.
detail::SecurityDescriptor DaclOf(const File& file, PACL* dacl, bool* is_protected) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(detail::Handle(file), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return detail::SecurityDescriptor(nullptr, ::LocalFree);
  }
  detail::SecurityDescriptor owned(descriptor, ::LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    return detail::SecurityDescriptor(nullptr, ::LocalFree);
  }
  *is_protected = (control & SE_DACL_PROTECTED) != 0;
  return owned;
}

// Whether two DACLs hold the same entries in the same order.
bool SameEntries(PACL a, PACL b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->AceCount != b->AceCount) return false;
  for (DWORD i = 0; i < a->AceCount; ++i) {
    void* first = nullptr;
    void* second = nullptr;
    if (!::GetAce(a, i, &first) || !::GetAce(b, i, &second)) return false;
    const WORD size = static_cast<const ACE_HEADER*>(first)->AceSize;
    if (static_cast<const ACE_HEADER*>(second)->AceSize != size ||
        std::memcmp(first, second, size) != 0) {
      return false;
    }
  }
  return true;
}

// Gives `staging` the DACL of `original` exactly, protected from inheritance where that one
// is: copying explicit entries onto a file that inherits would widen access. When it is not
// protected, Windows puts the directory's inheritable entries in place of the inherited ones,
// which a file beside the original shares with it. False when the DACL cannot be read or set.
bool CopyDacl(const File& original, const File& staging) {
  PACL dacl = nullptr;
  bool is_protected = false;
  const detail::SecurityDescriptor descriptor = DaclOf(original, &dacl, &is_protected);
  if (!descriptor) return false;
  // Most files only inherit: the temporary file beside them has their DACL already, even where
  // it may not be set.
  PACL own_dacl = nullptr;
  bool own_protected = false;
  const detail::SecurityDescriptor own = DaclOf(staging, &own_dacl, &own_protected);
  if (own && own_protected == is_protected && SameEntries(own_dacl, dacl)) return true;
  const SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      (is_protected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  return ::SetSecurityInfo(detail::Handle(staging), SE_FILE_OBJECT, which, nullptr, nullptr, dacl,
                           nullptr) == ERROR_SUCCESS;
}

// Whether `acl` holds no entry.
bool NoEntries(PACL acl) { return acl == nullptr || acl->AceCount == 0; }

// The parts `which` of the security of the open file `handle`, with its owner in `*owner` and
// its SACL part (label or audit entries) in `*sacl`, each where asked for; null on an error.
detail::SecurityDescriptor SecurityOf(HANDLE handle, SECURITY_INFORMATION which, PSID* owner,
                                      PACL* sacl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, which, owner, nullptr, nullptr, sacl,
                        &descriptor) != ERROR_SUCCESS) {
    return detail::SecurityDescriptor(nullptr, ::LocalFree);
  }
  return detail::SecurityDescriptor(descriptor, ::LocalFree);
}

// Copies the named stream `stream` (":name:$DATA") of the file at `path` to the new file at
// `staging`, flushed to disk; false when it cannot be copied whole.
bool CopyStream(const std::string& path, const std::string& staging, const wchar_t* stream) {
  const std::optional<std::string> name = detail::Narrow(stream);
  if (!name) return false;
  const std::optional<std::wstring> from = detail::WidePath(path + *name);
  const std::optional<std::wstring> to = detail::WidePath(staging + *name);
  if (!from || !to) return false;
  const File source =
      detail::Own(::CreateFileW(from->c_str(), GENERIC_READ, detail::kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  File copy =
      detail::Own(::CreateFileW(to->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  if (!source.IsOpen() || !copy.IsOpen()) return false;
  std::string piece(kCopyPiece, '\0');
  LONGLONG offset = 0;
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(detail::Handle(source), piece.data(), kCopyPiece, &count, nullptr))
      return false;
    if (count == 0) break;
    if (!detail::WriteAt(detail::Handle(copy), piece.data(), count, offset)) return false;
    offset += count;
  }
  // The batch's flush covers the file's own content only.
  return ::FlushFileBuffers(detail::Handle(copy)) && copy.Close();
}

// Copies every named stream of the file at `path` to the new file at `staging`; false when
// one cannot be copied. `volume_flags` are those of the volume both are on.
bool CopyNamedStreams(const std::string& path, const std::string& staging, DWORD volume_flags) {
  if ((volume_flags & FILE_NAMED_STREAMS) == 0) return true;
  const std::optional<std::wstring> wide = detail::WidePath(path);
  if (!wide) return false;
  WIN32_FIND_STREAM_DATA found;
  const HANDLE search = ::FindFirstStreamW(wide->c_str(), FindStreamInfoStandard, &found, 0);
  // No stream at all: a file system that keeps none for this file.
  if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_HANDLE_EOF;
  const std::unique_ptr<void, decltype(&::FindClose)> closer(search, ::FindClose);
  do {
    // The file's own content, which the caller writes.
    if (std::wcscmp(found.cStreamName, L"::$DATA") == 0) continue;
    if (!CopyStream(path, staging, found.cStreamName)) return false;
  } while (::FindNextStreamW(search, &found));
  return ::GetLastError() == ERROR_HANDLE_EOF;
}

}  // namespace

namespace detail {

bool CarryOver(const File& original, const BY_HANDLE_FILE_INFORMATION& info,
               const std::string& path, const File& staging, const std::string& staging_path) {
  BY_HANDLE_FILE_INFORMATION own;
  DWORD volume_flags = 0;
  if (!::GetFileInformationByHandle(Handle(staging), &own) ||
      !::GetVolumeInformationByHandleW(Handle(original), nullptr, 0, nullptr, nullptr,
                                       &volume_flags, nullptr, 0)) {
    return false;
  }
  // Asked for at creation, encryption is there before any content: the new content never
  // exists unencrypted. A file that came out encrypted in an encrypted directory, where the
  // original is not, would lock out the other users who read the original.
  constexpr DWORD kEncrypted = FILE_ATTRIBUTE_ENCRYPTED;
  if ((own.dwFileAttributes & kEncrypted) != (info.dwFileAttributes & kEncrypted)) return false;
  const bool compressed = (info.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
  if (compressed != ((own.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0)) {
    USHORT format = compressed ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
    DWORD returned = 0;
    if (!::DeviceIoControl(Handle(staging), FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr,
                           0, &returned, nullptr)) {
      return false;
    }
  }
  // Before the streams, whose content the DACL guards too.
  if ((volume_flags & FILE_PERSISTENT_ACLS) != 0 && !CopyDacl(original, staging)) return false;
  return CopyNamedStreams(path, staging_path, volume_flags) &&
         ::SetFileTime(Handle(staging), &info.ftCreationTime, nullptr, nullptr);
}

Auditing AuditingOf(const std::wstring& wide_path) {
  const File audited = Own(::CreateFileW(wide_path.c_str(), ACCESS_SYSTEM_SECURITY, kShareAll,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
  PACL audit = nullptr;
  if (!audited.IsOpen() ||
      !SecurityOf(Handle(audited), SACL_SECURITY_INFORMATION, nullptr, &audit)) {
    return Auditing::kUnknown;
  }
  return NoEntries(audit) ? Auditing::kNone : Auditing::kSome;
}

bool SameOwnerLabelAndObjectId(const File& original, const File& staging) {
  constexpr SECURITY_INFORMATION kWhich = OWNER_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
  PSID owner = nullptr;
  PSID own_owner = nullptr;
  PACL label = nullptr;
  PACL own_label = nullptr;
  const detail::SecurityDescriptor theirs = SecurityOf(Handle(original), kWhich, &owner, &label);
  const detail::SecurityDescriptor ours =
      SecurityOf(Handle(staging), kWhich, &own_owner, &own_label);
  // Another owner may change the DACL at will, and the new file would be the running user's.
  if (!theirs || !ours || owner == nullptr || own_owner == nullptr ||
      !::EqualSid(owner, own_owner)) {
    return false;
  }
  if (!(NoEntries(label) && NoEntries(own_label)) && !SameEntries(label, own_label)) return false;
  // Asked for, not made: FSCTL_CREATE_OR_GET_OBJECT_ID would give the file one.
  FILE_OBJECTID_BUFFER object_id;
  DWORD returned = 0;
  return !::DeviceIoControl(Handle(original), FSCTL_GET_OBJECT_ID, nullptr, 0, &object_id,
                            sizeof object_id, &returned, nullptr) ||
         ::DeviceIoControl(Handle(staging), FSCTL_GET_OBJECT_ID, nullptr, 0, &object_id,
                           sizeof object_id, &returned, nullptr);
}

}  // namespace detail

}  // namespace datafix::platform
