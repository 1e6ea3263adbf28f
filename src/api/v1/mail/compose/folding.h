// Folding of header fields (RFC 5322 section 2.2.3): a header line should
// hold at most 78 characters and must hold at most 998. A field is folded
// by a CR LF before a blank; a reader removes the CR LF and gets the field
// back.
//
// AppendFoldedAtBlanks appends `text` to `out`, whose current line already
// holds `column` characters, and folds before a blank wherever the line
// would otherwise pass 78 characters. Only a blank that follows a
// non-blank is a place to fold, so no line is made of blanks alone. A run
// without blanks longer than the room left stays whole; when that would
// make a line pass `limit` characters (998 unless given), nothing is
// appended and false is returned (the caller then writes the text as
// encoded words, or refuses it).
//
// AppendList appends `items` joined by ",", folding before an item that
// would pass 78 characters (an item that begins with a blank folds on that
// blank; otherwise a blank is put after the CR LF). An item may hold folds
// of its own.
//
// Both update `column` to the length of the last line.
//
// ColumnAfter: the length of the last line once `appended`, which may hold
// folds of its own, follows a line already holding `column` characters.
#ifndef MAILNOTIFY_API_V1_MAIL_COMPOSE_FOLDING_H_
#define MAILNOTIFY_API_V1_MAIL_COMPOSE_FOLDING_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

inline constexpr std::size_t kFoldColumn = 78;
inline constexpr std::size_t kMaxLineLength = 998;

// The blanks a header field folds on.
inline bool Blank(char c) { return c == ' ' || c == '\t'; }

std::size_t ColumnAfter(std::size_t column, std::string_view appended);

bool AppendFoldedAtBlanks(std::string& out, std::size_t& column, std::string_view text,
                          std::size_t limit = kMaxLineLength);

void AppendList(std::string& out, std::size_t& column, const std::vector<std::string>& items);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_COMPOSE_FOLDING_H_
