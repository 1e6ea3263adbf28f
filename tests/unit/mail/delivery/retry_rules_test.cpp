// The rules that decide which failed deliveries are tried again, moved on
// to another relay, or slow an account down; and the retry delays.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/v1/mail/delivery/retry_rules.h"

namespace {

using std::chrono::milliseconds;

// Builds a failed delivery from its error and two facts about when it failed. The rows set
// `opening` for failures up to and including login, and `end_sent` for those after the end of the
// data went out. The flags matter as much as the text: "connection closed by the server" is kRetry
// with both left false, but kMaybeDelivered with `end_sent`, since a second try could then deliver
// the mail twice.
mail::Delivery D(platform::Error e, bool opening = false, bool end_sent = false) {
  mail::Delivery d;
  d.error = std::move(e);
  d.opening = opening;
  d.end_sent = end_sent;
  return d;
}

// Three ways to make an error, because the rules look at more than its text: Reply carries the
// server's numeric code, Text has no code at all, and Token carries a TokenFault. Keep a row on
// the maker that fits its source, or it tests another path.
platform::Error Reply(int code, std::string text) { return platform::Error(code, std::move(text)); }
platform::Error Text(std::string text) { return platform::Error(std::move(text)); }
platform::Error Token(platform::TokenFault fault, std::string text) {
  return platform::Error(fault, std::move(text));
}

// Pins two separate answers for each failure: whether to try again, and whether the relay counts
// as unreachable. The same code can give different pairs. A 454 during login is kRetry and
// unreachable, while a 454 after the end of the data is kRetry on a relay that was plainly
// reached.
TEST(RetryRules, WhatIsTriedAgainAndWhereItMayGo) {
  using mail::Verdict;
  struct Case {
    const char* name;
    mail::Delivery delivery;
    Verdict verdict;
    // Not implied by the verdict: "no such name" is kFinal and still unreachable, "451 rcpt" is
    // kRetry and not unreachable.
    bool unreachable;
  } cases[] = {
      {"refused connection", D(Text("dial tcp 127.0.0.1:25: connection refused"), true),
       Verdict::kRetry, true},
      {"connect timed out", D(Text("tls dial error: dial tcp a.test:465: timed out"), true),
       Verdict::kRetry, true},
      {"resolver busy",
       D(Text("lookup a.test: host not found (non-authoritative), try again later"), true),
       Verdict::kRetry, true},
      {"resolver silent", D(Text("tls dial error: lookup a.test: timed out"), true), Verdict::kRetry, true},
      {"no such name", D(Text("lookup a.test: host not found (authoritative)"), true),
       Verdict::kFinal, true},
      {"bad address", D(Text("dial tcp a:b:25: address a:b:25: too many colons in address"), true),
       Verdict::kFinal, false},
      {"certificate",
       D(Text("tls handshake with a.test: certificate verify failed: hostname mismatch"), true),
       Verdict::kFinal, false},
      {"handshake cut", D(Text("tls handshake with a.test: stream truncated"), true),
       Verdict::kRetry, true},
      {"421 greeting", D(Reply(421, "421 4.7.0 Try again later, closing connection"), true),
       Verdict::kRetry, true},
      {"454 auth", D(Reply(454, "client auth error: 454 4.7.0 TLS not available"), true),
       Verdict::kRetry, true},
      {"535 auth", D(Reply(535, "535 5.7.8 bad credentials"), true), Verdict::kFinal, false},
      {"no AUTH", D(Text("smtp: server doesn't support AUTH"), true), Verdict::kFinal, false},
      {"cleartext", D(Text("unencrypted connection"), true), Verdict::kFinal, false},
      {"451 rcpt", D(Reply(451, "451 4.7.1 greylisted")), Verdict::kRetry, false},
      {"550 rcpt", D(Reply(550, "550 5.1.1 no such user")), Verdict::kFinal, false},
      {"454 end of data", D(Reply(454, "454 Throttling failure: Maximum sending rate exceeded"),
                            false, true),
       Verdict::kRetry, false},
      {"lost before the end",
       D(Text("smtp: reading the RCPT reply from a.test: connection closed by the server")),
       Verdict::kRetry, false},
      {"lost after the end",
       D(Text("smtp: reading the end of data reply from a.test: connection closed by the server"),
         false, true),
       Verdict::kMaybeDelivered, false},
      {"timed out after the end",
       D(Text("smtp: timed out waiting for the end of data reply from a.test"), false, true),
       Verdict::kMaybeDelivered, false},
      {"line end", D(Text("smtp: A line must not contain CR or LF")), Verdict::kFinal, false},
      {"unreadable reply", D(Text("short response: 25")), Verdict::kFinal, false},
      // The token endpoint's failures are no SMTP replies, whatever HTTP
      // status they came with.
      {"token refused (invalid_grant)",
       D(Token(platform::TokenFault::kRefused, "oauth2 token: invalid_grant"), true), Verdict::kFinal, true},
      {"token endpoint 503",
       D(Token(platform::TokenFault::kUnavailable, "oauth2 token: HTTP status 503 from login.test"), true),
       Verdict::kRetry, true},
      {"token endpoint 429",
       D(Token(platform::TokenFault::kUnavailable, "oauth2 token: temporarily_unavailable"), true),
       Verdict::kRetry, true},
      {"token endpoint down",
       D(Token(platform::TokenFault::kUnreachable, "oauth2 token: dial tcp login.test:443: connection refused"),
         true),
       Verdict::kRetry, true},
      {"token request timed out",
       D(Token(platform::TokenFault::kUnreachable, "oauth2 token: request to login.test: timed out"), true),
       Verdict::kRetry, true},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; EXPECT rather than ASSERT below lets the remaining rows
    // run after a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mail::Judge(c.delivery), c.verdict);
    EXPECT_EQ(mail::Unreachable(c.delivery), c.unreachable);
  }
}

// The reply code alone does not decide. 421 with 4.7.0 is throttling and 421 with 4.3.0 is not;
// 451 needs an enhanced code such as 4.7.1, which may stand behind a text prefix. 454 passes by
// its word "Throttling" without an enhanced code, yet fails with the malformed 4.7.a. A permanent
// 550 is not throttling even when its text says "rate limited".
TEST(RetryRules, ThrottlingReplies) {
  struct Case {
    platform::Error error;
    bool throttling;
  } cases[] = {
      {Reply(421, "421 4.7.0 Try again later, closing connection"), true},
      {Reply(432, "432 4.3.2 STOREDRV.ClientSubmit; sender thread limit exceeded"), true},
      {Reply(454, "454 Throttling failure: Maximum sending rate exceeded"), true},
      {Reply(451, "client rcpt a@b.test error: 451 4.7.1 slow down"), true},
      {Reply(450, "450 4.7.1 greylisted\nplease retry"), true},
      {Reply(452, "452 4.3.2 too many sessions"), true},
      {Reply(421, "421 4.3.0 shutting down"), false},
      {Reply(451, "451 4.3.0 local error"), false},
      {Reply(451, "451 try later"), false},
      {Reply(550, "550 5.7.1 rate limited"), false},
      {Reply(454, "454 4.7.a odd"), false},
      {Text("dial tcp a.test:25: connection refused"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.text());
    EXPECT_EQ(mail::Throttling(c.error), c.throttling);
  }
}

// The arguments are the base in seconds, the number of the try counted from 1, and the jitter
// factor. The base doubles with each further try: for (3, 3, 0.8) that is 3 s doubled twice, 12 s,
// times 0.8, so 9600 ms. For (1, 4, 1.2) it is 8 s times 1.2, again 9600 ms.
TEST(RetryRules, DelaysDoubleWithTheJitterGiven) {
  EXPECT_EQ(mail::RetryDelay(1, 1, 1.0), milliseconds(1000));
  EXPECT_EQ(mail::RetryDelay(1, 2, 1.0), milliseconds(2000));
  EXPECT_EQ(mail::RetryDelay(3, 3, 0.8), milliseconds(9600));
  EXPECT_EQ(mail::RetryDelay(1, 4, 1.2), milliseconds(9600));
}

}  // namespace
