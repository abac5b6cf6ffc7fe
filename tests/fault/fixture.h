#ifndef DATAFIX_TESTS_FAULT_FIXTURE_H_
#define DATAFIX_TESTS_FAULT_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The files of an application directory before and after the tool, and the checks that the
// tool kept every byte of them, on every platform.
namespace datafix::testing {

// "кгc" typed with a Latin c, and the all-Cyrillic "кгс"; defined here, so that constants that
// other files build from them at start-up find them made.
inline const std::string kLatinSymbol = "\xEA\xE3\x63";
inline const std::string kCyrillicSymbol = "\xEA\xE3\xF1";
// What the tool adds to the list of rules.
inline const std::string kRuleEntry =
    "\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xEE\xE9^>>\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xED\xEE"
    "\xE9^_|";

// `text` with every Latin-c unit symbol made Cyrillic, by a byte-by-byte walk of its own.
std::string Corrected(const std::string& text);

// A file's content before the tool runs, and once a run has done all its work.
struct FileStates {
  std::string before;
  std::string after;
};

// The files of an application directory by path relative to it ("Units/a.ini").
struct Fixture {
  std::map<std::string, FileStates> files;
  // Pairs of names of one file: the second is made a hard link to the first.
  std::vector<std::pair<std::string, std::string>> hard_links;
  // Paths of `files` that nothing is at before the run: their old state is no file at all.
  std::set<std::string> missing;
  // Paths of `files` that the run writes in place besides those of `hard_links` (every unit
  // file, for a run without CAP_SYS_ADMIN): cut short, each byte of them is old or new.
  std::set<std::string> in_place;
};

// A unit file of `size` bytes of every value, with a mistyped symbol every 4 KiB.
std::string LargeUnitFile(std::size_t size);

// Many unit files of a few bytes to a few KiB, one of 4 MiB, one with a second name outside
// "Units", one with nothing to correct, and a list of rules without the tool's rule.
Fixture LargeFixture();

// One file of each kind, few and small, for tests that run the tool hundreds of times: a
// unit file of a few lines and one of 256 KiB, one with a second name outside "Units", an
// empty one, one with nothing to correct, and a list of a few rules without the tool's rule.
Fixture EveryKindFixture();

// Creates the files of `fixture` in `dir`, with its "Units" directory.
void LayOut(const std::filesystem::path& dir, const Fixture& fixture);

// Each file of `fixture` in `dir` holds its old content, where `old_allowed`, or its new
// one, where `new_allowed`; a missing file fails unless missing is its old state.
::testing::AssertionResult EachFileHolds(const std::filesystem::path& dir, const Fixture& fixture,
                                         bool old_allowed, bool new_allowed);

// The number of files whose content is the new one and differs from the old.
int CorrectedCount(const std::filesystem::path& dir, const Fixture& fixture);

// The exit status that tells what is left undone in the files as they are now: bit 0 for a
// unit file, bit 1 for the list, each when it does not hold its new content.
int StatusLeft(const std::filesystem::path& dir, const Fixture& fixture);

// Whether `name` is one the tool gives its temporary files.
bool IsStagingName(const std::string& name);

// Nothing is in `dir` but the program `program`, the fixture's files and their directories,
// with the exception of temporary files of the tool when `staging_allowed`.
::testing::AssertionResult NothingElse(const std::filesystem::path& dir, const Fixture& fixture,
                                       const std::string& program, bool staging_allowed);

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_FAULT_FIXTURE_H_
