// How files are read, replaced and listed where Windows gives them more than bytes:
// attributes, sharing, 8.3 aliases, hard links, long and non-ANSI paths.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "batch/whole_file_batch.h"
#include "platform/platform.h"
#include "platform/win32/virtual_store.h"
#include "support/files.h"
#include "support/files_win32.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::KnownFolder;
using testing::LinkCount;
using testing::ListNames;
using testing::ReadBytes;
using testing::TempDir;
using testing::VirtualStoreOf;
using testing::WriteBytes;

const char kTank[] = "\xD0\xA2\xD0\xB0\xD0\xBD\xD0\xBA.ini";  // "Танк.ini" in UTF-8

// "x", "Д" a hundred times and ".ini": 205 bytes of UTF-8, too long for a staging name, which
// names it by its first 159 bytes (byte 160 is inside a "Д") and its 64-bit FNV-1a hash.
std::string Repeated(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}
const std::string kLongName = "x" + Repeated("\xD0\x94", 100) + ".ini";
const std::string kLongNamePart = "x" + Repeated("\xD0\x94", 79) + "~7d5fbfe498f718e3";

DWORD AttributesOf(const fs::path& path) { return ::GetFileAttributesW(path.c_str()); }

void SetAttributes(const fs::path& path, DWORD attributes) {
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), attributes)) << path;
}

// The file held open by "another program" with the given sharing (and reading, unless told
// otherwise), closed on destruction.
class HeldOpen {
 public:
  HeldOpen(const fs::path& path, DWORD share, DWORD access = GENERIC_READ)
      : handle_(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << path;
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  ~HeldOpen() { ::CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

// The DACL of the file at `path` in the security descriptor language ("D:P(A;;FA;;;SY)...", P
// when it is protected from inheritance); the empty string when it cannot be read.
std::wstring DaclOf(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  const std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, ::LocalFree);
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return {};
  }
  const std::unique_ptr<void, decltype(&::LocalFree)> owned_text(text, ::LocalFree);
  return text;
}

// Gives the file at `path` the DACL `dacl` written in the security descriptor language.
void SetDacl(const fs::path& path, const std::wstring& dacl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(dacl.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr))
      << dacl;
  const std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, ::LocalFree);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  const SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
  std::wstring name = path.wstring();
  ASSERT_EQ(
      ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, which, nullptr, nullptr, list, nullptr),
      DWORD{ERROR_SUCCESS});
}

// The SID of the user running the tests, as the security descriptor language writes it.
std::wstring CurrentUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  const std::unique_ptr<void, decltype(&::CloseHandle)> owned(token, ::CloseHandle);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return {};
  }
  const std::unique_ptr<void, decltype(&::LocalFree)> owned_text(text, ::LocalFree);
  return text;
}

// The file system flags (FILE_NAMED_STREAMS...) of the volume that holds `path`.
DWORD VolumeFlags(const fs::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD flags = 0;
  ::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
  ::CloseHandle(file);
  return flags;
}

// The 8.3 alias of `path`, or the empty string when the volume gives it none.
std::wstring ShortName(const fs::path& path) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = ::GetShortPathNameW(path.c_str(), buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return fs::path(buffer).filename().wstring();
}

std::vector<std::string> SortedListing(const std::string& dir) {
  platform::Listing listing = platform::ListFiles(dir, "*.ini");
  EXPECT_TRUE(listing.complete);
  std::sort(listing.names.begin(), listing.names.end());
  return listing.names;
}

