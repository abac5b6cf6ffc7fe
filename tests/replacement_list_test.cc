/*
 * Checks how a correction rule is put together from two texts and how it is added to a list of
 * rules, with both handled as raw bytes. RuleEntry builds the entry, and WithRuleEntry returns the
 * list with that entry at its end, or nothing if the list already holds it. The table fixes the
 * exact bytes for odd lists, and the last test feeds a result back in to show that a second run
 * changes nothing.
 */
#include "corrections/replacement_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace datafix {
namespace {

using namespace std::string_literals;

// "армированой" and "армированной" in Windows-1251.
const std::string kFrom = "\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xEE\xE9";
// One byte longer than kFrom, 12 against 11: the \xED is doubled.
const std::string kTo = "\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xED\xEE\xE9";
// The same with capital first letters.
const std::string kFromCapital = "\xC0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xEE\xE9";
const std::string kToCapital = "\xC0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xED\xEE\xE9";

const std::string S = "^_|";
const std::string R = "old^>>new";
// Built from kFrom, kTo and S when the program starts, so those must stay defined above it.
const std::string E = kFrom + "^>>" + kTo + S;

TEST(RuleEntry, JoinsTheTextsWithTheArrowAndEndsWithTheSeparator) {
  const std::string entry = RuleEntry(kFrom, kTo);
  EXPECT_EQ(entry, E);
  EXPECT_EQ(entry,
            "\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xEE\xE9\x5E\x3E\x3E\xE0\xF0\xEC\xE8\xF0\xEE\xE2"
            "\xE0\xED\xED\xEE\xE9\x5E\x5F\x7C");
  // 11 bytes, 3 for the arrow, 12 bytes and 3 for the separator make 29.
  EXPECT_EQ(entry.size(), 29u);
}

struct ListCase {
  const char* name;
  std::string list;
  // Nothing when the list already holds the entry and is not to be written.
  std::optional<std::string> updated;
};

// Names a case in test output by its name rather than by its bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class WithRuleEntryTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(WithRuleEntryTest, GivesTheExpectedList) {
  const ListCase& c = GetParam();
  EXPECT_EQ(WithRuleEntry(c.list, E), c.updated);
}

// The entry is searched for as plain bytes with its separator, so "x" before it does not hide it,
// but a missing separator or a capital does. Doubled separators are halved in one pass: three
// become two, not one. A separator is put before the entry unless the list is empty or already
// ends with one; a line end after the last separator therefore calls for another. The NUL cases
// need the s suffix, as a plain literal would end at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, WithRuleEntryTest,
    ::testing::Values(ListCase{"MissingList", "", E}, ListCase{"EntryAlone", E, std::nullopt},
                      ListCase{"EntryAmongRules", R + S + E + R + S, std::nullopt},
                      ListCase{"EntryWithACharacterBefore", "x" + E, std::nullopt},
                      ListCase{"EntryFollowedByALineEnd", E + "\r\n", std::nullopt},
                      ListCase{"RuleWithoutItsSeparator", kFrom + "^>>" + kTo,
                               kFrom + "^>>" + kTo + S + E},
                      ListCase{"Capitalised", kFromCapital + "^>>" + kToCapital + S,
                               kFromCapital + "^>>" + kToCapital + S + E},
                      ListCase{"EndingWithTheSeparator", R + S, R + S + E},
                      ListCase{"EndingWithoutTheSeparator", R, R + S + E},
                      ListCase{"ThreeSeparators", R + S + S + S, R + S + S + E},
                      ListCase{"SeparatorThenLineEnd", R + S + "\r\n", R + S + "\r\n" + S + E},
                      ListCase{"SeparatorsInTheMiddle", R + S + S + R + S, R + S + R + S + E},
                      ListCase{"NulBytes", "\0"s + R + "\0"s, "\0"s + R + "\0"s + S + E},
                      ListCase{"EntryAfterNul", "\0"s + E, std::nullopt}),
    [](const ::testing::TestParamInfo<ListCase>& param) { return param.param.name; });

TEST(WithRuleEntry, FindsTheEntryOnceItHasBeenAdded) {
  for (const std::string& list : {""s, R, R + S, R + S + S + S, "\r\n"s}) {
    const std::optional<std::string> updated = WithRuleEntry(list, E);
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(updated.has_value()) << list;
    EXPECT_EQ(WithRuleEntry(*updated, E), std::nullopt) << list;
  }
}

}  // namespace
}  // namespace datafix
