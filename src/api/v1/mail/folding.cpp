/*
 * Folds text by breaking lines only at blanks or after list commas, each continuation starting
 * with a blank; `column` carries the line's length between calls.
 */
#include "api/v1/mail/folding.h"

namespace mail {

namespace {
bool Blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

// Works on copies, so a false return (a line over kMaxLineLength) leaves `out` and `column`
// untouched.
bool AppendFoldedAtBlanks(std::string& out, std::size_t& column, std::string_view text) {
  std::string folded;
  folded.reserve(text.size() + text.size() / 32);
  std::size_t col = column;
  std::size_t i = 0;
  while (i < text.size()) {
    // A segment: the blanks before a word, then the word.
    std::size_t end = i;
    while (end < text.size() && Blank(text[end])) ++end;
    const bool has_blank = end > i;
    while (end < text.size() && !Blank(text[end])) ++end;
    const bool has_word = end > i && !Blank(text[end - 1]);
    const std::size_t size = end - i;
    // Trailing blanks stay put, as folding there would leave a blank-only line; at column 0 or 1
    // there is at most one character to break after.
    if (has_blank && has_word && col + size > kFoldColumn && col > 1) {
      folded.append("\r\n");
      col = 0;
    }
    folded.append(text.substr(i, size));
    col += size;
    if (col > kMaxLineLength) return false;
    i = end;
  }
  out.append(folded);
  column = col;
  return true;
}

void AppendList(std::string& out, std::size_t& column, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    if (i > 0) {
      out.push_back(',');
      ++column;
      if (column + item.size() > kFoldColumn) {
        // An item's own leading blank serves as the continuation's, and its size already counts
        // it, hence column 0.
        out.append(!item.empty() && Blank(item.front()) ? "\r\n" : "\r\n ");
        column = !item.empty() && Blank(item.front()) ? 0 : 1;
      }
    }
    out.append(item);
    column += item.size();
  }
}

}  // namespace mail
