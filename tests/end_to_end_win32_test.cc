// The built tool end to end where Windows gives files more than bytes: attributes,
// sharing, 8.3 aliases, hard links, directory names outside the ANSI code page, and the
// VirtualStore copies of an application under Program Files.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <knownfolders.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "end_to_end.h"
#include "support/files_win32.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::EndToEnd;
using testing::kCyrillic;
using testing::kEntry;
using testing::kLatin;
using testing::KnownFolder;
using testing::LinkCount;
using testing::ListNames;
using testing::ReadBytes;
using testing::SetReadOnly;
using testing::TempDir;
using testing::User;
using testing::VirtualStoreOf;
using testing::WriteBytes;

DWORD AttributesOf(const fs::path& path) { return ::GetFileAttributesW(path.c_str()); }

void SetAttributes(const fs::path& path, DWORD attributes) {
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), attributes)) << path;
}

TEST_F(EndToEnd, LeavesHiddenAndSystemUnitFilesAloneAndKeepsTheAttributesOfWhatItRewrites) {
  const fs::path units = app_ / "Units";
  WriteBytes(units / "hidden.ini", kLatin);
  WriteBytes(units / "system.ini", kLatin);
  WriteBytes(units / "archived.ini", kLatin);
  WriteBytes(app_ / "Re.txt", "old^>>new^_|");
  SetAttributes(units / "hidden.ini", FILE_ATTRIBUTE_HIDDEN);
  SetAttributes(units / "system.ini", FILE_ATTRIBUTE_SYSTEM);
  SetAttributes(units / "archived.ini", FILE_ATTRIBUTE_ARCHIVE);
  SetAttributes(app_ / "Re.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);

  Run();

  EXPECT_EQ(ReadBytes(units / "hidden.ini"), kLatin);
  EXPECT_EQ(ReadBytes(units / "system.ini"), kLatin);
  EXPECT_EQ(ReadBytes(units / "archived.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), "old^>>new^_|" + kEntry);
  EXPECT_EQ(AttributesOf(units / "archived.ini"), DWORD{FILE_ATTRIBUTE_ARCHIVE});
  EXPECT_EQ(AttributesOf(app_ / "Re.txt"), DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE});
  // No temporary file of ours is left, nor one that ReplaceFileW makes under Wine (rf*.tmp).
  EXPECT_EQ(ListNames(units), "archived.ini hidden.ini system.ini");
  EXPECT_EQ(ListNames(app_), "Re.txt Units " + exe_name_);
}

TEST_F(EndToEnd, BringsBackWhatARenameLostAndRemovesTheRestOfAnInterruptedRun) {
  const fs::path units = app_ / "Units";
  // Wine's volumes say they are NTFS, whose replacing rename is one step; but a complete
  // (".new") leftover is made only where a rename may lose its target (on the FAT stick the
  // folder was copied from, or by the Linux build through ntfs-3g), so beside a missing file it
  // is what that rename lost, and it comes back. Every other one goes.
  WriteBytes(app_ / ".datafix-Re.txt-0123abcd.new", "old^>>new^_|second^>>other^_|");
  WriteBytes(units / "a.ini", kLatin);
  WriteBytes(units / ".datafix-a.ini-89abcdef.tmp", kCyrillic);
  WriteBytes(units / ".datafix-a.ini-76543210.new", "a" + kCyrillic);
  WriteBytes(units / ".datafix-b.ini-01234567.new", "b" + kLatin);
  WriteBytes(units / ".datafix-c.ini-01234567.tmp", kLatin);
  // As the Linux build named them before, on every file system.
  WriteBytes(units / ".datafix-d.ini-01234567-0123456789abcdef.tmp", kLatin);

  Run();

  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), "old^>>new^_|second^>>other^_|" + kEntry);
  EXPECT_EQ(ReadBytes(units / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(units / "b.ini"), "b" + kCyrillic);
  EXPECT_EQ(ListNames(units), "a.ini b.ini");
  EXPECT_EQ(ListNames(app_), "Re.txt Units " + exe_name_);
}

// A way to keep a file from the tool: protects `path` until the result is destroyed.
struct Protection {
  const char* name;
  std::shared_ptr<void> (*protect)(const fs::path& path);
};

std::shared_ptr<void> MakeReadOnly(const fs::path& path) {
  SetAttributes(path, FILE_ATTRIBUTE_READONLY);
  return nullptr;
}

std::shared_ptr<void> HoldOpenWithoutSharing(const fs::path& path) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path;
  return std::shared_ptr<void>(handle, ::CloseHandle);
}

