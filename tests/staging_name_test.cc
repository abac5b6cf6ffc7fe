// The names of temporary files, one rule on every build: each build runs this same table, so
// a folder moved between Linux and Windows is tidied by either.
#include "platform/staging_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace datafix {
namespace {

// "x" and 100 Cyrillic letters of two bytes: 201 bytes, cut at 159 (the 160th byte would split
// a letter) and followed by "~" and its 64-bit FNV-1a hash.
std::string LongName() {
  // The single "x" puts the letters at offsets 1, 3, 5 and so on. The one at 159 and 160 thus
  // straddles the limit of 160 bytes, which forces the cut back to 159.
  std::string name = "x";
  for (int letter = 0; letter < 100; ++letter) name += "\xD0\xB4";
  return name;
}
// The hash is written out rather than computed, so a change to the hashing fails the test. The
// part has 159 + 1 + 16 = 176 bytes.
const std::string kLongPart = LongName().substr(0, 159) + "~80729160d70967a7";

// The random number is an input, which makes the expected name fixed.
struct Made {
  const char* name;
  std::string target;
  std::uint32_t random;
  std::string expected;
};

// GoogleTest finds this by the type of its argument and prints the row's name instead of its raw
// bytes.
void PrintTo(const Made& row, std::ostream* out) { *out << row.name; }

// The fixture shares its name with the function it tests, so calls to the function have to be
// written with platform::.
class MakeStagingName : public ::testing::TestWithParam<Made> {};

TEST_P(MakeStagingName, GivesTheNameThatEveryBuildGivesAndReadsItBack) {
  const Made& row = GetParam();
  const std::string made = platform::MakeStagingName(row.target, row.random);
  EXPECT_EQ(made, row.expected);
  const std::optional<platform::StagingName> parsed = platform::ParseStagingName(made);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->complete);
  EXPECT_EQ(parsed->content, std::nullopt);
  const std::string complete = platform::CompleteStagingName(made);
  // Only the last four characters change: ".datafix-a.ini-b61241d1.tmp" becomes
  // ".datafix-a.ini-b61241d1.new". The random digits stay, so both names parse to the same target.
  EXPECT_EQ(complete, made.substr(0, made.size() - 4) + ".new");
  const std::optional<platform::StagingName> parsed_complete = platform::ParseStagingName(complete);
  ASSERT_TRUE(parsed_complete);
  EXPECT_TRUE(parsed_complete->complete);
  // A target of up to 160 bytes stands whole in the name and can be read back. From a longer one
  // only a part and a hash remain, so the parser reports a staging name without a target.
  if (row.target.size() <= 160) {
    EXPECT_EQ(parsed->target, row.target);
    EXPECT_EQ(parsed_complete->target, row.target);
  } else {
    EXPECT_EQ(parsed->target, std::nullopt);
  }
}

// The number is padded to eight lower-case hex digits, so 0xa0 gives "000000a0". Reading goes from
// the end: in "x-0123abcd-ffffffff" the last eight digits are the number, and "x-0123abcd" is left
// as the target.
INSTANTIATE_TEST_SUITE_P(
    Table, MakeStagingName,
    ::testing::Values(Made{"List", "Re.txt", 0x9118c65f, ".datafix-Re.txt-9118c65f.tmp"},
                      Made{"UnitFile", "a.ini", 0xb61241d1, ".datafix-a.ini-b61241d1.tmp"},
                      Made{"LeadingZeros", "A.INI", 0x000000a0, ".datafix-A.INI-000000a0.tmp"},
                      // Digits and dashes of its own do not confuse the reading.
                      Made{"TargetEndingLikeDigits", "x-0123abcd", 0xffffffff,
                           ".datafix-x-0123abcd-ffffffff.tmp"},
                      Made{"Cyrillic", "\xD0\xB4.ini", 1, ".datafix-\xD0\xB4.ini-00000001.tmp"},
                      Made{"LongestWhole", std::string(160, 'n'), 2,
                           ".datafix-" + std::string(160, 'n') + "-00000002.tmp"},
                      Made{"CutBetweenLetters", LongName(), 3,
                           ".datafix-" + kLongPart + "-00000003.tmp"}),
    [](const ::testing::TestParamInfo<Made>& param) { return std::string(param.param.name); });

