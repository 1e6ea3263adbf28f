#include "api/v1/mail/compose/signing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/signing_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_NE(key, nullptr);
    std::string path = dir_ + "/ed.pem";
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_free(key);
    auto signer = platform::dkim::Signer::Load({{"example.org", "s1", path, ""}});
    ASSERT_TRUE(signer.ok()) << signer.error().text();
    signer_ = std::move(signer).value();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::unique_ptr<platform::dkim::Signer> signer_;
};

TEST_F(SigningTest, SignsTheBytesTheRelayStores) {
  struct Case {
    std::string message, from, stored;  // stored: "" when left unsigned and as it was
  } cases[] = {
      // Lone LFs become CR LF and the last line is ended, as the client
      // sends them; a lone CR and dots stay.
      {"To:a@b\r\nFrom:o@example.org\r\n\r\nline\none\r.two\n.dot", "o@example.org",
       "To:a@b\r\nFrom:o@example.org\r\n\r\nline\r\none\r.two\r\n.dot\r\n"},
      {"From:o@Sub.Example.org\r\n\r\nx\r\n", "o@Sub.Example.org", "From:o@Sub.Example.org\r\n\r\nx\r\n"},
      // Not the key's domain, or no domain at all: untouched, lone LF too.
      {"From:o@example.com\r\n\r\nline\none", "o@example.com", ""},
      {"From:o\r\n\r\nline\none", "o", ""},
      {"From:o@\r\n\r\nline\none", "o@", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto out = mail::SignedMessage(*signer_, c.message, c.from);
    ASSERT_TRUE(out.ok()) << out.error().text();
    if (c.stored.empty()) {
      EXPECT_EQ(*out, c.message);
      continue;
    }
    ASSERT_EQ(out->rfind("DKIM-Signature: v=1; a=ed25519-sha256;", 0), 0u) << *out;
    std::size_t at = out->find("\r\n" + c.stored.substr(0, 5));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out->substr(at + 2), c.stored);
  }
}

}  // namespace