class ProtectedFiles : public EndToEnd, public ::testing::WithParamInterface<Protection> {};

TEST_P(ProtectedFiles, AreLeftAsTheyAreAndTheRestIsCorrected) {
  const fs::path units = app_ / "Units";
  WriteBytes(units / "a.ini", kLatin);
  WriteBytes(units / "protected.ini", kLatin);
  WriteBytes(app_ / "Re.txt", "old^>>new^_|");
  DWORD unit_attributes = 0;
  DWORD list_attributes = 0;
  {
    const std::shared_ptr<void> unit_guard = GetParam().protect(units / "protected.ini");
    const std::shared_ptr<void> list_guard = GetParam().protect(app_ / "Re.txt");
    unit_attributes = AttributesOf(units / "protected.ini");
    list_attributes = AttributesOf(app_ / "Re.txt");
    Run(testing::User::kCurrent, 3);
    EXPECT_EQ(AttributesOf(units / "protected.ini"), unit_attributes);
    EXPECT_EQ(AttributesOf(app_ / "Re.txt"), list_attributes);
  }

  EXPECT_EQ(ReadBytes(units / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(units / "protected.ini"), kLatin);
  // A list that cannot be read or written keeps its rules.
  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), "old^>>new^_|");
  EXPECT_EQ(ListNames(units), "a.ini protected.ini");
  EXPECT_EQ(ListNames(app_), "Re.txt Units " + exe_name_);
}

INSTANTIATE_TEST_SUITE_P(Ways, ProtectedFiles,
                         ::testing::Values(Protection{"ReadOnly", MakeReadOnly},
                                           Protection{"HeldOpenWithoutSharing",
                                                      HoldOpenWithoutSharing}),
                         [](const ::testing::TestParamInfo<Protection>& protection) {
                           return std::string(protection.param.name);
                         });

TEST_F(EndToEnd, LeavesNamesThatMatchOnlyThroughTheir83AliasAlone) {
  const fs::path units = app_ / "Units";
  WriteBytes(units / "a.ini", kLatin);
  // Where the volume makes 8.3 aliases, these get ones ending in ".INI".
  WriteBytes(units / "foo.inix", kLatin);
  WriteBytes(units / "longername.ini_old", kLatin);

  Run();

  EXPECT_EQ(ReadBytes(units / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(units / "foo.inix"), kLatin);
  EXPECT_EQ(ReadBytes(units / "longername.ini_old"), kLatin);
}

TEST_F(EndToEnd, RewritesAHardLinkedUnitFileInPlaceSoThatEveryNameSharesTheFix) {
  WriteBytes(app_ / "Units" / "twin.ini", kLatin);
  ASSERT_TRUE(::CreateHardLinkW((app_ / "twin-elsewhere").c_str(),
                                (app_ / "Units" / "twin.ini").c_str(), nullptr));

  Run();

  EXPECT_EQ(ReadBytes(app_ / "Units" / "twin.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(app_ / "twin-elsewhere"), kCyrillic);
  EXPECT_EQ(LinkCount(app_ / "twin-elsewhere"), 2u);
}

// Makes `link` a symbolic link to `target` (with SYMBOLIC_LINK_FLAG_DIRECTORY in `flags` for a
// directory); false where none can be made: Wine reports success and makes none, Windows asks
// for developer mode or a privilege.
bool MakeSymbolicLink(const fs::path& link, const fs::path& target, DWORD flags) {
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      !::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    return false;
  }
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Makes `owner` the owner of the link `link` itself; false where this process may not, which
// takes the restore privilege of an administrator.
bool GiveLinkTo(const fs::path& link, WELL_KNOWN_SID_TYPE owner) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  const std::unique_ptr<void, decltype(&::CloseHandle)> token_closer(token, ::CloseHandle);
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!::LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid) ||
      !::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) ||
      ::GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
    return false;
  }
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!::CreateWellKnownSid(owner, nullptr, sid, &size)) return false;
  const HANDLE file = ::CreateFileW(
      link.c_str(), WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::unique_ptr<void, decltype(&::CloseHandle)> closer(file, ::CloseHandle);
  return ::SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr,
                           nullptr) == ERROR_SUCCESS;
}