// For a row that is not ours, the fields after that flag are not compared.
struct Read {
  const char* name;
  std::string staging;
  // Whether it is one of ours.
  bool ours;
  // Nothing also for a name of ours whose target was cut, so an empty target alone does not mean a
  // foreign file.
  std::optional<std::string> target;
  bool complete;
  // The hash of the content that an earlier version's name holds.
  std::optional<std::uint64_t> content;
};

void PrintTo(const Read& row, std::ostream* out) { *out << row.name; }

class ParseStagingName : public ::testing::TestWithParam<Read> {};

TEST_P(ParseStagingName, TellsTheTargetAndWhetherMarkedComplete) {
  const Read& row = GetParam();
  const std::optional<platform::StagingName> parsed = platform::ParseStagingName(row.staging);
  // An assertion, so that a wrong answer ends the test here instead of reaching the dereferences
  // below.
  ASSERT_EQ(parsed.has_value(), row.ours);
  if (!parsed) return;
  EXPECT_EQ(parsed->target, row.target);
  EXPECT_EQ(parsed->complete, row.complete);
  EXPECT_EQ(parsed->content, row.content);
}

// In "a.ini-b61241d1-e9881ab8eb27cd22" the last sixteen digits are the content hash, the eight
// before them the random number, and the rest is the target. A hash is accepted before ".tmp" but
// not before ".new". The 170 bytes of "TooLongUncut" exceed the 160 that a whole target may have
// and do not end in "~" and a hash, so MakeStagingName could not have produced that name.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseStagingName,
    ::testing::Values(
        Read{"Written", ".datafix-a.ini-b61241d1.tmp", true, "a.ini", false, std::nullopt},
        Read{"Complete", ".datafix-Re.txt-9118c65f.new", true, "Re.txt", true, std::nullopt},
        // Earlier versions on Linux: a hash of the content before ".tmp".
        Read{"NamedForContent", ".datafix-a.ini-b61241d1-e9881ab8eb27cd22.tmp", true, "a.ini",
             false, 0xe9881ab8eb27cd22u},
        Read{"ListNamedForContent", ".datafix-Re.txt-9118c65f-6fb198468d2c58ec.tmp", true, "Re.txt",
             false, 0x6fb198468d2c58ecu},
        Read{"TargetEndingLikeDigits", ".datafix-x-0123abcd-ffffffff.tmp", true, "x-0123abcd",
             false, std::nullopt},
        Read{"Shortened", ".datafix-" + kLongPart + "-00000003.new", true, std::nullopt, true,
             std::nullopt},
        Read{"ShortenedNamedForContent", ".datafix-" + kLongPart + "-00000003-0123456789abcdef.tmp",
             true, std::nullopt, false, 0x0123456789abcdefu},
        // Only look like ours: left alone.
        Read{"NoDigits", ".datafix-abc.tmp", false, std::nullopt, false, std::nullopt},
        Read{"UpperCaseDigits", ".datafix-t.ini-0123ABCD.new", false, std::nullopt, false,
             std::nullopt},
        Read{"SevenDigits", ".datafix-t.ini-0123abc.new", false, std::nullopt, false, std::nullopt},
        Read{"NoTarget", ".datafix--0123abcd.new", false, std::nullopt, false, std::nullopt},
        Read{"OtherSuffix", ".datafix-t.ini-0123abcd.bak", false, std::nullopt, false,
             std::nullopt},
        Read{"NotHidden", "datafix-t.ini-0123abcd.new", false, std::nullopt, false, std::nullopt},
        Read{"UpperCaseContentDigits", ".datafix-t.ini-0123abcd-0123456789ABCDEF.tmp", false,
             std::nullopt, false, std::nullopt},
        Read{"ContentDigitsOnANewName", ".datafix-t.ini-0123abcd-0123456789abcdef.new", false,
             std::nullopt, false, std::nullopt},
        Read{"TooLongUncut", ".datafix-" + std::string(170, 'x') + "-0123abcd.new", false,
             std::nullopt, false, std::nullopt}),
    [](const ::testing::TestParamInfo<Read>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace datafix
