#include "platform/dkim/signer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::dkim::KeyFile;
using platform::dkim::Signer;

// Keys made here with OpenSSL, written as PEM files in a fresh folder.
class DkimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dkim_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // "RSA" with `bits`, "ED25519" or "EC" (P-256).
  std::string Key(const std::string& name, const char* type, unsigned bits = 0) {
    EVP_PKEY* key = nullptr;
    if (std::string(type) == "EC") {
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    } else if (bits != 0) {
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(bits));
    } else {
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    }
    EXPECT_NE(key, nullptr);
    std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_free(key);
    return path;
  }

  std::string File(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(DkimTest, LoadChecksEveryKey) {
  const std::string rsa = Key("rsa.pem", "RSA", 1024);
  const std::string ed = Key("ed.pem", "ED25519");
  const std::string ec = Key("ec.pem", "EC");
  const std::string short_rsa = Key("short.pem", "RSA", 768);
  const std::string garbage = File("garbage.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const std::string empty = File("empty.pem", "");
  const std::string missing = dir_ + "/missing.pem";
  struct Case {
    std::string path, algorithm, error;
  } cases[] = {
      {rsa, "", ""},
      {rsa, "rsa-sha256", ""},
      {ed, "", ""},
      {ed, "ed25519-sha256", ""},
      {missing, "", "open " + missing + ": no such file or directory"},
      {dir_, "", "read " + dir_ + ": is a directory"},
      {empty, "", empty + ": not a PEM private key without a passphrase"},
      {garbage, "", garbage + ": not a PEM private key without a passphrase"},
      {ec, "", ec + ": a EC key, neither RSA nor Ed25519"},
      {short_rsa, "", short_rsa + ": an RSA key of 768 bits, under 1024"},
      {ed, "rsa-sha256", ed + ": an Ed25519 key, not for rsa-sha256"},
      {rsa, "ed25519-sha256", rsa + ": an RSA key, not for ed25519-sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.algorithm);
    // The faulty key second: a good first one does not hide it.
    auto signer = Signer::Load({{"example.org", "s0", ed, ""}, {"example.org", "s1", c.path, c.algorithm}});
    EXPECT_EQ(signer.ok() ? "" : signer.error().text(), c.error);
  }
}

TEST_F(DkimTest, ErrorsNeverQuoteTheKey) {
  // A key of the wrong kind: its text must not leak into the message.
  const std::string ec = Key("ec.pem", "EC");
  std::ifstream in(ec);
  std::string line, body;
  auto signer = Signer::Load({{"example.org", "s1", ec, ""}});
  ASSERT_FALSE(signer.ok());
  while (std::getline(in, line)) {
    if (line.find("-----") == std::string::npos) {
      EXPECT_EQ(signer.error().text().find(line.substr(0, 16)), std::string::npos);
    }
  }
}

TEST_F(DkimTest, CoversTheDomainAndItsSubdomains) {
  auto signer = Signer::Load({{"Example.org", "s1", Key("ed.pem", "ED25519"), ""}});
  ASSERT_TRUE(signer.ok()) << signer.error().text();
  struct Case {
    const char* domain;
    bool covered;
  } cases[] = {{"example.org", true},     {"EXAMPLE.ORG", true},  {"mail.example.org", true},
               {"a.b.example.org", true}, {"notexample.org", false}, {"example.org.evil", false},
               {"org", false},            {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ((*signer)->Covers(c.domain), c.covered) << c.domain;
    auto fields = (*signer)->Sign("From:a@b\r\n\r\nhi\r\n", c.domain);
    ASSERT_TRUE(fields.ok());
    EXPECT_EQ(fields->empty(), !c.covered) << c.domain;
  }
}

// The tags of each DKIM-Signature field in `fields`, unfolded.
std::vector<std::string> Unfolded(const std::string& fields) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < fields.size()) {
    std::size_t end = fields.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
    if (end == std::string::npos) break;
    std::string line = fields.substr(pos, end - pos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    if (!line.empty() && (line[0] == '\t' || line[0] == ' ')) {
      current += line;
    } else {
      if (!current.empty()) out.push_back(current);
      current = line;
    }
    pos = end + 2;
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

std::string Tag(const std::string& field, const std::string& name) {
  std::smatch m;
  std::string flat = std::regex_replace(field, std::regex("[ \t]"), "");
  if (!std::regex_search(flat, m, std::regex("[;:]" + name + "=([^;]*)"))) return "<none>";
  return m[1];
}

TEST_F(DkimTest, SignatureFieldsOfEveryCoveringKey) {
  auto signer = Signer::Load({{"example.org", "rsa2026", Key("rsa.pem", "RSA", 2048), ""},
                              {"other.test", "x", Key("ed0.pem", "ED25519"), ""},
                              {"example.org", "ed2026", Key("ed.pem", "ED25519"), "ed25519-sha256"}});
  ASSERT_TRUE(signer.ok()) << signer.error().text();
  const std::string message =
      "To:ann@example.net\r\nFrom:Ops<ops@example.org>\r\nSubject:a long subject\r\n folded\r\n"
      "List-Unsubscribe: <https://example.org/u>\r\nX-Other: not signed\r\n"
      "Content-Type:text/plain;charset=UTF-8\r\n\r\nBody\r\n";
  auto fields = (*signer)->Sign(message, "mail.example.org");
  ASSERT_TRUE(fields.ok()) << fields.error().text();
  for (std::size_t at = 0; at < fields->size();) {
    std::size_t end = fields->find("\r\n", at);
    EXPECT_LE(end - at, 78u) << "a line of " << *fields;
    at = end + 2;
  }
  std::vector<std::string> sigs = Unfolded(*fields);
  ASSERT_EQ(sigs.size(), 2u) << *fields;
  const char* algorithms[] = {"rsa-sha256", "ed25519-sha256"};
  const char* selectors[] = {"rsa2026", "ed2026"};
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    SCOPED_TRACE(sigs[i]);
    EXPECT_EQ(sigs[i].rfind("DKIM-Signature: v=1;", 0), 0u);
    EXPECT_EQ(Tag(sigs[i], "a"), algorithms[i]);
    EXPECT_EQ(Tag(sigs[i], "s"), selectors[i]);
    EXPECT_EQ(Tag(sigs[i], "d"), "example.org");
    EXPECT_EQ(Tag(sigs[i], "c"), "relaxed/relaxed");
    EXPECT_EQ(Tag(sigs[i], "l"), "<none>") << "the body is signed whole";
    // Present fields only, in their order, and From once more.
    EXPECT_EQ(Tag(sigs[i], "h"), "To:From:Subject:List-Unsubscribe:Content-Type:From");
  }
}

TEST_F(DkimTest, SignsConcurrently) {
  auto signer = Signer::Load({{"example.org", "s1", Key("ed.pem", "ED25519"), ""}});
  ASSERT_TRUE(signer.ok());
  const Signer& s = **signer;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, &good, t] {
      for (int i = 0; i < 50; ++i) {
        auto f = s.Sign("From:a@example.org\r\nSubject:" + std::to_string(t * 100 + i) + "\r\n\r\nx\r\n",
                        "example.org");
        if (f.ok() && f->rfind("DKIM-Signature: ", 0) == 0) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 200);
}

}  // namespace
