#ifndef DATAFIX_TEXTFILE_TEXTFILE_H_
#define DATAFIX_TEXTFILE_TEXTFILE_H_

#include <string>

// A file handled as one text: its bytes, one character each, NUL bytes included.
namespace datafix {

// The whole content of the regular file at `path`, read to its end. The empty text when
// the file is missing, empty, not a regular file, unreadable or too large for memory; an
// empty file is not even opened.
std::string ReadWholeFile(const std::string& path);

// Makes the file at `path` hold exactly `text`, creating it if it is missing. The old
// content stays whole until the new content is safely on disk; on any failure the file is
// left as it was. Nothing is added to the text, not even a line end.
void WriteWholeFile(const std::string& path, const std::string& text);

}  // namespace datafix

#endif  // DATAFIX_TEXTFILE_TEXTFILE_H_