// Links that lead from the application directory into `shared`: `Units` itself, and a unit
// file in it. Skips the test where links cannot be made.
class Links : public EndToEnd {
 protected:
  void SetUp() override {
    fs::create_directories(shared_ / "Units");
    WriteBytes(shared_ / "Units" / "a.ini", kLatin);
    WriteBytes(shared_ / "linked.ini", "x" + kLatin);
    fs::remove(app_ / "Units");
    if (!MakeSymbolicLink(app_ / "Units", shared_ / "Units", SYMBOLIC_LINK_FLAG_DIRECTORY) ||
        !MakeSymbolicLink(shared_ / "Units" / "b.ini", shared_ / "linked.ini", 0)) {
      GTEST_SKIP() << "no symbolic link can be made here (Wine makes none)";
    }
  }

  const fs::path shared_ = root_.path() / "shared";
};

TEST_F(Links, OfTheUserWhoRunsTheToolAreFollowedAndStayLinks) {
  Run();

  EXPECT_EQ(ReadBytes(shared_ / "Units" / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(shared_ / "linked.ini"), "x" + kCyrillic);
  EXPECT_NE(
      ::GetFileAttributesW((shared_ / "Units" / "b.ini").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT,
      0u);
}

TEST_F(Links, OfAnotherUserAreNotFollowed) {
  if (!GiveLinkTo(app_ / "Units", WinNetworkServiceSid)) {
    GTEST_SKIP() << "the owner of a link can be set only by an administrator";
  }
  Run(testing::User::kCurrent, 1);
  EXPECT_EQ(ReadBytes(shared_ / "Units" / "a.ini"), kLatin);

  ASSERT_TRUE(fs::remove(app_ / "Units"));
  ASSERT_TRUE(MakeSymbolicLink(app_ / "Units", shared_ / "Units", SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(GiveLinkTo(shared_ / "Units" / "b.ini", WinNetworkServiceSid));
  Run(testing::User::kCurrent, 1);
  EXPECT_EQ(ReadBytes(shared_ / "Units" / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(shared_ / "linked.ini"), "x" + kLatin);
}

// An application directory named in a script that an English Windows has no ANSI code page
// for, in UTF-8.
struct Script {
  const char* name;
  const char* directory;
};

class NonAnsiDirectory : public EndToEnd, public ::testing::WithParamInterface<Script> {
 protected:
  NonAnsiDirectory() : EndToEnd(GetParam().directory) {}
};

TEST_P(NonAnsiDirectory, IsFoundAndItsFilesCorrected) {
  const fs::path tank = app_ / "Units" / fs::u8path("\xD0\xA2\xD0\xB0\xD0\xBD\xD0\xBA.ini");
  WriteBytes(tank, kLatin);
  WriteBytes(app_ / "Units" / "a.ini", "x" + kLatin);

  Run();

  EXPECT_EQ(ReadBytes(tank), kCyrillic);
  EXPECT_EQ(ReadBytes(app_ / "Units" / "a.ini"), "x" + kCyrillic);
  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), kEntry);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, NonAnsiDirectory,
    ::testing::Values(
        Script{"Cyrillic",
               "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB3\xD1\x80\xD0\xB0\xD0\xBC\xD0\xBC\xD0\xB0"},
        Script{"Greek", "\xCE\xA0\xCF\x81\xCF\x8C\xCE\xB3\xCF\x81\xCE\xB1\xCE\xBC\xCE\xBC\xCE\xB1"},
        Script{"Japanese", "\xE3\x83\x97\xE3\x83\xAD\xE3\x82\xB0\xE3\x83\xA9\xE3\x83\xA0"}),
    [](const ::testing::TestParamInfo<Script>& script) { return std::string(script.param.name); });

// Every file and folder below a folder by relative path ("/" between names), files with their
// bytes, folders with a final "/" and nothing.
using Tree = std::map<std::string, std::string>;

Tree Contents(const fs::path& root) {
  Tree tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_u8string();
    if (entry.is_directory()) {
      tree[name + "/"];
    } else {
      tree[name] = ReadBytes(entry.path());
    }
  }
  return tree;
}

void Make(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  // A folder's name sorts before those of what it holds.
  for (const auto& [name, bytes] : tree) {
    if (name.back() == '/') {
      fs::create_directories(root / fs::u8path(name));
    } else {
      WriteBytes(root / fs::u8path(name), bytes);
    }
  }
}

// Where a test installs the application, in a folder of a name that no other test uses.
struct Place {
  const char* name;
  fs::path (*folder)(const fs::path& unique);
};

fs::path InProgramFiles(const fs::path& unique) {
  return KnownFolder(FOLDERID_ProgramFiles) / unique;
}

fs::path InProgramFilesX86(const fs::path& unique) {
  return KnownFolder(FOLDERID_ProgramFilesX86) / unique;
}

// A folder whose name only begins like "Program Files": "C:\Program Files-datafix-test-N".
fs::path BesideProgramFiles(const fs::path& unique) {
  fs::path folder = KnownFolder(FOLDERID_ProgramFiles);
  folder += L"-";
  folder += unique.native();
  return folder;
}

fs::path InTemporaryFolder(const fs::path& unique) {
  fs::path folder = fs::temp_directory_path() / unique;
  folder += L"-installed";
  return folder;
}

// The tool in an application folder App, installed at `place`, and `store_`, the running
// user's VirtualStore copy of that folder, which a test makes where it wants one.
class Installed : public EndToEnd {
 protected:
  explicit Installed(const Place& place)
      : installed_(place.folder(root_.path().filename())),
        mirrored_(VirtualStoreOf(installed_.path())),
        store_(mirrored_.path() / "App") {
    app_ = installed_.path() / "App";
    fs::create_directories(app_ / "Units");
    fs::copy_file(testing::ExeUnderTest(), app_ / exe_name_);
  }

  // Holds app_.
  TempDir installed_;
  // The copy of installed_ in the VirtualStore, which holds store_.
  TempDir mirrored_;
  fs::path store_;
};

const Place kVirtualized[] = {{"ProgramFiles", InProgramFiles},
                              {"ProgramFilesX86", InProgramFilesX86}};

// What the application's VirtualStore copy holds, what it must hold after a run, and the
// run's exit status. The application's own folder holds a unit file and Re.txt to correct.
struct StoreCase {
  const char* name;
  // Nothing: there is no copy of the application's folder at all.
  std::optional<Tree> before;
  // Made read-only before the run.
  std::vector<std::string> read_only;
  std::optional<Tree> after;
  int status;
};

// The list of rules a user saved in the application, as the VirtualStore keeps it.
const std::string kUserRules = "mine^>>yours^_|";

const StoreCase kStoreCases[] = {
    {"UnitsAndList",
     Tree{{"Re.txt", kUserRules},
          {"Units/", ""},
          {"Units/a.ini", "Load=" + kLatin + "\r\n"},
          {"Units/only-here.ini", kLatin + kLatin}},
     {},
     Tree{{"Re.txt", kUserRules + kEntry},
          {"Units/", ""},
          {"Units/a.ini", "Load=" + kCyrillic + "\r\n"},
          {"Units/only-here.ini", kCyrillic + kCyrillic}},
     0},
    // A list created beside the rules would hide them from the application.
    {"ListOnly", Tree{{"Re.txt", kUserRules}}, {}, Tree{{"Re.txt", kUserRules + kEntry}}, 0},
    {"UnitsOnly",
     Tree{{"Units/", ""}, {"Units/a.ini", kLatin}},
     {},
     Tree{{"Units/", ""}, {"Units/a.ini", kCyrillic}},
     0},
    {"EmptyCopy", Tree{}, {}, Tree{}, 0},
    {"NoCopy", std::nullopt, {}, std::nullopt, 0},
    {"ReadOnlyUnitFile",
     Tree{{"Re.txt", kUserRules}, {"Units/", ""}, {"Units/a.ini", kLatin}},
     {"Units/a.ini"},
     Tree{{"Re.txt", kUserRules + kEntry}, {"Units/", ""}, {"Units/a.ini", kLatin}},
     1},
    {"ReadOnlyList",
     Tree{{"Re.txt", kUserRules}, {"Units/", ""}, {"Units/a.ini", kLatin}},
     {"Re.txt"},
     Tree{{"Re.txt", kUserRules}, {"Units/", ""}, {"Units/a.ini", kCyrillic}},
     2},
};

void PrintTo(const StoreCase& row, std::ostream* out) { *out << row.name; }

void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }

class StoreCopies : public Installed,
                    public ::testing::WithParamInterface<std::tuple<Place, StoreCase>> {
 protected:
  StoreCopies() : Installed(std::get<0>(GetParam())) {}
};

TEST_P(StoreCopies, AreCorrectedAsTheApplicationsFolderIsAndNothingIsCreatedThere) {
  const StoreCase& row = std::get<1>(GetParam());
  WriteBytes(app_ / "Units" / "a.ini", "Load=" + kLatin);
  WriteBytes(app_ / "Re.txt", "old^>>new^_|");
  if (row.before) Make(store_, *row.before);
  for (const std::string& name : row.read_only) SetReadOnly(store_ / fs::u8path(name));

  Run(User::kCurrent, row.status);

  EXPECT_EQ(ReadBytes(app_ / "Units" / "a.ini"), "Load=" + kCyrillic);
  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), "old^>>new^_|" + kEntry);
  EXPECT_EQ(ListNames(app_), "Re.txt Units " + exe_name_);
  if (row.after) {
    EXPECT_EQ(Contents(store_), *row.after);
  } else {
    EXPECT_EQ(ListNames(mirrored_.path()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StoreCopies,
                         ::testing::Combine(::testing::ValuesIn(kVirtualized),
                                            ::testing::ValuesIn(kStoreCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Place, StoreCase>>& param) {
                           return std::string(std::get<0>(param.param).name) + "_" +
                                  std::get<1>(param.param).name;
                         });

// Another spelling of a path to the same folder.
struct Spelling {
  const char* name;
  fs::path (*respell)(const fs::path& path);
};

fs::path ShortForm(const fs::path& path) {
  std::wstring alias(MAX_PATH, L'\0');
  const DWORD length =
      ::GetShortPathNameW(path.c_str(), alias.data(), static_cast<DWORD>(alias.size()));
  EXPECT_TRUE(length > 0 && length < alias.size()) << path;
  alias.resize(length < alias.size() ? length : 0);
  return alias;
}

fs::path LowerCase(const fs::path& path) {
  std::wstring lower = path.native();
  ::CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
  return lower;
}

class StartedThrough : public Installed, public ::testing::WithParamInterface<Spelling> {
 protected:
  StartedThrough() : Installed({"ProgramFiles", InProgramFiles}) {}
};

// Windows keeps the path a program was started through, and the store has one spelling.
TEST_P(StartedThrough, AnotherSpellingOfTheFolderStillFindsTheStoreCopies) {
  Make(store_, Tree{{"Re.txt", kUserRules}, {"Units/", ""}, {"Units/a.ini", kLatin}});
  app_ = GetParam().respell(app_);

  Run();

  EXPECT_EQ(Contents(store_),
            (Tree{{"Re.txt", kUserRules + kEntry}, {"Units/", ""}, {"Units/a.ini", kCyrillic}}));
}

INSTANTIATE_TEST_SUITE_P(Spellings, StartedThrough,
                         ::testing::Values(Spelling{"ShortNames", ShortForm},
                                           Spelling{"LowerCase", LowerCase}),
                         [](const ::testing::TestParamInfo<Spelling>& spelling) {
                           return std::string(spelling.param.name);
                         });

class OutsideVirtualizedFolders : public Installed, public ::testing::WithParamInterface<Place> {
 protected:
  OutsideVirtualizedFolders() : Installed(GetParam()) {}
};

TEST_P(OutsideVirtualizedFolders, AFolderWhereTheStoreCopyWouldBeIsLeftAlone) {
  const Tree copy{{"Re.txt", kUserRules}, {"Units/", ""}, {"Units/a.ini", kLatin}};
  Make(store_, copy);
  WriteBytes(app_ / "Units" / "a.ini", kLatin);

  Run();

  EXPECT_EQ(ReadBytes(app_ / "Units" / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), kEntry);
  EXPECT_EQ(Contents(store_), copy);
}

INSTANTIATE_TEST_SUITE_P(Places, OutsideVirtualizedFolders,
                         ::testing::Values(Place{"BesideProgramFiles", BesideProgramFiles},
                                           Place{"TemporaryFolder", InTemporaryFolder}),
                         [](const ::testing::TestParamInfo<Place>& place) {
                           return std::string(place.param.name);
                         });

}  // namespace
}  // namespace datafix
