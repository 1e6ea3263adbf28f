// The mailboxes of header lines: a display name and its address, written
// so that readers take back the name and the address the caller meant
// (RFC 5322 section 3.4).
//
// AppendDisplayName appends `name` as a phrase to `out`, whose current line
// holds `column` characters, and updates `column`: as it is when it is
// atoms and blanks; as a quoted-string (with "\" before each "\" and "\"")
// when it holds an RFC 5322 special, so that no reader splits it into two
// mailboxes or drops part of it as a comment; folded at its blanks either
// way. A name holding a byte of 0x80 or more, a control character or "=?",
// or one that cannot fold within 78 characters, is written as RFC 2047
// encoded words instead; the result is then true, and the caller must part
// the words from a following "<" by a blank.
//
// HeaderMailbox: a To, Cc or Reply-To item of a MIME message as the header
// writes it, its first line starting at `column`. An item of the form
// `name <address>` (the name bare or a quoted-string, blanks around it
// kept before and dropped after) gets its name by AppendDisplayName from
// the name's text (a quoted-string unquoted first, so its quote marks never
// land inside encoded words), then the address on the same line when it
// fits within 78 with a comma after it, else on the next. Any other item,
// and one whose address is not ASCII or holds a blank, is only folded at its inner blanks,
// without its trailing ones (or stays whole when a run would pass 998).
//
// EnvelopeAddress: the address of an item for MAIL or RCPT: the text inside
// its last "<...>" when it ends with ">", else the item without the blanks
// around it.
//
// MailboxFault: why an item with an ASCII address would still put 8-bit
// bytes in a header, or nullptr: it holds non-ASCII text that is not a
// display name HeaderMailbox encodes. (An address that is not ASCII stays
// so in the header and the envelope: the session sends it with SMTPUTF8,
// RFC 6531 and 6532, or refuses it where the relay does not offer that.)
#ifndef MAILNOTIFY_API_V1_MAIL_COMPOSE_MAILBOX_H_
#define MAILNOTIFY_API_V1_MAIL_COMPOSE_MAILBOX_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace mail {

bool AppendDisplayName(std::string& out, std::size_t& column, std::string_view name);

std::string HeaderMailbox(std::string_view item, std::size_t column);

std::string EnvelopeAddress(std::string_view item);

const char* MailboxFault(std::string_view item);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_COMPOSE_MAILBOX_H_
