// The two choices that decide what becomes of a file on disk, as tables without a disk: each
// build runs the same rows, whatever facts its system can show.
#include "platform/policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace datafix {
namespace {

using platform::LeftoverFacts;
using platform::LeftoverFate;
using platform::TargetState;
using platform::WriteFacts;
using platform::WriteWay;

struct WriteRow {
  const char* name;
  WriteFacts facts;
  WriteWay expected;
};

void PrintTo(const WriteRow& row, std::ostream* out) { *out << row.name; }

// The facts of a file of the same length as its new content, with one more set by `set`.
template <typename Set>
WriteFacts SameLength(Set set) {
  WriteFacts facts;
  facts.same_length = true;
  set(facts);
  return facts;
}

// The facts of a file whose length changes, with one more set by `set`.
template <typename Set>
WriteFacts LengthChanges(Set set) {
  WriteFacts facts;
  set(facts);
  return facts;
}

constexpr auto kNothing = [](WriteFacts&) {};
constexpr auto kLinks = [](WriteFacts& f) { f.several_names = true; };
constexpr auto kUnremovable = [](WriteFacts& f) { f.may_not_remove = true; };
constexpr auto kUnseen = [](WriteFacts& f) { f.may_have_unseen_attributes = true; };
constexpr auto kAuditing = [](WriteFacts& f) { f.has_uncopied_attributes = true; };
constexpr auto kLongName = [](WriteFacts& f) { f.staging_unrecoverable = true; };
constexpr auto kStagingDiffers = [](WriteFacts& f) { f.staging_differs = true; };
constexpr auto kSetId = [](WriteFacts& f) { f.write_clears_privileges = true; };
constexpr auto kLinksAndSetId = [](WriteFacts& f) {
  f.several_names = true;
  f.write_clears_privileges = true;
};
constexpr auto kStagingDiffersAndSetId = [](WriteFacts& f) {
  f.staging_differs = true;
  f.write_clears_privileges = true;
};
constexpr auto kUnseenAndLinks = [](WriteFacts& f) {
  f.may_have_unseen_attributes = true;
  f.several_names = true;
};

class DecideWrite : public ::testing::TestWithParam<WriteRow> {};

TEST_P(DecideWrite, ChoosesTheWayThatKeepsWhatTheFileIs) {
  EXPECT_EQ(platform::DecideWrite(GetParam().facts), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecideWrite,
    ::testing::Values(
        WriteRow{"PlainFile", SameLength(kNothing), WriteWay::kReplace},
        WriteRow{"PlainFileOfAnotherLength", LengthChanges(kNothing), WriteWay::kReplace},
        // A replacement copies the bits along; only a write would take them.
        WriteRow{"SetIdFile", SameLength(kSetId), WriteWay::kReplace},
        WriteRow{"HardLinks", SameLength(kLinks), WriteWay::kInPlace},
        WriteRow{"HardLinksOfAnotherLength", LengthChanges(kLinks), WriteWay::kLeave},
        WriteRow{"HardLinksWithSetId", SameLength(kLinksAndSetId), WriteWay::kLeave},
        WriteRow{"MayNotRemove", SameLength(kUnremovable), WriteWay::kInPlace},
        WriteRow{"MayNotRemoveOfAnotherLength", LengthChanges(kUnremovable), WriteWay::kLeave},
        WriteRow{"UnseenAttributes", SameLength(kUnseen), WriteWay::kInPlace},
        WriteRow{"UnseenAttributesOfAnotherLength", LengthChanges(kUnseen), WriteWay::kReplace},
        WriteRow{"UnseenAttributesAndLinksOfAnotherLength", LengthChanges(kUnseenAndLinks),
                 WriteWay::kLeave},
        WriteRow{"AuditingEntries", SameLength(kAuditing), WriteWay::kInPlace},
        WriteRow{"AuditingEntriesOfAnotherLength", LengthChanges(kAuditing), WriteWay::kLeave},
        WriteRow{"NameTooLongToRecover", SameLength(kLongName), WriteWay::kInPlace},
        WriteRow{"NameTooLongToRecoverOfAnotherLength", LengthChanges(kLongName), WriteWay::kLeave},
        WriteRow{"StagingDiffers", SameLength(kStagingDiffers), WriteWay::kInPlace},
        WriteRow{"StagingDiffersOfAnotherLength", LengthChanges(kStagingDiffers), WriteWay::kLeave},
        WriteRow{"StagingDiffersWithSetId", SameLength(kStagingDiffersAndSetId), WriteWay::kLeave}),
    [](const auto& row) { return std::string(row.param.name); });

struct LeftoverRow {
  const char* name;
  LeftoverFacts facts;
  bool needs_target;
  LeftoverFate expected;
};

void PrintTo(const LeftoverRow& row, std::ostream* out) { *out << row.name; }

enum class Kind { kWriting, kComplete, kEarlierVersion, kCutName };

// An abandoned regular file of `kind` for "a.ini", on a file system where a rename may lose its
// target if `may_lose`, beside a target that is `target`.
LeftoverFacts Abandoned(Kind kind, bool may_lose, TargetState target) {
  LeftoverFacts facts;
  if (kind != Kind::kCutName) facts.name.target = "a.ini";
  facts.name.complete = kind == Kind::kComplete || kind == Kind::kCutName;
  if (kind == Kind::kEarlierVersion) facts.name.content = std::uint64_t{0x0123456789abcdef};
  facts.ours = true;
  facts.may_lose_target_here = may_lose;
  facts.target = target;
  return facts;
}

LeftoverFacts InUse() {
  LeftoverFacts facts = Abandoned(Kind::kComplete, true, TargetState::kUnknown);
  facts.in_use = true;
  return facts;
}

LeftoverFacts NotOurs() {
  LeftoverFacts facts = Abandoned(Kind::kComplete, true, TargetState::kUnknown);
  facts.ours = false;
  return facts;
}

class DecideLeftover : public ::testing::TestWithParam<LeftoverRow> {};

TEST_P(DecideLeftover, KeepsEveryFileThatMayBeTheLastCopyOfItsTarget) {
  const LeftoverRow& row = GetParam();
  EXPECT_EQ(platform::NeedsTarget(row.facts), row.needs_target);
  EXPECT_EQ(platform::DecideLeftover(row.facts), row.expected);
}

constexpr TargetState kThere = TargetState::kThere;
constexpr TargetState kMissing = TargetState::kMissing;
constexpr TargetState kUnknown = TargetState::kUnknown;

INSTANTIATE_TEST_SUITE_P(
    Table, DecideLeftover,
    ::testing::Values(
        LeftoverRow{"LinkOrDirectoryNamedLikeOne", NotOurs(), false, LeftoverFate::kPass},
        LeftoverRow{"StillInUse", InUse(), false, LeftoverFate::kKeep},
        // Never marked complete, so whatever its target is: a target missing beside it was
        // removed on purpose.
        LeftoverRow{"Writing", Abandoned(Kind::kWriting, true, kUnknown), false,
                    LeftoverFate::kRemove},
        LeftoverRow{"CompleteBesideItsTarget", Abandoned(Kind::kComplete, true, kThere), true,
                    LeftoverFate::kRemove},
        LeftoverRow{"CompleteBesideNoTarget", Abandoned(Kind::kComplete, true, kMissing), true,
                    LeftoverFate::kRestore},
        // Copied as it was from a FAT stick to a volume that never loses a target.
        LeftoverRow{"CompleteBesideNoTargetWhereNoRenameLosesOne",
                    Abandoned(Kind::kComplete, false, kMissing), true, LeftoverFate::kRestore},
        LeftoverRow{"CompleteWhoseTargetCannotBeLookedAt",
                    Abandoned(Kind::kComplete, true, kUnknown), true, LeftoverFate::kKeep},
        LeftoverRow{"CompleteWhoseNameWasCut", Abandoned(Kind::kCutName, true, kUnknown), false,
                    LeftoverFate::kRemove},
        LeftoverRow{"EarlierVersionBesideNoTarget",
                    Abandoned(Kind::kEarlierVersion, true, kMissing), true,
                    LeftoverFate::kRestoreIfWhole},
        LeftoverRow{"EarlierVersionBesideItsTarget", Abandoned(Kind::kEarlierVersion, true, kThere),
                    true, LeftoverFate::kRemove},
        LeftoverRow{"EarlierVersionWhereNoRenameLosesATarget",
                    Abandoned(Kind::kEarlierVersion, false, kUnknown), false,
                    LeftoverFate::kRemove}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace datafix
