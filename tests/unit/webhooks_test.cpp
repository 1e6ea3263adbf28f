#include <gtest/gtest.h>

#include "platform/webhooks/signature.h"

namespace platform::webhooks {
namespace {

// The expected signatures were computed apart from this code, with
// Python's hmac, hashlib and base64 modules:
//   "v1," + b64encode(hmac.new(key, f"{id}.{ts}.".encode() + body, sha256).digest())
TEST(WebhookSignature, MatchesAnIndependentlyComputedVector) {
  Result<std::string> key = WebhookKey("whsec_MDEyMzQ1Njc4OWFiY2RlZg==");
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(*key, "0123456789abcdef");
  EXPECT_EQ(WebhookSignature(*key, "r-1.1.sent", 1766000000, "{}"),
            "v1,2UX0FRMo1okFab1BhIXTNHNDtQ3HDPAu+3ZTYH9xUfw=");
  // Any change of id, time or body changes the signature.
  EXPECT_NE(WebhookSignature(*key, "r-1.1.sent", 1766000001, "{}"),
            "v1,2UX0FRMo1okFab1BhIXTNHNDtQ3HDPAu+3ZTYH9xUfw=");
  EXPECT_NE(WebhookSignature(*key, "r-1.1.sent", 1766000000, "{ }"),
            "v1,2UX0FRMo1okFab1BhIXTNHNDtQ3HDPAu+3ZTYH9xUfw=");
}

TEST(WebhookKey, PaddingAndBadSecrets) {
  struct Case {
    const char* secret;
    std::size_t size;  // 0: refused
  } cases[] = {
      {"whsec_MDEyMzQ1Njc4OWFiY2RlZg==", 16},  // two padding bytes
      {"whsec_MDEyMzQ1Njc4OWFiY2RlZmc=", 17},  // one
      {"whsec_MDEyMzQ1Njc4OWFiY2RlZmdo", 18},  // none
      {"MDEyMzQ1Njc4OWFiY2RlZg==", 0},         // no prefix
      {"whsec_", 0},
      {"whsec_MDEyMzQ1Njc4OWFiY2RlZg=", 0},    // not a whole Base64 text
      {"whsec_MDEy!zQ1Njc4OWFiY2RlZg==", 0},
      {"whsec_MDEyMzQ1Njc4OWFiY2Rl", 0},       // 15 bytes: too short a key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    Result<std::string> key = WebhookKey(c.secret);
    if (c.size == 0) {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().text().find("MDEy"), std::string::npos);  // the secret is never quoted
    } else {
      ASSERT_TRUE(key.ok()) << key.error().text();
      EXPECT_EQ(key->size(), c.size);
    }
  }
}

}  // namespace
}  // namespace platform::webhooks
