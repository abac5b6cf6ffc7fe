#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <utility>

#include "corrections/unit_files.h"

namespace datafix {
namespace {

using namespace std::string_literals;

struct SymbolCase {
  const char* name;
  std::string text;
  std::string fixed;
};

// Names a case in test output by its name rather than by its bytes.
void PrintTo(const SymbolCase& c, std::ostream* os) { *os << c.name; }

class FixUnitSymbolsTest : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(FixUnitSymbolsTest, GivesTheExpectedBytes) {
  const SymbolCase& c = GetParam();
  EXPECT_EQ(FixUnitSymbols(c.text), c.fixed);
}

// "кгc" with a Latin c (EA E3 63) and with a Cyrillic one (EA E3 F1).
const std::string kLatin = "\xEA\xE3\x63";
const std::string kCyrillic = "\xEA\xE3\xF1";

INSTANTIATE_TEST_SUITE_P(
    Table, FixUnitSymbolsTest,
    ::testing::Values(
        SymbolCase{"Empty", "", ""}, SymbolCase{"Alone", kLatin, kCyrillic},
        SymbolCase{"InALine", "Force=10 " + kLatin + "\r\n", "Force=10 " + kCyrillic + "\r\n"},
        SymbolCase{"TwiceInARow", kLatin + kLatin, kCyrillic + kCyrillic},
        SymbolCase{"AtTheVeryEnd", "x=" + kLatin, "x=" + kCyrillic},
        SymbolCase{"ManyLines", kLatin + "\n" + kLatin + "\n", kCyrillic + "\n" + kCyrillic + "\n"},
        SymbolCase{"AlreadyCyrillic", kCyrillic, kCyrillic},
        SymbolCase{"Capitals", "\xCA\xC3\x43", "\xCA\xC3\x43"},
        SymbolCase{"LatinCapitalC", "\xEA\xE3\x43", "\xEA\xE3\x43"},
        SymbolCase{"LatinK", "\x6B\xE3\x63", "\x6B\xE3\x63"},
        SymbolCase{"FollowedByAnotherC", kLatin + "c", kCyrillic + "c"},
        SymbolCase{"PrecededByK", "\xEA" + kLatin, "\xEA" + kCyrillic},
        SymbolCase{"CutShort", "\xEA\xE3", "\xEA\xE3"},
        SymbolCase{"LettersApart", "\xEA \xE3\x63", "\xEA \xE3\x63"},
        SymbolCase{"AmongNulBytes", "\0"s + kLatin + "\0"s, "\0"s + kCyrillic + "\0"s},
        SymbolCase{"SplitByNul", "\xEA\0\xE3\x63"s, "\xEA\0\xE3\x63"s}),
    [](const ::testing::TestParamInfo<SymbolCase>& param) { return param.param.name; });

// Every byte value in each of the three places: only the exact mistyped symbol changes.
TEST(FixUnitSymbols, ChangesOnlyTheExactSymbolWhateverTheByteInEachPlace) {
  for (std::size_t place = 0; place < kLatin.size(); ++place) {
    for (int value = 0; value < 256; ++value) {
      std::string text = "<" + kLatin + ">";
      text[1 + place] = static_cast<char>(value);
      const bool is_symbol = text.compare(1, 3, kLatin) == 0;
      const std::string expected = is_symbol ? "<" + kCyrillic + ">" : text;
      EXPECT_EQ(FixUnitSymbols(text), expected) << "place " << place << ", byte " << value;
    }
  }
}

TEST(FixUnitSymbols, LeavesEveryOtherByteAndTheLengthAlone) {
  std::string all_bytes;
  for (int value = 0; value < 256; ++value) all_bytes += static_cast<char>(value);
  const std::string text = all_bytes + kLatin + all_bytes;
  const std::string fixed = FixUnitSymbols(text);
  EXPECT_EQ(fixed, all_bytes + kCyrillic + all_bytes);
  EXPECT_EQ(FixUnitSymbols(fixed), fixed);
}

// Long texts are worked on in pieces: a symbol must be found wherever it stands, across the
// seams too, and a corrected byte must not disturb the search after it.
TEST(FixUnitSymbols, FindsTheSymbolAtEveryPlaceInALongText) {
  const std::size_t length = 5000;
  const std::pair<std::string, std::string> pieces[] = {
      {kLatin, kCyrillic},
      {kLatin + kLatin, kCyrillic + kCyrillic},
      {kLatin + "c" + kLatin, kCyrillic + "c" + kCyrillic},
      {"\xEA" + kLatin + "\xE3\x63", "\xEA" + kCyrillic + "\xE3\x63"},
  };
  for (const auto& [piece, fixed] : pieces) {
    for (std::size_t at = 0; at + piece.size() <= length; ++at) {
      std::string text(length, '.');
      text.replace(at, piece.size(), piece);
      std::string expected(length, '.');
      expected.replace(at, fixed.size(), fixed);
      ASSERT_EQ(FixUnitSymbols(text), expected) << "at " << at << ", piece of " << piece.size();
    }
  }
}

// The plain way to do it: find each symbol from the left and change its last byte.
std::string FixOneByOne(std::string text) {
  for (std::size_t at = text.find(kLatin); at != std::string::npos;
       at = text.find(kLatin, at + kLatin.size())) {
    text[at + 2] = '\xF1';
  }
  return text;
}

TEST(FixUnitSymbols, AgreesWithTheOneByOneWayOnLongTextsOfTheSymbolsBytes) {
  const char bytes[] = {'\xEA', '\xE3', '\x63', '\xF1', '\x43', '\0'};
  // A fixed seed, so that a failure can be run again.
  std::mt19937 random(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  for (int round = 0; round < 200; ++round) {
    std::string text(random() % 4000, '\0');
    for (char& byte : text) byte = bytes[random() % sizeof bytes];
    ASSERT_EQ(FixUnitSymbols(text), FixOneByOne(text)) << "round " << round;
  }
}

}  // namespace
}  // namespace datafix
