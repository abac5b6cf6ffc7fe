// datafix.exe under Wine on FAT32 and exFAT, each made in an image, mounted through its FUSE
// driver and mapped as a drive by tests/filesystems/mounted-wine: it must do there what it
// does in the temporary directory, byte for byte.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "filesystems/same_run.h"
#include "support/files.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;

struct Drive {
  const char* name;
  // The variable that names the drive's root ("F:\"), which mounted-wine sets.
  const char* variable;
  // Why its driver does not keep what Wine writes in a file in place (the unit files, whose
  // auditing entries Wine cannot read); null where it does.
  const char* loses_writes = nullptr;
};

// Names the row in test listings.
void PrintTo(const Drive& row, std::ostream* out) { *out << row.name; }

class OnDrive : public ::testing::TestWithParam<Drive> {};

TEST_P(OnDrive, RunsAsOnTheTemporaryDirectory) {
  const char* root = std::getenv(GetParam().variable);
  if (root == nullptr || *root == '\0') {
    GTEST_SKIP() << "no " << GetParam().name << " drive: tests/filesystems/mounted-wine maps one";
  }
  const testing::TempDir dir(fs::u8path(root) / "datafix-filesystems");
  if (GetParam().loses_writes != nullptr) {
    // Nothing to compare with the temporary directory, but what the status says must be so.
    std::printf("%s: %s\n", GetParam().name, GetParam().loses_writes);
    testing::ExpectStatusTellsWhatIsThere(dir.path());
  } else {
    testing::ExpectSameAsInTheTemporaryDirectory(dir.path());
  }
}

TEST_P(OnDrive, BringsBackOnlyWhatARenameMayHaveLost) {
  const char* root = std::getenv(GetParam().variable);
  // Its unit files are written in place, which such a drive does not keep.
  if (GetParam().loses_writes != nullptr)
    GTEST_SKIP() << GetParam().name << ": " << GetParam().loses_writes;
  if (root == nullptr || *root == '\0') {
    GTEST_SKIP() << "no " << GetParam().name << " drive: tests/filesystems/mounted-wine maps one";
  }
  // As the program decides it: by the name the volume gives its file system.
  wchar_t name[MAX_PATH + 1] = {};
  ASSERT_TRUE(::GetVolumeInformationW(fs::u8path(root).wstring().c_str(), nullptr, 0, nullptr,
                                      nullptr, nullptr, name, MAX_PATH + 1));
  const std::wstring file_system = name;
  std::printf("%s: the volume says %ls\n", GetParam().name, name);
  const testing::TempDir dir(fs::u8path(root) / "datafix-leftovers");
  testing::ExpectLeftoversDealtWith(dir.path(), file_system != L"NTFS" && file_system != L"ReFS");
}

INSTANTIATE_TEST_SUITE_P(Each, OnDrive,
                         ::testing::Values(Drive{"Fat32", "DATAFIX_FAT32",
                                                 "fusefat keeps none of a write in place that "
                                                 "Wine makes through a new open of the file"},
                                           Drive{"Exfat", "DATAFIX_EXFAT"}),
                         [](const ::testing::TestParamInfo<Drive>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace datafix