TEST(Win32Files, ListsVisibleFilesMatchingThePatternInAnyCaseWhateverElseTheyAre) {
  const TempDir dir;
  for (const char* name : {"a.ini", "B.INI", "c.Ini", "readonly.ini", "hidden.ini", "system.ini",
                           "d.ini.bak", "e.txt", "ini", kTank}) {
    WriteBytes(fs::u8path(dir / name), "x");
  }
  SetAttributes(dir.path() / "readonly.ini", FILE_ATTRIBUTE_READONLY);
  SetAttributes(dir.path() / "hidden.ini", FILE_ATTRIBUTE_HIDDEN);
  SetAttributes(dir.path() / "system.ini", FILE_ATTRIBUTE_SYSTEM);
  fs::create_directory(dir.path() / "sub.ini");
  WriteBytes(dir.path() / "sub.ini" / "inner.ini", "x");
  EXPECT_EQ(SortedListing(dir.path().u8string()),
            (std::vector<std::string>{"B.INI", "a.ini", "c.Ini", "readonly.ini", kTank}));
  // Nothing, or no directory, to list: nothing is left out.
  for (const char* missing : {"missing", "a.ini"}) {
    const platform::Listing listing = platform::ListFiles(dir / missing, "*.ini");
    EXPECT_TRUE(listing.names.empty() && listing.complete) << missing;
  }
}

TEST(Win32Files, ANameThatMatchesOnlyThroughIts83AliasIsNotListed) {
  const TempDir dir;
  WriteBytes(dir.path() / "a.ini", "x");
  for (const char* name : {"foo.inix", "longername.ini_old"}) {
    WriteBytes(dir.path() / name, "x");
    const std::wstring alias = ShortName(dir.path() / name);
    if (alias.size() < 4 || ::CompareStringOrdinal(alias.c_str() + alias.size() - 4, 4, L".INI", 4,
                                                   TRUE) != CSTR_EQUAL) {
      GTEST_SKIP() << "this volume gives " << name << " no alias ending in .INI";
    }
  }
  EXPECT_EQ(SortedListing(dir.path().u8string()), std::vector<std::string>{"a.ini"});
}

TEST(Win32Files, ProgramDirIsTheAbsoluteDirectoryOfTheRunningProgram) {
  const std::string dir = platform::ProgramDir();
  ASSERT_GE(dir.size(), 3u);
  EXPECT_EQ(dir.substr(1, 2), ":\\");
  EXPECT_NE(dir.back(), '\\');
  EXPECT_TRUE(fs::is_regular_file(fs::u8path(dir) / "win32_tests.exe")) << dir;
}

