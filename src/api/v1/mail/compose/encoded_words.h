// EncodeWords: a header text as RFC 2047 encoded words ("=?UTF-8?B?...?=").
//
// The text's bytes are cut into pieces at character boundaries (a byte that
// does not begin a well-formed UTF-8 sequence counts as a character of its
// own), each piece Base64-encoded into one word. The words are separated by
// CR LF and a blank (folding white space, which a reader drops between
// encoded words), so no line holding them exceeds 76 characters and no word
// 75 (RFC 2047 section 2): the first line already holds `used` characters
// (the field name and colon); each later line begins with the blank.
// Empty text gives no words.
//
// NeedsEncoding: the text holds a byte of 0x80 or more, or "=?": RFC 2047
// section 7 lets nothing shaped like an encoded word stand in a header
// unless it is one, and readers decode whatever looks like one.
#ifndef MAILNOTIFY_API_V1_MAIL_COMPOSE_ENCODED_WORDS_H_
#define MAILNOTIFY_API_V1_MAIL_COMPOSE_ENCODED_WORDS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace mail {

bool NeedsEncoding(std::string_view text);

std::string EncodeWords(std::string_view text, std::size_t used);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_COMPOSE_ENCODED_WORDS_H_
