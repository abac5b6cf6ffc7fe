// A file's new content put in its place: through a temporary file and one rename, or in place
// for a file with several names.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/content_hash.h"
#include "platform/platform.h"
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
           (!by_content || detail::HoldsContent(file, read_as.size, *read_as.content));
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

// Makes `replacement` write `content` over the file at `path` through `existing`, opened for
// writing and described by `info`: only where `content` is as long as the file, so that every
// state on the way is, byte by byte, its old or its new content. The file keeps everything but
// those bytes: its names, owner, security, streams and object ID.
bool BeginInPlace(File existing, const BY_HANDLE_FILE_INFORMATION& info, const std::string& path,
                  const std::string& content, Replacement* replacement) {
  const std::uint64_t size = detail::StampFrom(existing, info).size;
  if (size != content.size()) return false;
  replacement->file = std::move(existing);
  replacement->target = path;
  replacement->device = info.dwVolumeSerialNumber;
  replacement->index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  replacement->size = size;
  // No volume tells whether it keeps what it was told to write: Wine's on a FUSE driver may
  // not, and it names every volume NTFS. A file just written reads back at little cost.
  replacement->may_drop_writes = true;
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

namespace detail {

bool HoldsContent(const File& file, std::uint64_t size, std::uint64_t content) {
  ContentHash hash(size);
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)) + 1);
  std::uint64_t done = 0;
  for (;;) {
    const std::int64_t count = ReadSome(file, buffer.data(), buffer.size());
    if (count < 0) return false;
    if (count == 0) break;
    hash.Add(buffer.data(), static_cast<std::size_t>(count));
    done += static_cast<std::uint64_t>(count);
    if (done > size) return false;
  }
  return done == size && hash.Value() == content;
}

}  // namespace detail

