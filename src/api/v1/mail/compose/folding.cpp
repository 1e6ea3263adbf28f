/*
 * Breaks header text into lines by tracking how many characters the current line holds. Callers
 * carry `column` from call to call, so it must match the end of `out` or folds land in the wrong
 * place. Lists rely on ColumnAfter to resume counting after items that contain folds.
 */
#include "api/v1/mail/compose/folding.h"

namespace mail {

std::size_t ColumnAfter(std::size_t column, std::string_view appended) {
  const std::size_t nl = appended.rfind("\r\n");
  // For "ab\r\n cd" this is 7 - (2 + 2) = 3, the length of " cd".
  return nl == std::string_view::npos ? column + appended.size() : appended.size() - (nl + 2);
}

bool AppendFoldedAtBlanks(std::string& out, std::size_t& column, std::string_view text,
                          std::size_t limit) {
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
    // At column 0 or 1 a fold would leave an empty or blank-only line behind.
    if (has_blank && has_word && col + size > kFoldColumn && col > 1) {
      folded.append("\r\n");
      col = 0;
    }
    folded.append(text.substr(i, size));
    col += size;
    // Tested after any fold; `out` and `column` are still untouched here, so the caller can retry
    // differently.
    if (col > limit) return false;
    i = end;
  }
  out.append(folded);
  column = col;
  return true;
}

void AppendList(std::string& out, std::size_t& column, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    // An item may be folded itself (encoded words): its first line counts here.
    const std::size_t first_nl = item.find("\r\n");
    const std::size_t first = first_nl == std::string::npos ? item.size() : first_nl;
    // The comma that follows an item stands on its line too.
    const std::size_t comma = i + 1 < items.size() ? 1 : 0;
    if (i > 0) {
      out.push_back(',');
      ++column;
      // With `column` 60, an 18-character item fits if last (78) but folds if a comma follows
      // (79).
      if (column + first + comma > kFoldColumn) {
        const bool blank = !item.empty() && Blank(item.front());
        out.append(blank ? "\r\n" : "\r\n ");
        column = blank ? 0 : 1;
      }
    }
    out.append(item);
    column = ColumnAfter(column, item);
  }
}

}  // namespace mail
