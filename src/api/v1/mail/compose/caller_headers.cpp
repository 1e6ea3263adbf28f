#include "api/v1/mail/compose/caller_headers.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "api/v1/mail/compose/encoded_words.h"
#include "api/v1/mail/compose/folding.h"
#include "platform/http/ascii.h"

namespace mail {

namespace {

// Fields whose value the service owns: a caller's copy would contradict it
// or break the message's structure, its signature or its trace.
constexpr std::string_view kReserved[] = {
    "From",         "To",           "Cc",       "Bcc",         "Reply-To",
    "Subject",      "Date",         "Message-ID", "MIME-Version", "DKIM-Signature",
    "Received",     "Return-Path",
};

bool FieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 126 && c != ':';
  });
}

bool Reserved(std::string_view name) {
  if (name.size() >= 8 && platform::http::EqualsIgnoreCase(name.substr(0, 8), "Content-")) return true;
  return std::any_of(std::begin(kReserved), std::end(kReserved),
                     [&](std::string_view r) { return platform::http::EqualsIgnoreCase(name, r); });
}

// The name as an error text may show it: on one line, printable.
std::string Shown(std::string_view name) {
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u < 127 && c != '\\') {
      out.push_back(c);
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  return out;
}

}  // namespace

platform::Result<std::string> CallerHeaderLines(const platform::json::StringPairs& headers,
                                                std::size_t max) {
  if (headers.size() > max) return platform::Error(fmt::format("headers: at most {} fields per mail", max));
  std::string out;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string& name = headers[i].first;
    const std::string& value = headers[i].second;
    auto fault = [&](std::string_view what) {
      return platform::Error(fmt::format("headers.{}: {}", Shown(name), what));
    };
    if (!FieldName(name)) return fault("not a header field name (printable ASCII without \":\")");
    if (name.size() + 2 > kMaxLineLength) return fault("longer than a header line can hold");
    if (Reserved(name)) return fault("is written by the service");
    for (std::size_t j = 0; j < i; ++j) {
      if (platform::http::EqualsIgnoreCase(headers[j].first, name)) return fault("given twice");
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fault("must not contain CR, LF or NUL");
    }

    out.append("\r\n").append(name).append(":");
    std::size_t column = name.size() + 1;
    if (value.empty()) continue;
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      // Words start a line of their own only after a name so long that not
      // even a word of one character would fit its 76 characters.
      const bool own_line = column + 1 + std::string_view("=?UTF-8?B?AAAA?=").size() > 76;
      out.append(own_line ? "\r\n " : " ").append(EncodeWords(value, own_line ? 1 : column + 1));
      continue;
    }
    // Never folded right after the colon: some readers then keep the fold's
    // blank as part of the value.
    out.push_back(' ');
    ++column;
    if (!AppendFoldedAtBlanks(out, column, value)) {
      return fault("holds a run without blanks too long for a line of 998 characters");
    }
  }
  return out;
}

}  // namespace mail
