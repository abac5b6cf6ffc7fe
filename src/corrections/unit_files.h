#ifndef DATAFIX_CORRECTIONS_UNIT_FILES_H_
#define DATAFIX_CORRECTIONS_UNIT_FILES_H_

#include <string>

namespace datafix {

// `text` with every unit symbol "кгc" typed with a Latin c (Windows-1251 bytes EA E3 63)
// made all-Cyrillic "кгс" (EA E3 F1). Exact bytes, no case folding; the length never
// changes. Takes the text by value so that a caller who moves it in pays for no copy.
std::string FixUnitSymbols(std::string text);

// Corrects the unit symbol in every unit file: each non-hidden regular file matching
// "*.ini" directly in the "Units" directory beside the executable. A file that is empty or
// cannot be read or written is left as it is; the pass always goes on to the next one. The
// files are flushed to disk in batches (WholeFileBatch), each before it takes its place.
// First removes the temporary files that an interrupted earlier run left in "Units".
void FixUnitFiles();

}  // namespace datafix

#endif  // DATAFIX_CORRECTIONS_UNIT_FILES_H_
