#include "corrections/replacement_list.h"

#include <cstdint>

#include "platform/platform.h"
#include "textfile/textfile.h"

namespace datafix {

namespace {

constexpr char kArrow[] = "^>>";
constexpr char kSeparator[] = "^_|";
constexpr char kDoubleSeparator[] = "^_|^_|";

// `text` with every "^_|^_|" made "^_|", scanning once from the start: a run of three
// separators becomes two.
std::string CollapseDoubleSeparators(const std::string& text) {
  constexpr std::size_t kDoubleLength = sizeof kDoubleSeparator - 1;
  std::string result;
  result.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(kDoubleSeparator); at != std::string::npos;
       at = text.find(kDoubleSeparator, from)) {
    result.append(text, from, at - from).append(kSeparator);
    from = at + kDoubleLength;
  }
  return result.append(text, from);
}

// Whether `path`, which gave the empty text, names something other than a missing or an
// empty file: a list that is there but cannot be read.
bool IsUnreadable(const std::string& path) {
  if (!platform::Exists(path)) return false;
  const std::optional<std::uint64_t> size = platform::RegularFileSize(path);
  return !size || *size != 0;
}

}  // namespace

std::string RuleEntry(const std::string& from, const std::string& to) {
  return from + kArrow + to + kSeparator;
}

std::optional<std::string> WithRuleEntry(const std::string& list, const std::string& entry) {
  if (list.empty()) return entry;
  if (list.find(entry) != std::string::npos) return std::nullopt;
  return CollapseDoubleSeparators(list + kSeparator + entry);
}

void AddReplacementRule(const std::string& from, const std::string& to) {
  const std::string program_dir = platform::ProgramDir();
  if (program_dir.empty()) return;
  platform::RemoveAbandonedStaging(program_dir);
  const std::string path = program_dir + platform::kPathSeparator + "Re.txt";
  const std::string list = ReadWholeFile(path);
  // Writing the entry alone in the place of a list that cannot be read would destroy every
  // rule it holds.
  if (list.empty() && IsUnreadable(path)) return;
  if (const std::optional<std::string> updated = WithRuleEntry(list, RuleEntry(from, to))) {
    WriteWholeFile(path, *updated);
  }
}

}  // namespace datafix