Replacement::~Replacement() {
  if (staging.empty()) return;
  file.Close();
  if (const std::optional<std::wstring> wide = detail::WidePath(staging)) {
    ::DeleteFileW(wide->c_str());
  }
}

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
  if (exists) {
    // Opening for writing is the check: it fails for a file another program holds open
    // without letting writers in, and for one this user may not write. It must come first,
    // since a replacement goes through even where a write would be refused. The read-only
    // attribute is checked as well: Windows refuses the open, but Wine run as root does not.
    // Another program that has it open without letting others write refuses it with a sharing
    // violation for as long as it holds it, which the caller waits out beside its other held
    // files rather than here, one file after another; ERROR_ACCESS_DENIED is the file's own
    // security or attributes, which no wait changes.
    existing = detail::OpenRegular(*wide, GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_DELETE, 0, &info);
    if (!existing.IsOpen()) {
      if (!detail::HeldForAMoment(::GetLastError(), false)) return Progress::kFailed;
      replacement->held = true;
      return Progress::kHeld;
    }
    // The program that held the file may have saved it within one tick of its times: then only
    // its content tells, as it does where times are coarse.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ||
        (read_as && detail::StampFrom(existing, info) != *read_as) ||
        (read_as && (read_as->coarse || replacement->held) &&
         !StillAsRead(*wide, *read_as, true))) {
      return Progress::kFailed;
    }
    // A replacement would give one name new content and leave the others the old one, or
    // put a plain file in a symbolic link's place. Writing in place keeps every name on one
    // content and a link a link, at the price of atomicity: so only for a text of the same
    // length, where every state on the way is, byte by byte, its old or its new content.
    // So also for a file that this user may write but not remove: the rename over it would
    // be refused for good, and its temporary file left behind.
    // And for a unit file whose auditing entries a new file would lose, or that may have some
    // this process cannot see; a list that has some, which can only be replaced, is left, but
    // where none can be seen it is replaced rather than never corrected.
    const detail::Auditing auditing = detail::AuditingOf(*wide);
    const bool same_length = detail::StampFrom(existing, info).size == content.size();
    if (info.nNumberOfLinks > 1 || (own_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        detail::DeletionDenied(*wide) || (auditing != detail::Auditing::kNone && same_length)) {
      return BeginInPlace(std::move(existing), info, path, content, replacement)
                 ? Progress::kDone
                 : Progress::kFailed;
    }
    if (auditing == detail::Auditing::kSome) return Progress::kFailed;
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
    // The new file would not be what the file is, or could not take its place: the file is
    // written in place, keeping everything, or left as it is.
    return existing.IsOpen() && BeginInPlace(std::move(existing), info, path, content, replacement)
               ? Progress::kDone
               : Progress::kFailed;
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

Progress CommitReplacement(Replacement* replacement) {
  // Written in place, the file already holds its new content.
  if (replacement->staging.empty()) return Progress::kDone;
  const std::optional<std::wstring> target = detail::WidePath(replacement->target);
  const std::optional<std::wstring> staging = detail::WidePath(replacement->staging);
  if (!target || !staging) return Progress::kFailed;
  const std::optional<FileStamp>& read_as = replacement->read_as;
  const bool replace = read_as ? read_as->exists : Exists(replacement->target);
  // Checked before the mark below, so that only the moment between the two renames could
  // pass a target removed on purpose for a lost one; and again before each later try of a
  // commit that another program held: a wait may outlast another program's change. A target
  // that another program changed or removed is that program's: the new content goes.
  const auto keep_if_lost = [&](Progress progress) {
    // A failed rename leaves both names as they were, where it is one step. Where it may not
    // be and the target is gone all the same (even if the check before a later try saw that),
    // or not known to be there, the complete file may be its only copy: it stays, for the next
    // run to move into its place.
    if (progress == Progress::kFailed && replace && replacement->rename_may_lose_target &&
        IsCompleteStagingName(replacement->staging) &&
        ::GetFileAttributesW(target->c_str()) == INVALID_FILE_ATTRIBUTES) {
      replacement->staging.clear();
    }
    return progress;
  };
  if (read_as && !StillAsRead(*target, *read_as)) return keep_if_lost(Progress::kFailed);
  if (replacement->rename_may_lose_target && !IsCompleteStagingName(replacement->staging)) {
    // The content is on disk (the caller's FlushAll): the new name says so, to a later run
    // that finds the file where the rename below lost its target. A commit held after this
    // step takes up again at the next.
    std::string complete = CompleteStagingName(replacement->staging);
    const std::optional<std::wstring> wide_complete = detail::WidePath(complete);
    if (!wide_complete) return Progress::kFailed;
    const Progress renamed = Rename(*staging, *wide_complete, MOVEFILE_WRITE_THROUGH);
    if (renamed != Progress::kDone) return renamed;
    replacement->staging = std::move(complete);
  }
  // Without MOVEFILE_REPLACE_EXISTING a file that another program created meanwhile is not
  // overwritten. With it, the move is one rename that never leaves the name empty, unlike
  // ReplaceFileW, which Wine carries out as a removal of the original and a rename, and which
  // Windows documents as able to end with the original gone and the new file not moved in.
  // Every handle on the target is closed by now: Wine refuses to replace an open file.
  const std::optional<std::wstring> from = detail::WidePath(replacement->staging);
  if (!from) return Progress::kFailed;
  const DWORD how = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  const Progress renamed = keep_if_lost(Rename(*from, *target, how));
  if (renamed == Progress::kDone) replacement->staging.clear();
  return renamed;
}

Progress DropReplacement(Replacement* replacement) {
  if (replacement->staging.empty()) return Progress::kDone;
  replacement->file.Close();
  const std::optional<std::wstring> wide = detail::WidePath(replacement->staging);
  if (wide && !::DeleteFileW(wide->c_str())) {
    // It was made by this run, never read-only, and its security let this run remove it when it
    // was made; a refusal that its security or its folder's explains now is for good.
    const DWORD error = ::GetLastError();
    const bool passes = error != ERROR_ACCESS_DENIED || !detail::DeletionDenied(*wide);
    if (detail::HeldForAMoment(error, passes)) return Progress::kHeld;
    if (error != ERROR_FILE_NOT_FOUND) return Progress::kFailed;
  }
  replacement->staging.clear();
  return Progress::kDone;
}

}  // namespace datafix::platform
