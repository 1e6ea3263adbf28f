#include "platform/oauth2/token_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "platform/json/reader.h"

namespace platform::oauth2 {

namespace {

// The fields of a token reply this client reads; the others are skipped.
struct TokenReply {
  std::string access_token;
  std::uint64_t expires_in = 0;
  std::string error;
  std::string error_description;
};

}  // namespace
}  // namespace platform::oauth2

template <>
struct platform::json::Record<platform::oauth2::TokenReply> {
  static constexpr std::string_view kName = "TokenReply";
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("access_token", &platform::oauth2::TokenReply::access_token),
      platform::json::Field("expires_in", &platform::oauth2::TokenReply::expires_in),
      platform::json::Field("error", &platform::oauth2::TokenReply::error),
      platform::json::Field("error_description", &platform::oauth2::TokenReply::error_description));
};

namespace platform::oauth2 {

std::string FormEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string FormBody(const Credentials& c) {
  std::string body = c.refresh_token.empty() ? "grant_type=client_credentials" : "grant_type=refresh_token";
  auto add = [&body](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    body.append("&").append(key).append("=").append(FormEncode(value));
  };
  body.append("&client_id=").append(FormEncode(c.client_id));
  add("client_secret", c.client_secret);
  add("scope", c.scope);
  add("refresh_token", c.refresh_token);
  return body;
}

Result<Token> ReadTokenReply(int status, std::string_view body, std::string_view host) {
  TokenReply reply;
  // A field of an unexpected kind (an expires_in in quotes, say) is skipped
  // and the rest still read; what was read is judged below.
  json::Decode(body, reply);
  const bool success = status >= 200 && status <= 299;
  if (success && !reply.access_token.empty()) {
    Token token;
    token.access_token = std::move(reply.access_token);
    // Clamped while still the endpoint's number: seconds past 2^63 / 10^9
    // overflow the clock's nanoseconds.
    const auto most = static_cast<std::uint64_t>(kMaxLifetime.count());
    token.expires_in = std::chrono::seconds(std::min(reply.expires_in, most));
    return token;
  }
  // A 4xx is the endpoint refusing this client or grant (invalid_grant,
  // invalid_client, ...), which asking again will not change; 429 and 5xx
  // are its own trouble, and so is an answer it should not have given.
  const TokenFault fault =
      status >= 400 && status <= 499 && status != 429 ? TokenFault::kRefused : TokenFault::kUnavailable;
  if (!reply.error.empty()) {
    std::string text = "oauth2 token: " + reply.error;
    if (!reply.error_description.empty()) text += ": " + reply.error_description;
    for (char& c : text) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    return Error(fault, std::move(text));
  }
  if (success) {
    return Error(fault, fmt::format("oauth2 token: no access_token in the reply from {}", host));
  }
  return Error(fault, fmt::format("oauth2 token: HTTP status {} from {}", status, host));
}

}  // namespace platform::oauth2
