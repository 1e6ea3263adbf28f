#include "api/v1/mail/compose/mailbox.h"

#include <algorithm>

#include "api/v1/mail/compose/encoded_words.h"
#include "api/v1/mail/compose/folding.h"

namespace mail {

namespace {

bool Special(char c) { return std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos; }

bool Control(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 32 && c != '\t') || u == 127;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// Whether `s` is one whole quoted-string; its text, unescaped, in `text`.
bool Unquote(std::string_view s, std::string& text) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  text.clear();
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return false;
    if (c == '\\') {
      if (i + 2 >= s.size()) return false;
      c = s[++i];
    }
    text.push_back(c);
  }
  return true;
}

// An item that is no mailbox of this form is only folded at its blanks,
// without those at its end, and never before its first word: the list
// folds before an item whose first line does not fit. The comma of a list
// may follow it, so it is folded as if it stood there.
std::string Folded(std::string_view item, std::size_t column) {
  while (!item.empty() && Blank(item.back())) item.remove_suffix(1);
  std::size_t first = 0;
  while (first < item.size() && Blank(item[first])) ++first;
  while (first < item.size() && !Blank(item[first])) ++first;
  std::string out(item.substr(0, first));
  column += first;
  if (!AppendFoldedAtBlanks(out, column, std::string(item.substr(first)) + ",")) return std::string(item);
  out.pop_back();
  return out;
}

}  // namespace

bool AppendDisplayName(std::string& out, std::size_t& column, std::string_view name) {
  if (!NeedsEncoding(name) && std::none_of(name.begin(), name.end(), Control)) {
    std::string quoted;
    std::string_view phrase = name;
    if (std::any_of(name.begin(), name.end(), Special)) {
      quoted.push_back('"');
      for (char c : name) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
      }
      quoted.push_back('"');
      phrase = quoted;
    }
    if (AppendFoldedAtBlanks(out, column, phrase, kFoldColumn)) return false;
  }
  std::string words = EncodeWords(name, column);
  column = ColumnAfter(column, words);
  out.append(words);
  return true;
}

std::string HeaderMailbox(std::string_view item, std::size_t column) {
  std::size_t end = item.size();
  while (end > 0 && Blank(item[end - 1])) --end;
  const std::size_t open = item.substr(0, end).rfind('<');
  if (end == 0 || item[end - 1] != '>' || open == std::string_view::npos) return Folded(item, column);
  std::size_t lead = 0;
  while (lead < open && Blank(item[lead])) ++lead;
  std::string_view raw = TrimBlanks(item.substr(lead, open - lead));
  std::string_view address = item.substr(open, end - open);
  // An address cannot fold: one with blanks inside is no address.
  if (raw.empty() || NeedsEncoding(address) || address.find_first_of(" \t") != std::string_view::npos) {
    return Folded(item, column);
  }
  std::string text;
  std::string_view name = Unquote(raw, text) ? std::string_view(text) : raw;

  // Blanks before the name stay: the list's fold may use them.
  std::string out(item.substr(0, lead));
  std::size_t col = column + lead;
  AppendDisplayName(out, col, name);
  // The comma of a list may follow the address on its line.
  out.append(col + 1 + address.size() + 1 > kFoldColumn ? "\r\n " : " ").append(address);
  return out;
}

std::string EnvelopeAddress(std::string_view item) {
  item = TrimBlanks(item);
  if (!item.empty() && item.back() == '>') {
    std::size_t open = item.rfind('<');
    if (open != std::string_view::npos) item = item.substr(open + 1, item.size() - open - 2);
  }
  return std::string(item);
}

const char* MailboxFault(std::string_view item) {
  auto eight_bit = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  };
  if (!eight_bit(item)) return nullptr;
  if (eight_bit(EnvelopeAddress(item))) return nullptr;
  if (eight_bit(HeaderMailbox(item, 0))) return "non-ASCII text outside a display name";
  return nullptr;
}

}  // namespace mail
