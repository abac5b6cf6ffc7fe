#include "corrections/unit_files.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "batch/whole_file_batch.h"
#include "platform/platform.h"

namespace datafix {

namespace {

// "кгc" with a Latin c, and the Cyrillic letter that takes the c's place.
constexpr char kMistypedSymbol[] = "\xEA\xE3\x63";
constexpr char kCyrillicEs = '\xF1';

// Whether `text` still holds the symbol typed with a Latin c.
bool HoldsMistypedSymbol(const std::string& text) {
  return text.find(kMistypedSymbol) != std::string::npos;
}

}  // namespace

std::string FixUnitSymbols(std::string text) {
  // Whether a byte changes depends only on it and the two bytes before it. So each block of
  // new bytes is worked out beside the text, in a loop without branches that the compiler
  // vectorises, and then copied in. The next block looks again at the last two bytes of
  // this one: a byte that changed is F1 instead of 63, and as neither is EA or E3, no
  // outcome changes.
  constexpr std::size_t kBlock = 1024;
  for (std::size_t start = 2; start < text.size(); start += kBlock) {
    const std::size_t count = std::min(kBlock, text.size() - start);
    // The three bytes that end at text[start + i] are first[i], first[i + 1], first[i + 2].
    const char* const first = text.data() + start - 2;
    char fixed[kBlock];
    for (std::size_t i = 0; i < count; ++i) {
      const bool mistyped = (first[i] == kMistypedSymbol[0]) &
                            (first[i + 1] == kMistypedSymbol[1]) &
                            (first[i + 2] == kMistypedSymbol[2]);
      fixed[i] = mistyped ? kCyrillicEs : first[i + 2];
    }
    // Only the `count` bytes just set are copied.
    // cppcheck-suppress uninitvar
    std::memcpy(text.data() + start, fixed, count);
  }
  return text;
}

namespace {

// Corrects the unit files of `units_dir`; false when one may still hold the mistyped symbol.
bool FixUnitFilesIn(const std::string& units_dir) {
  const std::vector<std::string> waiting = platform::SettleLeftovers(units_dir);
  const platform::Listing listing = platform::ListFiles(units_dir, "*.ini");
  bool done = listing.complete;
  // A temporary file that stays beside a missing unit file may be all that is left of it.
  for (const std::string& name : waiting) {
    if (!platform::Exists(units_dir + platform::kPathSeparator + name)) done = false;
  }
  WholeFileBatch batch;
  for (const std::string& name : listing.names) {
    const std::string path = units_dir + platform::kPathSeparator + name;
    platform::FileStamp stamp;
    platform::File opened;
    std::optional<std::string> text = ReadFileForUpdate(path, &stamp, &opened);
    if (!text) {
      done = false;
      continue;
    }
    // A file with nothing to correct (empty, or gone since the listing) is left as it is:
    // a rewrite would give it a new identity, and maybe a new owner, for no change at all,
    // and could undo another program's save.
    if (!HoldsMistypedSymbol(*text)) continue;
    std::vector<Span> changed;
    for (std::size_t at = text->find(kMistypedSymbol); at != std::string::npos;
         at = text->find(kMistypedSymbol, at + 3)) {
      AddChange(&changed, at + 2, 1);
    }
    batch.Write(path, FixUnitSymbols(std::move(*text)), stamp, true, std::move(opened),
                HoldsMistypedSymbol, changed);
  }
  return batch.Finish() && done;
}

}  // namespace

bool FixUnitFiles() {
  const std::string program_dir = platform::ProgramDir();
  // Without it every path below would point somewhere else entirely.
  if (program_dir.empty()) return false;
  const std::string units = std::string(platform::kPathSeparator) + "Units";
  bool done = FixUnitFilesIn(program_dir + units);
  if (const std::optional<std::string> store = platform::VirtualStoreDir(program_dir)) {
    done = FixUnitFilesIn(*store + units) && done;
  }
  return done;
}

}  // namespace datafix
