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
  // Nothing read from a list that is there and not empty means it cannot be read. Writing
  // the entry alone in its place would destroy every rule it holds.
  const std::optional<std::uint64_t> size = platform::RegularFileSize(path);
  if (list.empty() && platform::Exists(path) && !(size && *size == 0)) return;
  if (const std::optional<std::string> updated = WithRuleEntry(list, RuleEntry(from, to))) {
    WriteWholeFile(path, *updated);
  }
}

}  // namespace datafix
