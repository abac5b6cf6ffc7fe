/*
 * Checks whole-file reading, writing and batched writing against real files, in a temporary
 * directory that each test makes for itself. A stamp filled in by ReadFileAndStamp goes back into
 * WriteWholeFile, which must refuse the write once the file is no longer as it was read.
 * WholeFileBatch takes writes one by one and puts them in place at Finish, or earlier when it
 * reaches a bound. Comparing ListNames, which gives the sorted names joined by spaces, at the end
 * of a test also shows that no temporary file stays behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "batch/whole_file_batch.h"
#include "support/files.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::ListNames;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

// Gives 256 bytes, 0x00 to 0xFF in order, so NUL, CR, LF and 0x1A are all among them. The counter
// is an int because a char could not reach 256 and the loop would not end.
std::string AllByteValues() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  return bytes;
}

TEST(ReadWholeFile, GivesEveryByteOfTheFile) {
  const TempDir dir;
  // These are contents that a C string or a text-mode read would damage: a NUL, a CR LF pair, and
  // 0x1A, which text mode on Windows takes for the end of the file. The s suffix keeps the NUL,
  // which would otherwise end the literal.
  for (const std::string& content : {"\0"s, AllByteValues(), "line\r\nlast"s, "\x1A after"s}) {
    WriteBytes(dir / "f", content);
    EXPECT_EQ(ReadWholeFile(dir / "f"), content);
  }
}

TEST(ReadWholeFile, GivesTheEmptyTextForWhatIsNoFileWithContent) {
  const TempDir dir;
  WriteBytes(dir / "empty", "");
  fs::create_directory(dir.path() / "dir");
  EXPECT_EQ(ReadWholeFile(dir / "empty"), "");
  EXPECT_EQ(ReadWholeFile(dir / "dir"), "");
  EXPECT_EQ(ReadWholeFile(dir / "missing"), "");
  EXPECT_EQ(ReadWholeFile(dir / "missing/below"), "");
  EXPECT_EQ(ListNames(dir.path()), "dir empty");
}

// Three outcomes must stay apart: the text with a filled stamp, an empty text with a stamp that
// says nothing exists, and no value at all for a directory.
TEST(ReadFileAndStamp, TellsAMissingFileFromOneThatCannotBeRead) {
  const TempDir dir;
  WriteBytes(dir / "f", "text");
  fs::create_directory(dir.path() / "dir");
  platform::FileStamp stamp;
  EXPECT_EQ(ReadFileAndStamp(dir / "f", &stamp), "text");
  EXPECT_TRUE(stamp.exists);
  EXPECT_EQ(stamp.size, 4u);
  // The stamp still says that a file exists from the call before, so this also checks that a
  // missing file overwrites it.
  EXPECT_EQ(ReadFileAndStamp(dir / "missing", &stamp), "");
  EXPECT_FALSE(stamp.exists);
  EXPECT_EQ(ReadFileAndStamp(dir / "dir", &stamp), std::nullopt);
}

TEST(ReadWholeFile, ReadsAFileLargerThanOneReadPiece) {
  const TempDir dir;
  std::string content;
  // The bytes repeat only after 251 places (0, 138, 25 and so on). As 251 shares no factor with a
  // power of two, a piece of such a size that is lost, doubled or swapped changes the text.
  for (std::size_t i = 0; i < 300000; ++i) content += static_cast<char>(i * 7919 % 251);
  WriteBytes(dir / "big", content);
  EXPECT_EQ(ReadWholeFile(dir / "big"), content);
}

TEST(WriteWholeFile, RoundTripsEveryByteValueWithoutAddingALineEnd) {
  const TempDir dir;
  const std::string content = AllByteValues() + "\r\n" + AllByteValues();
  WriteBytes(dir / "f", content);
  // The file is read in full before the write begins, as the argument is evaluated first. The
  // second round shows that nothing builds up from one pass to the next.
  WriteWholeFile(dir / "f", ReadWholeFile(dir / "f"));
  EXPECT_EQ(ReadBytes(dir.path() / "f"), content);
  WriteWholeFile(dir / "f", ReadWholeFile(dir / "f"));
  EXPECT_EQ(ReadBytes(dir.path() / "f"), content);
}

TEST(WriteWholeFile, ReplacesTheWholeOldContent) {
  const TempDir dir;
  WriteBytes(dir / "f", "a much longer old content");
  // The new text is shorter than the old, so a write that failed to cut the file would leave the
  // old tail behind.
  WriteWholeFile(dir / "f", "new");
  EXPECT_EQ(ReadBytes(dir.path() / "f"), "new");
  // An empty text leaves a file of no bytes; it does not remove the file.
  WriteWholeFile(dir / "f", "");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "f"));
  EXPECT_EQ(fs::file_size(dir.path() / "f"), 0u);
  EXPECT_EQ(ListNames(dir.path()), "f");
}

TEST(WriteWholeFile, CreatesAMissingFile) {
  const TempDir dir;
  // Two bytes, a NUL and an x.
  WriteWholeFile(dir / "new", "\0x"s);
  EXPECT_EQ(ReadBytes(dir.path() / "new"), "\0x"s);
  WriteWholeFile(dir / "empty", "");
  EXPECT_EQ(ReadBytes(dir.path() / "empty"), "");
  EXPECT_EQ(ListNames(dir.path()), "empty new");
}

TEST(WriteWholeFile, LeavesAnythingButAFileAlone) {
  const TempDir dir;
  fs::create_directory(dir.path() / "dir");
  WriteWholeFile(dir / "dir", "text");
  // The missing parent directory must not be created for the sake of the write.
  WriteWholeFile(dir / "missing/below", "text");
  EXPECT_TRUE(fs::is_directory(dir.path() / "dir"));
  EXPECT_EQ(ListNames(dir.path()), "dir");
  EXPECT_EQ(ListNames(dir.path() / "dir"), "");
}

// What another program does to a file between the tool's read and its write.
struct Change {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  // "f" held "ours" when it was read (nothing, for `missing_at_read`).
  bool missing_at_read;
  void (*change)(const fs::path& path);
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const Change& row, std::ostream* out) { *out << row.name; }

const Change kChanges[] = {
    {"Rewritten", false, [](const fs::path& path) { WriteBytes(path, "theirs"); }},
    {"ReplacedByAnotherFile", false,
     [](const fs::path& path) {
       // The other file has the same four bytes and is given the same time, so size and time
       // cannot tell the two apart: the stamp has to notice that it is a different file.
       WriteBytes(path.parent_path() / "other", "ours");
       // The time must be copied before the rename, which does away with the file it is taken
       // from.
       fs::last_write_time(path.parent_path() / "other", fs::last_write_time(path));
       fs::rename(path.parent_path() / "other", path);
     }},
    {"Removed", false, [](const fs::path& path) { fs::remove(path); }},
    {"CreatedWhereNoneWas", true, [](const fs::path& path) { WriteBytes(path, "theirs"); }},
};

class ChangedSinceRead : public ::testing::TestWithParam<Change> {};

TEST_P(ChangedSinceRead, IsLeftAsTheOtherProgramMadeIt) {
  const TempDir dir;
  const fs::path path = dir.path() / "f";
  if (!GetParam().missing_at_read) WriteBytes(path, "ours");
  platform::FileStamp stamp;
  // An empty text still counts as a value here, so the row with no file at the read passes, with a
  // stamp that says so.
  ASSERT_TRUE(ReadFileAndStamp(dir / "f", &stamp));
  GetParam().change(path);
  // Noted after the change and before the write, as the state that must survive. For a removed
  // file that means the write must not bring it back.
  const bool theirs_there = fs::exists(path);
  const std::string theirs = theirs_there ? ReadBytes(path) : "";

  EXPECT_FALSE(WriteWholeFile(dir / "f", "new", stamp));
  EXPECT_EQ(ListNames(dir.path()), theirs_there ? "f" : "");
  if (theirs_there) {
    EXPECT_EQ(ReadBytes(path), theirs);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ChangedSinceRead, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& param) {
                           return std::string(param.param.name);
                         });

TEST(WriteWholeFile, WritesAFileUnchangedSinceItWasRead) {
  const TempDir dir;
  platform::FileStamp stamp;
  ASSERT_TRUE(ReadFileAndStamp(dir / "f", &stamp));
  EXPECT_TRUE(WriteWholeFile(dir / "f", "created", stamp));
  // The first stamp says that no file exists, which the write above has made untrue, so the next
  // write needs a new one.
  ASSERT_TRUE(ReadFileAndStamp(dir / "f", &stamp));
  EXPECT_TRUE(WriteWholeFile(dir / "f", "replaced", stamp));
  EXPECT_EQ(ReadBytes(dir.path() / "f"), "replaced");
}

// Finish tells whether every write that mattered landed; one that did not matter (the file
// held its text already) may fail without it.
TEST(WholeFileBatch, FinishSaysWhetherEveryNeededWriteLanded) {
  const TempDir dir;
  fs::create_directory(dir.path() / "dir");
  {
    WholeFileBatch batch;
    batch.Write(dir / "a", "a");
    // A directory cannot be written as a file, so this write fails, but Finish still gives true
    // because it is not needed.
    batch.Write(dir / "dir", "text", std::nullopt, /*needed=*/false);
    EXPECT_TRUE(batch.Finish());
  }
  WholeFileBatch batch;
  batch.Write(dir / "b", "b");
  batch.Write(dir / "dir", "text");
  // Stands after the failing write, to show that one failure does not keep later files from
  // landing.
  batch.Write(dir / "c", "c");
  EXPECT_FALSE(batch.Finish());
  EXPECT_EQ(ReadBytes(dir.path() / "c"), "c");
  EXPECT_EQ(ListNames(dir.path()), "a b c dir");
}

