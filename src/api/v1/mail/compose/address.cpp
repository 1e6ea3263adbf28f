#include "api/v1/mail/compose/address.h"

#include <re2/re2.h>

namespace mail {

namespace {

// RE2 runs in time linear in the text, which the nested repetitions of this
// expression need: a backtracking matcher takes exponential time on a long
// address that fails. The groups capture nothing, so RE2 may stay on its
// fastest (DFA) path.
//
// Latin-1 makes RE2 read the text byte by byte: the expression itself is
// ASCII, RE2's \w is [0-9A-Za-z_] in every encoding, and so any byte of
// 0x80 or above (a UTF-8 lead or continuation byte, valid or not) is simply
// a non-word character, as it must be.
const RE2& AddressPattern() {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_never_capture(true);
    return RE2(R"(\w+(?:[-+.]\w+)*@\w+(?:[-.]\w+)*\.\w+(?:[-.]\w+)*)", options);
  }();
  return pattern;
}

}  // namespace

bool verifyMailAddress(std::string_view address) {
  return RE2::PartialMatch(address, AddressPattern());
}

}  // namespace mail
