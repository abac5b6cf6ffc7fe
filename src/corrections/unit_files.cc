#include "corrections/unit_files.h"

#include <vector>

#include "platform/platform.h"
#include "textfile/textfile.h"

namespace datafix {

namespace {

// "кгc" with a Latin c, and the Cyrillic letter that takes the c's place.
constexpr char kMistypedSymbol[] = "\xEA\xE3\x63";
constexpr char kCyrillicEs = '\xF1';

}  // namespace

std::string FixUnitSymbols(std::string text) {
  constexpr std::size_t kLength = sizeof kMistypedSymbol - 1;
  for (std::size_t at = text.find(kMistypedSymbol, 0, kLength); at != std::string::npos;
       at = text.find(kMistypedSymbol, at + kLength, kLength)) {
    text[at + kLength - 1] = kCyrillicEs;
  }
  return text;
}

void FixUnitFiles() {
  const std::string program_dir = platform::ProgramDir();
  // Without it every path below would point somewhere else entirely.
  if (program_dir.empty()) return;
  const std::string units_dir = program_dir + platform::kPathSeparator + "Units";
  platform::RemoveAbandonedStaging(units_dir);
  for (const std::string& name : platform::ListFiles(units_dir, "*.ini")) {
    const std::string path = units_dir + platform::kPathSeparator + name;
    std::string text = ReadWholeFile(path);
    if (text.empty()) continue;
    WriteWholeFile(path, FixUnitSymbols(std::move(text)));
  }
}

}  // namespace datafix