// Texts of a new length, which only a new file in each one's place can hold: a file whose length
// stays may be written in place at once (where the process cannot see all that a new file would
// need to get).
TEST(WholeFileBatch, PutsTheNewContentsInPlaceOnlyAtFinish) {
  const TempDir dir;
  WriteBytes(dir / "a", "old a");
  WriteBytes(dir / "b", "old b");
  WholeFileBatch batch;
  batch.Write(dir / "a", "newer a");
  batch.Write(dir / "b", "");
  batch.Write(dir / "c", "new c");
  EXPECT_EQ(ReadWholeFile(dir / "a"), "old a");
  EXPECT_EQ(ReadBytes(dir.path() / "b"), "old b");
  EXPECT_FALSE(fs::exists(dir.path() / "c"));
  batch.Finish();
  EXPECT_EQ(ReadBytes(dir.path() / "a"), "newer a");
  EXPECT_EQ(ReadBytes(dir.path() / "b"), "");
  EXPECT_EQ(ReadBytes(dir.path() / "c"), "new c");
  EXPECT_EQ(ListNames(dir.path()), "a b c");
}

TEST(WholeFileBatch, LeavesEveryFileAsItWasWhenDroppedBeforeFinish) {
  const TempDir dir;
  WriteBytes(dir / "a", "old a");
  {
    // The batch goes out of scope without Finish, and must then take its temporary files with it.
    WholeFileBatch batch;
    batch.Write(dir / "a", "newer a");
    batch.Write(dir / "b", "new b");
  }
  EXPECT_EQ(ReadBytes(dir.path() / "a"), "old a");
  EXPECT_EQ(ListNames(dir.path()), "a");
}

