// A file's new content put in its place: through a temporary file and one rename, or in place,
// as DecideWrite (policy.h) chooses from what this file shows.

#include <windows.h>

#include <cstdint>

#include "platform/commit_steps.h"
#include "platform/content_hash.h"
#include "platform/platform.h"
#include "platform/policy.h"
#include "platform/staging_name.h"
#include "platform/win32/internal.h"

namespace datafix::platform {

namespace {

// What a replaced file keeps of its attributes. Read-only files are never replaced, the
// archive attribute is set on every file written (backups go by it), encryption and
// compression are carried over apart (CarryOver), and the rest (sparse, temporary...) is not
// kept.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Whether the file at `wide_path` is still what `read_as` says: its stamp and, where times are
// too coarse to tell a save, or `after_wait` (another program had the file meanwhile, and may
// have saved it within one tick of them), its content.
bool StillAsRead(const std::wstring& wide_path, const FileStamp& read_as, bool after_wait = false) {
  BY_HANDLE_FILE_INFORMATION info;
  const bool by_content = (read_as.coarse || after_wait) && read_as.content;
  const DWORD access = by_content ? GENERIC_READ : FILE_READ_ATTRIBUTES;
  const File file = detail::OpenRegular(wide_path, access, detail::kShareAll, 0, &info);
  if (file.IsOpen()) {
    return detail::StampFrom(file, info) == read_as &&
           (!by_content || HoldsContent(file, read_as.size, *read_as.content));
  }
  const DWORD error = ::GetLastError();
  return !read_as.exists && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
}

// Removes `staging`, the temporary file of `target`, waiting for a program that holds it for a
// moment. It was made by this run, never read-only, and its security let this run remove it
// when it was made; a refusal that its security or its folder's explains now is not waited for.
void RemoveStaging(const std::string& target, const std::string& staging) {
  const std::optional<std::wstring> wide = detail::WidePath(staging);
  if (!wide) return;
  for (int waits = 0; !::DeleteFileW(wide->c_str());) {
    const DWORD error = ::GetLastError();
    const bool passes = error != ERROR_ACCESS_DENIED || !detail::DeletionDenied(*wide);
    if (!detail::PauseForHeldFile(target, error, passes, &waits)) return;
  }
}

// Removes the temporary file `file`, named `staging`, of `target` through its own handle,
// opened with delete access whatever its security says, or else by its name.
void DiscardStaging(File file, const std::string& target, const std::string& staging) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  const bool removed = ::SetFileInformationByHandle(detail::Handle(file), FileDispositionInfo,
                                                    &disposition, sizeof disposition);
  file.Close();
  if (!removed) RemoveStaging(target, staging);
}

// Makes `replacement` write over the file at `path` through `existing`, opened for writing and
// described by `info`, if DecideWrite says so for `facts`. The file keeps everything but the
// bytes written: its names, owner, security, streams and object ID.
bool BeginInPlace(File existing, const BY_HANDLE_FILE_INFORMATION& info, const std::string& path,
                  const WriteFacts& facts, Replacement* replacement) {
  if (DecideWrite(facts) != WriteWay::kInPlace) return false;
  replacement->size = detail::StampFrom(existing, info).size;
  replacement->file = std::move(existing);
  replacement->target = path;
  replacement->device = info.dwVolumeSerialNumber;
  replacement->index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  // A file just written reads back at little cost.
  replacement->may_drop_writes =
      detail::FileSystemOfVolume(detail::Handle(replacement->file), info.dwVolumeSerialNumber)
          .behind_fuse;
  return true;
}

// Renames `from` to `to` (`how` as MoveFileExW takes it). Renaming a file that another program
// has open without delete sharing fails with a sharing violation, and replacing one fails with
// ERROR_ACCESS_DENIED: kHeld, unless `to` is read-only or a directory, or the security of either
// file or of their folder refuses this process the delete access that a rename needs, which
// explains the denial for good.
Progress Rename(const std::wstring& from, const std::wstring& to, DWORD how) {
  if (::MoveFileExW(from.c_str(), to.c_str(), how)) return Progress::kDone;
  const DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(to.c_str());
  const bool there = attributes != INVALID_FILE_ATTRIBUTES;
  const bool explained =
      (there && (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) ||
      (error == ERROR_ACCESS_DENIED &&
       (detail::DeletionDenied(from) || (there && detail::DeletionDenied(to))));
  return detail::HeldForAMoment(error, !explained) ? Progress::kHeld : Progress::kFailed;
}

}  // namespace

Replacement::~Replacement() {
  if (staging.empty()) return;
  file.Close();
  if (const std::optional<std::wstring> wide = detail::WidePath(staging)) {
    ::DeleteFileW(wide->c_str());
  }
}

namespace {

// Opens the existing file at `path` (`wide`) for writing, into `existing` described by `info`,
// and checks that it is still the file read (`read_as`) and may be written. Opening for writing is
// the check: it fails for a file another program holds open without letting writers in, and for
// one this user may not write. It must come first, since a replacement goes through even where a
// write would be refused. The read-only attribute is checked as well: Windows refuses the open,
// but Wine run as root does not. Another program that has it open without letting others write
// refuses it with a sharing violation for as long as it holds it: kHeld, which the caller waits
// out beside its other held files rather than here, one file after another;
// ERROR_ACCESS_DENIED is the file's own security or attributes, which no wait changes.
Progress OpenAsRead(const std::wstring& wide, const std::optional<FileStamp>& read_as,
                    Replacement* replacement, File* existing, BY_HANDLE_FILE_INFORMATION* info) {
  *existing = detail::OpenRegular(wide, GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, 0, info);
  if (!existing->IsOpen()) {
    if (!detail::HeldForAMoment(::GetLastError(), false)) return Progress::kFailed;
    replacement->system.held = true;
    return Progress::kHeld;
  }
  // The program that held the file may have saved it within one tick of its times: then only
  // its content tells, as it does where times are coarse.
  const bool as_read =
      (info->dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 &&
      (!read_as ||
       (detail::StampFrom(*existing, *info) == *read_as &&
        (!(read_as->coarse || replacement->system.held) || StillAsRead(wide, *read_as, true))));
  return as_read ? Progress::kDone : Progress::kFailed;
}

// What DecideWrite needs to know of the file `existing` at `wide`, described by `info` and with
// the attributes `own_attributes` (its own, not what a link leads to), to be given `content`, as
// far as it can be known before a temporary file is made.
WriteFacts WriteFactsOf(const File& existing, const BY_HANDLE_FILE_INFORMATION& info,
                        DWORD own_attributes, const std::wstring& wide, const std::string& path,
                        const std::string& content) {
  // A symbolic link is a reparse point: a replacement would put a plain file in its place.
  // Auditing entries are copied by no one but their owner's tools: a new file lacks them.
  const detail::Auditing auditing = detail::AuditingOf(wide);
  WriteFacts facts;
  facts.same_length = detail::StampFrom(existing, info).size == content.size();
  facts.several_names =
      info.nNumberOfLinks > 1 || (own_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.may_not_remove = detail::DeletionDenied(wide);
  facts.may_have_unseen_attributes = auditing == detail::Auditing::kUnknown;
  facts.has_uncopied_attributes = auditing == detail::Auditing::kSome;
  // Lost in a rename, a file whose temporary file's name cannot tell it would be lost for good.
  facts.staging_unrecoverable =
      detail::FileSystemOfVolume(detail::Handle(existing), info.dwVolumeSerialNumber)
          .rename_may_lose_target &&
      !StagingNameHoldsTarget(path.substr(path.find_last_of("\\/:") + 1));
  return facts;
}

Progress DoneIf(bool done) { return done ? Progress::kDone : Progress::kFailed; }

}  // namespace

Progress BeginReplacement(const std::string& path, const std::string& content,
                          const std::optional<FileStamp>& read_as, Replacement* replacement,
                          File opened) {
  // The open that read the file is never written through: the file is opened again below.
  opened.Close();
  const std::optional<std::wstring> wide = detail::WidePath(path);
  if (!wide) return Progress::kFailed;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  const DWORD own_attributes = ::GetFileAttributesW(wide->c_str());
  const bool exists = own_attributes != INVALID_FILE_ATTRIBUTES;
  if (!exists && ::GetLastError() != ERROR_FILE_NOT_FOUND) return Progress::kFailed;
  // A file that came or went since the read is another program's now.
  if (read_as && read_as->exists != exists) return Progress::kFailed;
  replacement->read_as = read_as;
  BY_HANDLE_FILE_INFORMATION info;
  File existing;
  WriteFacts facts;
  if (exists) {
    const Progress opened_as_read = OpenAsRead(*wide, read_as, replacement, &existing, &info);
    if (opened_as_read != Progress::kDone) return opened_as_read;
    facts = WriteFactsOf(existing, info, own_attributes, *wide, path, content);
    switch (DecideWrite(facts)) {
      case WriteWay::kInPlace:
        return DoneIf(BeginInPlace(std::move(existing), info, path, facts, replacement));
      case WriteWay::kLeave:
        return Progress::kFailed;
      case WriteWay::kReplace:
        break;
    }
    // Encryption is asked for here, so that the file is encrypted before it holds anything.
    attributes = (info.dwFileAttributes & (kKeptAttributes | FILE_ATTRIBUTE_ENCRYPTED)) |
                 FILE_ATTRIBUTE_ARCHIVE;
  }
  // The temporary file carries the attributes itself, as a rename keeps them.
  std::string staging;
  File file = detail::CreateStaging(path, attributes, &staging);
  if (!file.IsOpen()) return Progress::kFailed;
  const std::optional<std::wstring> wide_staging = detail::WidePath(staging);
  // Once it has its security, the new file must be one that this user may rename and remove.
  const bool kept = !existing.IsOpen() || (detail::SameOwnerLabelAndObjectId(existing, file) &&
                                           detail::CarryOver(existing, info, path, file, staging));
  if (!kept || !wide_staging || detail::DeletionDenied(*wide_staging)) {
    DiscardStaging(std::move(file), path, staging);
    facts.staging_differs = true;
    return DoneIf(existing.IsOpen() &&
                  BeginInPlace(std::move(existing), info, path, facts, replacement));
  }
  replacement->rename_may_lose_target =
      (existing.IsOpen()
           ? detail::FileSystemOfVolume(detail::Handle(existing), info.dwVolumeSerialNumber)
           : detail::FileSystemOf(detail::Handle(file)))
          .rename_may_lose_target;
  replacement->file = std::move(file);
  replacement->staging = std::move(staging);
  replacement->target = path;
  return Progress::kDone;
}

Written EndReplacementWrite(Replacement* replacement) {
  if (!replacement->staging.empty()) {
    return replacement->file.Close() ? Written::kDone : Written::kFailed;
  }
  // In place, the content kept its length: cutting the file there would also cut whatever
  // another program appended meanwhile, which now stands after the new content (Written tells
  // what a change of length means); one that was renamed away and another put
  // in its place is that program's, as what was written is no longer there under its name.
  const HANDLE handle = detail::Handle(replacement->file);
  BY_HANDLE_FILE_INFORMATION written;
  if (!::GetFileInformationByHandle(handle, &written)) return Written::kFailed;
  const std::uint64_t size = (std::uint64_t{written.nFileSizeHigh} << 32) | written.nFileSizeLow;
  if (size < replacement->size) return Written::kFailed;
  if (size > replacement->size) return Written::kChanged;
  const std::optional<std::wstring> wide = detail::WidePath(replacement->target);
  if (!wide) return Written::kFailed;
  BY_HANDLE_FILE_INFORMATION named;
  const File now = detail::OpenRegular(*wide, FILE_READ_ATTRIBUTES, detail::kShareAll, 0, &named);
  if (!now.IsOpen()) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Written::kChanged
                                                                          : Written::kFailed;
  }
  if (named.dwVolumeSerialNumber != replacement->device ||
      ((std::uint64_t{named.nFileIndexHigh} << 32) | named.nFileIndexLow) != replacement->index) {
    return Written::kChanged;
  }
  return replacement->file.Close() ? Written::kDone : Written::kFailed;
}

namespace detail {

bool AddRenameToFlush(const Replacement&, FlushSet*) { return true; }

bool TargetStillAsRead(const Replacement& replacement) {
  const std::optional<std::wstring> target = WidePath(replacement.target);
  return target && StillAsRead(*target, *replacement.read_as);
}

bool TargetMissing(const Replacement& replacement) {
  const std::optional<std::wstring> target = WidePath(replacement.target);
  return target && ::GetFileAttributesW(target->c_str()) == INVALID_FILE_ATTRIBUTES;
}

Progress RenameStaging(const Replacement&, const std::string& from, const std::string& to,
                       RenameTo how) {
  const std::optional<std::wstring> wide_from = WidePath(from);
  const std::optional<std::wstring> wide_to = WidePath(to);
  if (!wide_from || !wide_to) return Progress::kFailed;
  // Without MOVEFILE_REPLACE_EXISTING a file that another program created meanwhile is not
  // overwritten. With it, the move is one rename that never leaves the name empty, unlike
  // ReplaceFileW, which Wine carries out as a removal of the original and a rename, and which
  // Windows documents as able to end with the original gone and the new file not moved in.
  // Every handle on the target is closed by now: Wine refuses to replace an open file.
  const DWORD replace = how == RenameTo::kTarget ? MOVEFILE_REPLACE_EXISTING : 0;
  return Rename(*wide_from, *wide_to, MOVEFILE_WRITE_THROUGH | replace);
}

Progress RemoveStagingFile(const Replacement& replacement) {
  const std::optional<std::wstring> wide = WidePath(replacement.staging);
  if (!wide || ::DeleteFileW(wide->c_str())) return Progress::kDone;
  // It was made by this run, never read-only, and its security let this run remove it when it
  // was made; a refusal that its security or its folder's explains now is for good.
  const DWORD error = ::GetLastError();
  const bool passes = error != ERROR_ACCESS_DENIED || !DeletionDenied(*wide);
  if (HeldForAMoment(error, passes)) return Progress::kHeld;
  return error == ERROR_FILE_NOT_FOUND ? Progress::kDone : Progress::kFailed;
}

}  // namespace detail

}  // namespace datafix::platform