TEST(Win32Files, AReplacedFileKeepsItsAttributesAndIsMarkedForBackup) {
  const TempDir dir;
  for (const DWORD attributes : {DWORD{FILE_ATTRIBUTE_NORMAL}, DWORD{FILE_ATTRIBUTE_HIDDEN},
                                 DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
                                 DWORD{FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN}}) {
    WriteBytes(dir.path() / "f", "old");
    SetAttributes(dir.path() / "f", attributes);
    EXPECT_TRUE(WriteWholeFile(dir / "f", "new")) << attributes;
    const DWORD expected = (attributes & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | FILE_ATTRIBUTE_ARCHIVE;
    EXPECT_EQ(AttributesOf(dir.path() / "f"), expected) << attributes;
    SetAttributes(dir.path() / "f", FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(ReadBytes(dir.path() / "f"), "new");
    EXPECT_EQ(ListNames(dir.path()), "f");
  }
}

// A DACL that a rewritten file must keep, written for the user running the tests ("%u").
struct Dacl {
  const char* name;
  const wchar_t* dacl;
};

void PrintTo(const Dacl& dacl, std::ostream* out) { *out << dacl.name; }

class KeptDacl : public ::testing::TestWithParam<Dacl> {};

TEST_P(KeptDacl, AReplacedFileKeepsItsDaclExactly) {
  const TempDir dir;
  std::wstring dacl = GetParam().dacl;
  dacl.replace(dacl.find(L"%u"), 2, CurrentUser());
  WriteBytes(dir.path() / "fresh", "");
  WriteBytes(dir.path() / "f", "old");
  SetDacl(dir.path() / "f", dacl);
  const std::wstring before = DaclOf(dir.path() / "f");
  ASSERT_NE(before, L"");
  // Otherwise a file that merely got the DACL of every new file would pass.
  if (before == DaclOf(dir.path() / "fresh")) {
    GTEST_SKIP() << "the file system keeps nothing of this DACL (Wine keeps what its Unix "
                    "permissions can say)";
  }
  EXPECT_TRUE(WriteWholeFile(dir / "f", "new"));
  EXPECT_EQ(ReadBytes(dir.path() / "f"), "new");
  EXPECT_EQ(DaclOf(dir.path() / "f"), before);
  EXPECT_EQ(ListNames(dir.path()), "f fresh");
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptDacl,
    ::testing::Values(Dacl{"EveryoneMayWrite", L"D:(A;;FA;;;SY)(A;;FA;;;%u)(A;;FA;;;WD)"},
                      Dacl{"OnlyTheUserProtected", L"D:P(A;;FA;;;%u)"},
                      Dacl{"ReadOnlyForOthersInheriting", L"D:AI(A;;FA;;;%u)(A;;FR;;;BU)"}),
    [](const ::testing::TestParamInfo<Dacl>& dacl) { return std::string(dacl.param.name); });

TEST(Win32Files, AReplacedFileKeepsItsNamedStreams) {
  const TempDir dir;
  WriteBytes(dir.path() / "f", "old");
  if ((VolumeFlags(dir.path() / "f") & FILE_NAMED_STREAMS) == 0) {
    GTEST_SKIP() << "this volume keeps no named streams (Wine keeps none)";
  }
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  WriteBytes(dir.path() / "f:Zone.Identifier", zone);
  WriteBytes(dir.path() / "f:empty", "");
  EXPECT_TRUE(WriteWholeFile(dir / "f", "new content"));
  EXPECT_EQ(ReadBytes(dir.path() / "f"), "new content");
  EXPECT_EQ(ReadBytes(dir.path() / "f:Zone.Identifier"), zone);
  EXPECT_EQ(ReadBytes(dir.path() / "f:empty"), "");
  EXPECT_EQ(ListNames(dir.path()), "f");
}

TEST(Win32Files, AReplacedFileKeepsItsCreationTime) {
  const TempDir dir;
  WriteBytes(dir.path() / "f", "old");
  // 1 January 2001, long before any test ran.
  const FILETIME creation = {0xA2F10000u, 0x01C0738Bu};
  {
    const HANDLE file = ::CreateFileW((dir.path() / "f").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(::SetFileTime(file, &creation, nullptr, nullptr));
    ::CloseHandle(file);
  }
  const auto creation_of = [&dir] {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    EXPECT_TRUE(::GetFileAttributesExW((dir.path() / "f").c_str(), GetFileExInfoStandard, &data));
    return std::make_pair(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime);
  };
  if (creation_of() != std::make_pair(creation.dwHighDateTime, creation.dwLowDateTime)) {
    GTEST_SKIP() << "the file system keeps no creation time that is set (Wine keeps none)";
  }
  EXPECT_TRUE(WriteWholeFile(dir / "f", "new"));
  EXPECT_EQ(ReadBytes(dir.path() / "f"), "new");
  EXPECT_EQ(creation_of(), std::make_pair(creation.dwHighDateTime, creation.dwLowDateTime));
}

// What another program changes of a file between the tool's read and its rename, leaving its
// content and last-write time as they were: only the change time tells. The rename would put
// back what was copied at the read.
struct Unseen {
  const char* name;
  void (*change)(const fs::path& path);
};

void PrintTo(const Unseen& row, std::ostream* out) { *out << row.name; }

class ChangedBesideItsContent : public ::testing::TestWithParam<Unseen> {};

TEST_P(ChangedBesideItsContent, IsLeftAsTheOtherProgramMadeIt) {
  const TempDir dir;
  WriteBytes(dir.path() / "f", "old");
  platform::FileStamp stamp;
  ASSERT_TRUE(ReadFileAndStamp(dir / "f", &stamp));
  // Past the tick of the system clock (about 16 ms on Windows) that stamped the file's creation.
  ::Sleep(20);
  GetParam().change(dir.path() / "f");
  const DWORD attributes = AttributesOf(dir.path() / "f");
  const std::wstring dacl = DaclOf(dir.path() / "f");

  // Longer, so that only a new file in its place could hold it.
  EXPECT_FALSE(WriteWholeFile(dir / "f", "new and longer", stamp));
  EXPECT_EQ(ReadBytes(dir.path() / "f"), "old");
  EXPECT_EQ(AttributesOf(dir.path() / "f"), attributes);
  EXPECT_EQ(DaclOf(dir.path() / "f"), dacl);
  EXPECT_EQ(ListNames(dir.path()), "f");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChangedBesideItsContent,
    ::testing::Values(
        Unseen{"Hidden", [](const fs::path& path) { SetAttributes(path, FILE_ATTRIBUTE_HIDDEN); }},
        Unseen{
            "NotIndexed",
            [](const fs::path& path) { SetAttributes(path, FILE_ATTRIBUTE_NOT_CONTENT_INDEXED); }},
        Unseen{"DaclNarrowed",
               [](const fs::path& path) {
                 std::wstring dacl = L"D:P(A;;FA;;;%u)";
                 dacl.replace(dacl.find(L"%u"), 2, CurrentUser());
                 SetDacl(path, dacl);
               }}),
    [](const ::testing::TestParamInfo<Unseen>& param) { return std::string(param.param.name); });

TEST(Win32Files, AReadOnlyFileStaysUntouched) {
  const TempDir dir;
  WriteBytes(dir.path() / "f", "read-only content");
  SetAttributes(dir.path() / "f", FILE_ATTRIBUTE_READONLY);
  const DWORD before = AttributesOf(dir.path() / "f");
  EXPECT_FALSE(WriteWholeFile(dir / "f", "replaced"));
  EXPECT_EQ(AttributesOf(dir.path() / "f"), before);
  EXPECT_NE(before & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(ReadBytes(dir.path() / "f"), "read-only content");
  EXPECT_EQ(ListNames(dir.path()), "f");
}

TEST(Win32Files, AFileAnotherProgramKeepsFromWritersStaysUntouched) {
  const TempDir dir;
  for (const DWORD share : {DWORD{0}, DWORD{FILE_SHARE_READ}}) {
    WriteBytes(dir.path() / "f", "old content");
    {
      const HeldOpen other(dir.path() / "f", share);
      EXPECT_FALSE(WriteWholeFile(dir / "f", "replaced")) << share;
      // Reading is refused only to a program that keeps out readers too.
      EXPECT_EQ(ReadWholeFile(dir / "f"), share == 0 ? "" : "old content");
    }
    EXPECT_EQ(ReadBytes(dir.path() / "f"), "old content");
    EXPECT_EQ(ListNames(dir.path()), "f");
  }
}

TEST(Win32Files, AFileOpenWithFullSharingElsewhereHoldsTheOldOrTheWholeNewContent) {
  const TempDir dir;
  WriteBytes(dir.path() / "f", "old content");
  bool written = false;
  {
    const HeldOpen other(dir.path() / "f", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_EQ(ReadWholeFile(dir / "f"), "old content");
    written = WriteWholeFile(dir / "f", "new");
  }
  // Whichever way the system lets it go, the result tells which content the file holds.
  EXPECT_EQ(ReadBytes(dir.path() / "f"), written ? "new" : "old content");
  EXPECT_EQ(ListNames(dir.path()), "f");
}

TEST(Win32Files, HardLinkedNamesKeepSharingOneContentOfUnchangedLength) {
  const TempDir dir;
  WriteBytes(dir.path() / "a", "old content");
  ASSERT_TRUE(::CreateHardLinkW((dir.path() / "b").c_str(), (dir.path() / "a").c_str(), nullptr));
  EXPECT_TRUE(WriteWholeFile(dir / "a", "new content"));
  EXPECT_EQ(ReadBytes(dir.path() / "a"), "new content");
  EXPECT_EQ(ReadBytes(dir.path() / "b"), "new content");
  // Written in place, a text of another length would pass through states that are neither
  // the old content nor the new one.
  EXPECT_FALSE(WriteWholeFile(dir / "a", "newer and longer"));
  EXPECT_FALSE(WriteWholeFile(dir / "a", "new"));
  EXPECT_EQ(ReadBytes(dir.path() / "b"), "new content");
  EXPECT_EQ(LinkCount(dir.path() / "a"), 2u);
  EXPECT_EQ(ListNames(dir.path()), "a b");
}

TEST(Win32Files, ATemporaryFileIsNamedAfterItsTarget) {
  const TempDir dir;
  for (const auto& [target, start] :
       {std::pair<std::string, std::string>{"a.ini", ".datafix-a.ini-"},
        std::pair<std::string, std::string>{kLongName, ".datafix-" + kLongNamePart + "-"}}) {
    {
      platform::Replacement replacement;
      ASSERT_EQ(platform::BeginReplacement(dir / target, "new", std::nullopt, &replacement),
                platform::Progress::kDone);
      const std::string name = fs::u8path(replacement.staging).filename().u8string();
      ASSERT_EQ(name.size(), start.size() + 12) << name;
      EXPECT_EQ(name.substr(0, start.size()), start);
      EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef", start.size()), start.size() + 8) << name;
    }
    EXPECT_EQ(ListNames(dir.path()), "");
  }
}

TEST(Win32Files, ATemporaryFileThatARunStillHoldsIsNotCleanedUp) {
  const TempDir dir;
  WriteBytes(dir.path() / "a.ini", "old");
  platform::Replacement replacement;
  platform::FlushSet flush;
  // Longer: a text of the same length may be written in place, without a temporary file.
  ASSERT_EQ(platform::BeginReplacement(dir / "a.ini", "new!", std::nullopt, &replacement),
            platform::Progress::kDone);
  ASSERT_TRUE(platform::AddToFlush(replacement.file, &flush));
  ASSERT_TRUE(platform::WriteAll(replacement.file, "new!"));
  // Closed: only the copy of its handle that waits for the batch's flush holds it now.
  ASSERT_EQ(platform::EndReplacementWrite(&replacement), platform::Written::kDone);
  platform::SettleLeftovers(dir.path().u8string());
  EXPECT_TRUE(fs::exists(fs::u8path(replacement.staging)));
  ASSERT_TRUE(platform::FlushAll(&flush));
  EXPECT_EQ(platform::CommitReplacement(&replacement), platform::Progress::kDone);
  EXPECT_EQ(ReadBytes(dir.path() / "a.ini"), "new!");
  EXPECT_EQ(ListNames(dir.path()), "a.ini");
}

// A file that a run left behind, and what the next run makes of it, on a volume whose
// replacing rename never loses its target (Wine's volumes say they are NTFS).
struct Leftover {
  const char* name;
  // Its name; "<long>" stands for the part that names kLongName.
  std::string leftover;
  std::string target;
  bool target_there;
  // How another program holds it open; 0 for not at all.
  DWORD held_for;
  // Whether it is still there afterwards, and the target's content then ("" for none).
  bool left;
  std::string target_after;
  // The targets that the clean-up says a leftover that stays may hold.
  std::vector<std::string> waiting;
};

void PrintTo(const Leftover& row, std::ostream* out) { *out << row.name; }

class Leftovers : public ::testing::TestWithParam<Leftover> {};

TEST_P(Leftovers, AreRemovedOrPutInPlaceOnceNobodyHoldsThem) {
  const Leftover& row = GetParam();
  const TempDir dir;
  std::string name = row.leftover;
  if (const std::size_t at = name.find("<long>"); at != std::string::npos) {
    name.replace(at, 6, kLongNamePart);
  }
  const fs::path leftover = dir.path() / fs::u8path(name);
  const fs::path target = dir.path() / fs::u8path(row.target);
  WriteBytes(leftover, "new");
  if (row.target_there) WriteBytes(target, "old");
  std::vector<std::string> waiting;
  {
    const std::unique_ptr<HeldOpen> held =
        row.held_for == 0 ? nullptr
                          : std::make_unique<HeldOpen>(
                                leftover, FILE_SHARE_READ | FILE_SHARE_DELETE, row.held_for);
    waiting = platform::SettleLeftovers(dir.path().u8string());
  }
  EXPECT_EQ(waiting, row.waiting);
  EXPECT_EQ(fs::exists(leftover), row.left);
  EXPECT_EQ(fs::exists(target) ? ReadBytes(target) : "", row.target_after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Leftovers,
    ::testing::Values(
        Leftover{"CompleteWithItsTargetThere",
                 ".datafix-a.ini-0123abcd.new",
                 "a.ini",
                 true,
                 0,
                 false,
                 "old",
                 {}},
        Leftover{"UnfinishedWithItsTargetThere",
                 ".datafix-a.ini-0123abcd.tmp",
                 "a.ini",
                 true,
                 0,
                 false,
                 "old",
                 {}},
        // Marked complete where a rename may lose its target (a FAT stick, or the Linux build
        // on this volume through ntfs-3g): the rename lost it, whatever this volume is.
        Leftover{"CompleteWithItsTargetMissing",
                 ".datafix-a.ini-0123abcd.new",
                 "a.ini",
                 false,
                 0,
                 false,
                 "new",
                 {}},
        // Removed on purpose: here a rename never loses a target, and an earlier version of the
        // Linux build named its files for their content on every file system.
        Leftover{"UnfinishedWithItsTargetMissing",
                 ".datafix-a.ini-0123abcd.tmp",
                 "a.ini",
                 false,
                 0,
                 false,
                 "",
                 {}},
        // Named so, for its content ("new").
        Leftover{"NamedForItsContentWithItsTargetMissing",
                 ".datafix-a.ini-0123abcd-0123456789abcdef.tmp",
                 "a.ini",
                 false,
                 0,
                 false,
                 "",
                 {}},
        Leftover{"HeldByAWriter",
                 ".datafix-a.ini-0123abcd.tmp",
                 "a.ini",
                 false,
                 GENERIC_WRITE,
                 true,
                 "",
                 {"a.ini"}},
        Leftover{"HeldByAReader",
                 ".datafix-a.ini-0123abcd.new",
                 "a.ini",
                 false,
                 GENERIC_READ,
                 true,
                 "",
                 {"a.ini"}},
        Leftover{"LongNameCompleteWithItsTargetMissing",
                 ".datafix-<long>-0123abcd.new",
                 kLongName,
                 false,
                 0,
                 false,
                 "",
                 {}},
        Leftover{"LongNameWithItsTargetThere",
                 ".datafix-<long>-0123abcd.new",
                 kLongName,
                 true,
                 0,
                 false,
                 "old",
                 {}},
        Leftover{"OfAnEarlierVersion", ".datafix-0123abcd.tmp", "a.ini", false, 0, true, "", {}},
        Leftover{
            "NotOursUpperCase", ".datafix-a.ini-0123ABCD.new", "a.ini", false, 0, true, "", {}},
        Leftover{"NotOursWithoutTarget", ".datafix--0123abcd.new", "a.ini", false, 0, true, "", {}},
        Leftover{
            "NotOursOtherEnding", ".datafix-a.ini-0123abcd.bak", "a.ini", false, 0, true, "", {}}),
    [](const ::testing::TestParamInfo<Leftover>& row) { return std::string(row.param.name); });

TEST(Win32Files, ADirectoryNamedLikeALeftoverIsLeftAlone) {
  const TempDir dir;
  fs::create_directory(dir.path() / ".datafix-a.ini-0123abcd.new");
  platform::SettleLeftovers(dir.path().u8string());
  EXPECT_EQ(ListNames(dir.path()), ".datafix-a.ini-0123abcd.new");
}

TEST(Win32Files, PathsAreUtf8AndNotCutAtMaxPath) {
  const TempDir dir;
  // Cyrillic is outside the ANSI code page of an English Windows (and of Wine's default).
  std::string deep = dir.path().u8string();
  while (deep.size() <= MAX_PATH + 20) deep += "\\\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0";
  fs::create_directories(fs::u8path(deep));
  const std::string file = deep + "\\" + kTank;
  WriteWholeFile(file, "new\0file"s);
  EXPECT_EQ(ReadWholeFile(file), "new\0file"s);
  EXPECT_EQ(platform::RegularFileStamp(file)->size, 8u);
  EXPECT_EQ(platform::ListFiles(deep, "*.ini").names, std::vector<std::string>{kTank});
  WriteWholeFile(file, "again");
  EXPECT_EQ(ReadWholeFile(file), "again");
  EXPECT_EQ(ListNames(fs::u8path(deep)), kTank);
}

TEST(Win32Files, APathThatIsNotUtf8ReachesNoFile) {
  const TempDir dir;
  WriteBytes(dir.path() / "f", "content");
  const std::string latin1 = dir.path().u8string() + "\\\xE9t\xE9.ini";  // Latin-1 "été"
  WriteWholeFile(latin1, "text");
  EXPECT_EQ(ReadWholeFile(latin1), "");
  EXPECT_FALSE(platform::Exists(latin1));
  EXPECT_EQ(ListNames(dir.path()), "f");
}

TEST(Win32Files, TheVirtualStoreCopyOfAVirtualizedProgramDirIsFoundOnlyWhereItIsADirectory) {
  const TempDir scratch;
  // Nothing needs to be in the program's folder for its copy to be found.
  const fs::path program_dir = KnownFolder(FOLDERID_ProgramFiles) / scratch.path().filename();
  const TempDir mirrored(VirtualStoreOf(program_dir));
  const fs::path store = mirrored.path() / "App";
  const std::string app = (program_dir / "App").u8string();
  EXPECT_EQ(platform::VirtualStoreDir(app), std::nullopt);

  WriteBytes(store, "a file");
  EXPECT_EQ(platform::VirtualStoreDir(app), std::nullopt);
  fs::remove(store);

  fs::create_directory(store);
  EXPECT_EQ(platform::VirtualStoreDir(app), store.u8string());

  // The copy of a folder that Windows does not virtualize is not looked for, even where a
  // folder is at its place.
  const TempDir unvirtualized_copy(VirtualStoreOf(scratch.path()));
  EXPECT_EQ(platform::VirtualStoreDir(scratch.path().u8string()), std::nullopt);
}

TEST(Win32Files, AVirtualStoreCopyThatIsADirectoryLinkCountsAsWhatItLeadsTo) {
  const TempDir scratch;
  const fs::path program_dir = KnownFolder(FOLDERID_ProgramFiles) / scratch.path().filename();
  const TempDir mirrored(VirtualStoreOf(program_dir));
  const fs::path store = mirrored.path() / "App";
  const std::string app = (program_dir / "App").u8string();
  fs::create_directory(scratch.path() / "target");
  // Wine reports success and makes nothing; Windows refuses a user without the privilege
  // or developer mode.
  if (!::CreateSymbolicLinkW(store.c_str(), (scratch.path() / "target").c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      !fs::exists(fs::symlink_status(store))) {
    GTEST_SKIP() << "no directory link can be made here";
  }
  EXPECT_EQ(platform::VirtualStoreDir(app), store.u8string());
  fs::remove(scratch.path() / "target");
  EXPECT_EQ(platform::VirtualStoreDir(app), std::nullopt);
}

// A program directory and where its VirtualStore copies are, if anywhere.
struct StoreCase {
  const char* name;
  const wchar_t* program_dir;
  // Below the local application data; nullptr where Windows virtualizes nothing.
  const wchar_t* store;
};

class VirtualStorePathOf : public ::testing::TestWithParam<StoreCase> {};

TEST_P(VirtualStorePathOf, MirrorsAProgramDirOnlyBelowAVirtualizedFolder) {
  // As a system might report them: one relocated to a Cyrillic folder on another drive
  // ("D:\Программы"), one spelt with a trailing separator.
  const std::vector<std::wstring> roots = {
      L"C:\\Program Files", L"C:\\Program Files (x86)", L"C:\\Windows", L"C:\\ProgramData\\",
      L"D:\\\u041F\u0440\u043E\u0433\u0440\u0430\u043C\u043C\u044B"};
  const std::wstring local = L"C:\\Users\\u\\AppData\\Local";
  const std::optional<std::wstring> store =
      platform::VirtualStorePath(GetParam().program_dir, local, roots);
  if (GetParam().store == nullptr) {
    EXPECT_EQ(store, std::nullopt);
  } else {
    EXPECT_EQ(store, local + L"\\" + GetParam().store);
  }
  // The store's own path is spelt the same with or without a final separator.
  EXPECT_EQ(platform::VirtualStorePath(GetParam().program_dir, local + L"\\", roots), store);
}

INSTANTIATE_TEST_SUITE_P(
    Dirs, VirtualStorePathOf,
    ::testing::Values(
        StoreCase{"ProgramFiles", L"C:\\Program Files\\App", L"VirtualStore\\Program Files\\App"},
        StoreCase{"ProgramFilesX86", L"C:\\Program Files (x86)\\App",
                  L"VirtualStore\\Program Files (x86)\\App"},
        StoreCase{"Deeper", L"C:\\Program Files\\Vendor\\App\\Bin",
                  L"VirtualStore\\Program Files\\Vendor\\App\\Bin"},
        StoreCase{"Windows", L"C:\\Windows\\App", L"VirtualStore\\Windows\\App"},
        StoreCase{"ProgramData", L"C:\\ProgramData\\App", L"VirtualStore\\ProgramData\\App"},
        StoreCase{"TheFolderItself", L"C:\\Program Files", L"VirtualStore\\Program Files"},
        StoreCase{"OtherLetterCase", L"c:\\PROGRAM FILES (X86)\\App",
                  L"VirtualStore\\PROGRAM FILES (X86)\\App"},
        StoreCase{"CyrillicInOtherCase",
                  L"d:\\\u043F\u0420\u041E\u0413\u0420\u0410\u041C\u041C\u042B\\App",
                  L"VirtualStore\\\u043F\u0420\u041E\u0413\u0420\u0410\u041C\u041C\u042B\\App"},
        StoreCase{"NameThatOnlyBeginsLikeOne", L"C:\\Program Files-old\\App", nullptr},
        StoreCase{"NameThatOnlyBeginsLikeOneWithoutSeparator", L"C:\\ProgramDataApp", nullptr},
        StoreCase{"Elsewhere", L"C:\\Games\\App", nullptr},
        StoreCase{"SameFolderOnAnotherDrive", L"E:\\Program Files\\App", nullptr},
        StoreCase{"DriveRoot", L"C:\\", nullptr},
        StoreCase{"Share", L"\\\\server\\share\\Program Files\\App", nullptr},
        StoreCase{"RelativeToTheDrive", L"C:Program Files\\App", nullptr}),
    [](const ::testing::TestParamInfo<StoreCase>& dir) { return std::string(dir.param.name); });

}  // namespace
}  // namespace datafix