// A batch holds a bounded number of files and bytes: reaching either bound puts all it
// holds in place at once.
TEST(WholeFileBatch, FlushesOnItsOwnWhenItHoldsTheMostFiles) {
  const TempDir dir;
  WholeFileBatch batch(3, 1000);
  batch.Write(dir / "a", "a");
  batch.Write(dir / "b", "b");
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  // The third file reaches the bound of 3, so a, b and c land without Finish, and d then begins a
  // new round.
  batch.Write(dir / "c", "c");
  EXPECT_EQ(ReadBytes(dir.path() / "a"), "a");
  EXPECT_EQ(ReadBytes(dir.path() / "c"), "c");
  batch.Write(dir / "d", "d");
  EXPECT_FALSE(fs::exists(dir.path() / "d"));
  // A dot sorts before the letters, so the temporary file comes first in the list; only the start
  // of its name is checked.
  EXPECT_EQ(ListNames(dir.path()).substr(0, 6), ".dataf") << "d waits in a temporary file";
  batch.Finish();
  EXPECT_EQ(ReadBytes(dir.path() / "d"), "d");
  EXPECT_EQ(ListNames(dir.path()), "a b c d");
}

TEST(WholeFileBatch, FlushesOnItsOwnWhenItHoldsTheMostBytes) {
  const TempDir dir;
  WholeFileBatch batch(3, 1000);
  batch.Write(dir / "small", "small");
  EXPECT_FALSE(fs::exists(dir.path() / "small"));
  // 5 + 995 bytes make exactly 1000, so the byte bound is reached with two files where three are
  // allowed.
  batch.Write(dir / "big", std::string(995, 'x'));
  EXPECT_EQ(ReadBytes(dir.path() / "small"), "small");
  EXPECT_EQ(ReadBytes(dir.path() / "big"), std::string(995, 'x'));
  EXPECT_EQ(ListNames(dir.path()), "big small");
}

}  // namespace
}  // namespace datafix
