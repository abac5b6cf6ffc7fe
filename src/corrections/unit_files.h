#ifndef DATAFIX_CORRECTIONS_UNIT_FILES_H_
#define DATAFIX_CORRECTIONS_UNIT_FILES_H_

#include <string>

namespace datafix {

// `text` with every unit symbol "кгc" typed with a Latin c (Windows-1251 bytes EA E3 63)
// made all-Cyrillic "кгс" (EA E3 F1). Exact bytes, no case folding; the length never
// changes. Takes the text by value so that a caller who moves it in pays for no copy.
std::string FixUnitSymbols(std::string text);

// Corrects the unit symbol in every unit file: each non-hidden regular file matching
// "*.ini" directly in the "Units" directory beside the executable, and then in the "Units"
// of the executable directory's VirtualStore copy, where there is one. A file that is empty
// or cannot be read or written is left as it is; the pass always goes on to the next one.
// The files are flushed to disk in batches (WholeFileBatch), each before it takes its place.
// First deals with the temporary files that an interrupted earlier run left in "Units"
// (SettleLeftovers). True when no unit file may still hold the mistyped symbol: every
// one listed holds its corrected content or needed no change, every "Units" there is could be
// listed, and no temporary file stays beside a missing unit file. A missing "Units" leaves
// nothing undone.
bool FixUnitFiles();

}  // namespace datafix

#endif  // DATAFIX_CORRECTIONS_UNIT_FILES_H_
