#include "models/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace {

// Each test gets a fresh directory and the log lines, without their stamps.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    platform::log::SetSinkForTesting([this](std::string_view line) { lines_.emplace_back(line.substr(20)); });
  }
  void TearDown() override {
    platform::log::SetSinkForTesting(nullptr);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Loads `content` from a file and returns the error text ("" on success).
  std::string Load(const std::string& content) {
    lines_.clear();
    return models::InitConfig(Write("c.json", content)).text();
  }

  std::string dir_;
  std::vector<std::string> lines_;
};

TEST_F(ConfigTest, Failures) {
  const std::string missing = dir_ + "/missing.json";
  const std::string file = Write("plain", "{}");
  struct Case {
    std::string path;
    std::string error;
    std::vector<std::string> lines;
  } cases[] = {
      {"", "stat : no such file or directory",
       {"use -c to specify configuration file\n", "config file not found\n"}},
      {missing, "stat " + missing + ": no such file or directory", {"config file not found\n"}},
      {dir_, "read " + dir_ + ": is a directory",
       {"read file " + dir_ + " error read " + dir_ + ": is a directory \n"}},
      // The status query fails without ENOENT, so the read reports it.
      {file + "/x", "open " + file + "/x: not a directory",
       {"read file " + file + "/x error open " + file + "/x: not a directory \n"}},
  };
  auto before = models::Config();
  for (const Case& c : cases) {
    lines_.clear();
    SCOPED_TRACE(c.path);
    EXPECT_EQ(models::InitConfig(c.path).text(), c.error);
    EXPECT_EQ(lines_, c.lines);
  }
  EXPECT_EQ(models::Config(), before) << "a failed load must leave the store alone";
}

TEST_F(ConfigTest, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  std::string path = Write("locked.json", "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_EQ(models::InitConfig(path).text(), "open " + path + ": permission denied");
  EXPECT_EQ(lines_, std::vector<std::string>{"read file " + path + " error open " + path + ": permission denied \n"});
}

TEST_F(ConfigTest, DecodeFailureLine) {
  std::string path = Write("bad.json", "{\"http\": 8080}");
  std::string error = models::InitConfig(path).text();
  EXPECT_EQ(error, "json: cannot unmarshal number into field GlobalConfig.http of type HttpConfig");
  EXPECT_EQ(lines_, std::vector<std::string>{"parse config file: " + path + " fail: " + error + "\n"});
}

TEST_F(ConfigTest, LoadsAndStores) {
  std::string path = Write("good.json", R"({
    "http": {"port": "8080", "token": "t"},
    "mail": {"enable": true, "sender": [
      {"protocol": "smtp", "name": "N", "user": "u@x", "password": "pw", "server": "s", "token": "id"},
      null, {}]}})");
  ASSERT_TRUE(models::InitConfig(path).ok());
  EXPECT_EQ(lines_, std::vector<std::string>{"read config file: " + path + " successfully\n"});

  auto config = models::Config();
  ASSERT_NE(config, nullptr);
  ASSERT_TRUE(config->Http);
  EXPECT_EQ(config->Http->Port, "8080");
  EXPECT_EQ(config->Http->Token, "t");
  ASSERT_TRUE(config->Mail);
  EXPECT_TRUE(config->Mail->Enable);
  ASSERT_EQ(config->Mail->Sender.size(), 3u);
  ASSERT_TRUE(config->Mail->Sender[0]);
  const models::SenderConfig& s = *config->Mail->Sender[0];
  EXPECT_EQ(s.Protocol + "|" + s.Name + "|" + s.User + "|" + s.Password + "|" + s.Server + "|" + s.Token,
            "smtp|N|u@x|pw|s|id");
  EXPECT_FALSE(config->Mail->Sender[1]);
  EXPECT_TRUE(config->Mail->Sender[2]);

  // A holder keeps its record when a later load replaces the stored one, and
  // a failed load leaves the store alone.
  ASSERT_TRUE(models::InitConfig(Write("other.json", R"({"http": {"port": "9"}})")).ok());
  auto replaced = models::Config();
  EXPECT_EQ(config->Http->Port, "8080");
  EXPECT_EQ(replaced->Http->Port, "9");
  EXPECT_FALSE(replaced->Mail);
  EXPECT_TRUE(models::InitConfig(Write("broken.json", "{")).failed());
  EXPECT_EQ(models::Config(), replaced);
}

TEST_F(ConfigTest, WhiteSpaceAroundTheText) {
  const std::string eoi = "unexpected end of JSON input";
  struct Case {
    std::string content;
    bool ok;
    std::string error_start = "";  // what a failure's text begins with
  } cases[] = {
      {"", false, eoi},
      {" \t\r\n\v\f", false, eoi},
      {"\u00a0\u3000\u2028\u0085", false, eoi},
      {"\f\v{}\v\f", true},
      {"\u00a0{}\u00a0", true},
      {"\u1680\u2000\u2005\u200a\u2029\u202f\u205f\u3000{}\u3000\u0085", true},
      {"{\"http\":\u00a0{}}", false, "invalid character"},  // inside the object it is no white space
      {"{\"http\":\v{}}", false, "invalid character"},
      {"\xef\xbb\xbf{}", false, "invalid character"},    // a byte-order mark is not white space
      {"\u200b{}", false, "invalid character"},          // nor is a zero-width space
      {"\xff {}", false, "invalid character"},           // an invalid byte stops the trimming
      {"{} \xa0", false, "invalid character"},           // a lone continuation byte, not U+00A0
      {"{}\xe3\x80", false, "invalid character"},        // U+3000 cut short
      {"{} {}", false, "invalid character"},
      {"{}x", false, "invalid character"},
      {"null", true},
      {" null\n", true},
  };
  for (const Case& c : cases) {
    std::string error = Load(c.content);
    SCOPED_TRACE(testing::PrintToString(c.content));
    EXPECT_EQ(error.empty(), c.ok) << error;
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
  }
}

TEST_F(ConfigTest, Decoding) {
  struct Case {
    std::string content;
    std::string error;  // "" for a successful load
    std::string port = "";  // the loaded http port, or "-" when http is absent
    std::string mail = "";  // "-" when mail is absent, else enable and sender count
  } cases[] = {
      {"{}", "", "-", "-"},
      {R"({"http": null, "mail": null})", "", "-", "-"},
      {R"({"HTTP": {"Port": "1"}, "Mail": {"ENABLE": true, "Sender": []}})", "", "1", "true 0"},
      // U+212A KELVIN SIGN folds to k, U+017F LONG S to s.
      {"{\"http\": {\"to\u212Aen\": \"t\", \"port\": \"2\"}, \"mail\": {\"\u017Fender\": [{}]}}", "", "2",
       "false 1"},
      {R"({"http": {"port": "3", "extra": [1, {"a": null}]}, "other": 7})", "", "3", "-"},
      {R"({"mail": {"enable": null, "sender": null}})", "", "-", "false 0"},
      {R"({"http": {"port": null}})", "", "", "-"},
      {R"({"http": {"port": "\u0038\ud83d\ude00"}})", "", "8\U0001F600", "-"},
      {R"({"http": {"port": 8080}})", "json: cannot unmarshal number into field HttpConfig.port of type string"},
      {R"({"mail": {"enable": "true"}})", "json: cannot unmarshal string into field MailConfig.enable of type bool"},
      {R"({"mail": {"sender": {}}})",
       "json: cannot unmarshal object into field MailConfig.sender of type []SenderConfig"},
      // Decoding runs on; the first mismatch is the one reported.
      {R"({"http": {"port": 1}, "mail": {"enable": 2}})",
       "json: cannot unmarshal number into field HttpConfig.port of type string"},
      {"[]", "json: cannot unmarshal array into value of type GlobalConfig"},
      {"\"x\"", "json: cannot unmarshal string into value of type GlobalConfig"},
  };
  for (const Case& c : cases) {
    std::string error = Load(c.content);
    SCOPED_TRACE(c.content);
    EXPECT_EQ(error, c.error);
    if (!error.empty()) continue;
    auto config = models::Config();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->Http ? config->Http->Port : "-", c.port);
    EXPECT_EQ(config->Mail ? (config->Mail->Enable ? "true " : "false ") + std::to_string(config->Mail->Sender.size())
                           : "-",
              c.mail);
  }
}

}  // namespace

namespace {

// The settings of the deployment features: their defaults, a full file, and
// each rule that stops a load.
TEST_F(ConfigTest, OperationSettings) {
  ASSERT_EQ(Load(R"({"http": {}, "mail": {"reuse": {}}})"), "");
  auto config = models::Config();
  EXPECT_EQ(config->Http->Address, "");
  EXPECT_FALSE(config->Http->RequireToken);
  EXPECT_EQ(config->Http->HeadSeconds, 60u);
  EXPECT_EQ(config->Http->BodySeconds, 60u);
  EXPECT_EQ(config->Http->DrainSeconds, 30u);
  EXPECT_FALSE(config->Metrics);
  EXPECT_EQ(config->Mail->EhloName, "");
  EXPECT_FALSE(config->Mail->StandardHeaders);
  EXPECT_EQ(config->Mail->AuthMechanism, "");
  ASSERT_TRUE(config->Mail->Reuse);
  EXPECT_EQ(config->Mail->Reuse->Sessions, 8u);
  EXPECT_EQ(config->Mail->Reuse->IdleSeconds, 30u);
  EXPECT_EQ(config->Mail->Reuse->MailsPerSession, 100u);

  ASSERT_EQ(Load(R"({"http": {"address": "127.0.0.1", "requireToken": true, "token": "s3cret",
                              "headSeconds": 5, "bodySeconds": 0, "drainSeconds": 2},
                     "metrics": {"port": "9464", "address": "::1"},
                     "mail": {"ehloName": "mx.example.org", "standardHeaders": true,
                              "authMechanism": "auto",
                              "reuse": {"sessions": 64, "idleSeconds": 5, "mailsPerSession": 1}}})"),
            "");
  config = models::Config();
  EXPECT_EQ(config->Http->Address, "127.0.0.1");
  EXPECT_TRUE(config->Http->RequireToken);
  EXPECT_EQ(config->Http->HeadSeconds, 5u);
  EXPECT_EQ(config->Http->BodySeconds, 0u);
  EXPECT_EQ(config->Http->DrainSeconds, 2u);
  ASSERT_TRUE(config->Metrics);
  EXPECT_EQ(config->Metrics->Port, "9464");
  EXPECT_EQ(config->Metrics->Address, "::1");
  EXPECT_EQ(config->Mail->EhloName, "mx.example.org");
  EXPECT_TRUE(config->Mail->StandardHeaders);
  EXPECT_EQ(config->Mail->AuthMechanism, "auto");
  EXPECT_EQ(config->Mail->Reuse->Sessions, 64u);
  EXPECT_EQ(config->Mail->Reuse->IdleSeconds, 5u);
  EXPECT_EQ(config->Mail->Reuse->MailsPerSession, 1u);

  struct Case {
    std::string content, error;
  } cases[] = {
      {R"({"http": {"requireToken": true}})", "http.requireToken needs a non-empty http.token"},
      {R"({"http": {"requireToken": true, "token": ""}})", "http.requireToken needs a non-empty http.token"},
      {R"({"http": {"drainSeconds": -1}})",
       "json: cannot unmarshal number -1 into field HttpConfig.drainSeconds of type uint32"},
      {R"({"mail": {"reuse": {"sessions": 0}}})", "mail.reuse.sessions must be at least 1"},
      {R"({"mail": {"reuse": {"idleSeconds": 0}}})", "mail.reuse.idleSeconds must be at least 1"},
      {R"({"mail": {"reuse": {"mailsPerSession": 0}}})", "mail.reuse.mailsPerSession must be at least 1"},
      {R"({"mail": {"reuse": {"sessions": 2.5}}})",
       "json: cannot unmarshal number 2.5 into field ReuseConfig.sessions of type uint32"},
      {R"({"mail": {"reuse": {"sessions": 99999999999}}})",
       "json: cannot unmarshal number 99999999999 into field ReuseConfig.sessions of type uint32"},
      {R"({"mail": {"authMechanism": "PLAIN"}})", "mail.authMechanism must be plain, login, auto or xoauth2"},
      {R"({"mail": {"authMechanism": "cram-md5"}})", "mail.authMechanism must be plain, login, auto or xoauth2"},
      {R"({"mail": {"ehloName": "a b"}})", "mail.ehloName must be a host name or an address literal"},
      {R"({"mail": {"ehloName": "mx\r\nRSET"}})", "mail.ehloName must be a host name or an address literal"},
      {R"({"mail": {"ehloName": "[192.0.2.1"}})", "mail.ehloName must be a host name or an address literal"},
      {R"({"mail": {"ehloName": "[192.0.2.1]"}})", ""},
      {R"({"mail": {"ehloName": "[IPv6:2001:db8::1]"}})", ""},
      {R"({"mail": {"sender": [{"port": 587}, {"port": 0}]}})", "mail.sender[1].port must be between 1 and 65535"},
      {R"({"mail": {"sender": [{"port": 65536}]}})", "mail.sender[0].port must be between 1 and 65535"},
      {R"({"mail": {"sender": [null, {"port": 65535}]}})", ""},
      {R"({"mail": {"authMechanism": "xoauth2"}})", "mail.authMechanism xoauth2 needs mail.oauth2"},
      {R"({"mail": {"authMechanism": "xoauth2", "oauth2": {"tokenUrl": "https://login.test/t", "clientId": "a"}}})", ""},
      {R"({"mail": {"oauth2": {"tokenUrl": "http://login.test/t", "clientId": "a"}}})",
       "mail.oauth2.tokenUrl must be an https:// URL (http:// only to localhost)"},
      {R"({"mail": {"oauth2": {"tokenUrl": "http://127.0.0.1:8080/t", "clientId": "a"}}})", ""},
      {R"({"mail": {"oauth2": {"tokenUrl": "", "clientId": "a"}}})", "mail.oauth2.tokenUrl must be an https:// URL"},
      {R"({"mail": {"oauth2": {"tokenUrl": "https://login.test/t", "clientSecret": "s"}}})",
       "mail.oauth2.clientId must not be empty"},
      {R"({"mail": {"oauth2": null}})", ""},
      {R"({"metrics": {"port": 9464}})",
       "json: cannot unmarshal number into field MetricsConfig.port of type string"},
      {R"({"http": {"idempotency": {"seconds": 0}}})", "http.idempotency.seconds must be at least 1"},
      {R"({"http": {"idempotency": {"memoryBytes": 0}}})",
       "http.idempotency.memoryBytes must be at least 1"},
      {R"({"http": {"idempotency": {"redis": "redis://127.0.0.1:6379/0", "memoryBytes": 18446744073709551615}}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(Load(c.content), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(lines_.back(), "parse config file: " + dir_ + "/c.json fail: " + c.error + "\n");
    }
  }
}

// The relay-limit settings: their defaults, and each rule that stops a load.
TEST_F(ConfigTest, RelayLimitSettings) {
  ASSERT_EQ(Load(R"({"mail": {"rate": {}, "retry": {}}})"), "");
  auto config = models::Config();
  ASSERT_TRUE(config->Mail->Rate && config->Mail->Retry);
  EXPECT_EQ(config->Mail->Rate->Mails, 30u);
  EXPECT_EQ(config->Mail->Rate->Seconds, 60u);
  EXPECT_EQ(config->Mail->Rate->MaxWaitSeconds, 120u);
  EXPECT_EQ(config->Mail->Rate->MaxAccounts, 100000u);
  EXPECT_EQ(config->Mail->Retry->Attempts, 4u);
  EXPECT_EQ(config->Mail->Retry->FirstDelaySeconds, 1u);
  EXPECT_EQ(config->Mail->Retry->MaxSeconds, 60u);
  EXPECT_FALSE(config->Mail->Failover);
  ASSERT_EQ(Load(R"({"mail": {}})"), "");
  EXPECT_FALSE(models::Config()->Mail->Rate || models::Config()->Mail->Retry);

  const std::string two = R"("sender": [{"server": "a.test"}, {"server": "b.test"}])";
  struct Case {
    std::string content, error;
  } cases[] = {
      {R"({"mail": {"rate": {"mails": 0}}})", "mail.rate.mails must be at least 1"},
      {R"({"mail": {"rate": {"seconds": 0}}})", "mail.rate.seconds must be at least 1"},
      {R"({"mail": {"rate": {"maxWaitSeconds": 0}}})", ""},
      {R"({"mail": {"rate": {"maxAccounts": 0}}})", "mail.rate.maxAccounts must be at least 1"},
      {R"({"mail": {"retry": {"attempts": 0}}})", "mail.retry.attempts must be at least 1"},
      {R"({"mail": {"retry": {"attempts": 33}}})", "mail.retry.attempts must be at most 32"},
      {R"({"mail": {"retry": {"firstDelaySeconds": 0}}})",
       "mail.retry.firstDelaySeconds must be at least 1"},
      {R"({"mail": {"retry": {"firstDelaySeconds": 5, "maxSeconds": 4}}})",
       "mail.retry.maxSeconds must be at least mail.retry.firstDelaySeconds"},
      {R"({"mail": {"failover": true, "sender": [{"server": "a.test"}]}})",
       "mail.failover needs a second entry in mail.sender"},
      {R"({"mail": {"failover": true, "sender": [{"server": "a.test"}, null]}})",
       "mail.failover needs a server in every entry of mail.sender"},
      {R"({"mail": {"failover": true, "sender": [{"server": "a.test"}, {"user": "b"}]}})",
       "mail.failover needs a server in every entry of mail.sender"},
      {R"({"mail": {"failover": true, )" + two + "}}", ""},
      {R"({"mail": {"failover": false, "sender": [{"server": "a.test"}, null]}})", ""},
      {R"({"mail": {"failover": "yes"}})",
       "json: cannot unmarshal string into field MailConfig.failover of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(Load(c.content), c.error);
  }
}

TEST_F(ConfigTest, DkimEntries) {
  // One object or a list of them; the key files are not read here.
  ASSERT_EQ(Load(R"({"mail": {"dkim": {"domain": "example.org", "selector": "s1",
                                       "privateKeyFile": "/k.pem"}}})"), "");
  auto config = models::Config();
  ASSERT_EQ(config->Mail->Dkim.items.size(), 1u);
  EXPECT_EQ(config->Mail->Dkim.items[0].Domain, "example.org");
  EXPECT_EQ(config->Mail->Dkim.items[0].Selector, "s1");
  EXPECT_EQ(config->Mail->Dkim.items[0].PrivateKeyFile, "/k.pem");
  EXPECT_EQ(config->Mail->Dkim.items[0].Algorithm, "");
  ASSERT_EQ(Load(R"({"mail": {"dkim": [
      {"domain": "example.org", "selector": "s1", "privateKeyFile": "/a", "algorithm": "rsa-sha256"},
      {"domain": "example.org", "selector": "s2", "privateKeyFile": "/b", "algorithm": "ed25519-sha256"}]}})"),
            "");
  config = models::Config();
  ASSERT_EQ(config->Mail->Dkim.items.size(), 2u);
  EXPECT_EQ(config->Mail->Dkim.items[1].Selector, "s2");
  EXPECT_EQ(config->Mail->Dkim.items[1].Algorithm, "ed25519-sha256");
  for (const char* none : {R"({"mail": {}})", R"({"mail": {"dkim": null}})", R"({"mail": {"dkim": []}})"}) {
    ASSERT_EQ(Load(none), "") << none;
    EXPECT_TRUE(models::Config()->Mail->Dkim.items.empty()) << none;
  }

  auto with = [](const std::string& fields) {
    return R"({"mail": {"dkim": [{"domain": "example.org", "selector": "s1", "privateKeyFile": "/k"},
                                  {"domain": "example.org", "selector": "s2", "privateKeyFile": "/k", )" +
           fields + "}]}}";
  };
  struct Case {
    std::string content, error;
  } cases[] = {
      {with(R"("domain": "sub.example.org")"), ""},
      {with(R"("selector": "2026-01.mail")"), ""},
      {with(R"("domain": "")"), "mail.dkim.domain: must be a domain name"},
      {with(R"("domain": "example.org.")"), "mail.dkim.domain: must be a domain name"},
      {with(R"("domain": "a_b.org")"), "mail.dkim.domain: must be a domain name"},
      {with(R"("domain": "example-.org")"), "mail.dkim.domain: must be a domain name"},
      {with(R"("domain": ")" + std::string(64, 'a') + R"(.org")"), "mail.dkim.domain: must be a domain name"},
      {with(R"("selector": "")"), "mail.dkim.selector: must be a DNS label or labels"},
      {with(R"("selector": "s1; h=From")"), "mail.dkim.selector: must be a DNS label or labels"},
      {with(R"("selector": "s1\r\nX")"), "mail.dkim.selector: must be a DNS label or labels"},
      {with(R"("algorithm": "RSA-SHA256")"), "mail.dkim.algorithm: must be rsa-sha256 or ed25519-sha256"},
      {with(R"("privateKeyFile": "")"), "mail.dkim.privateKeyFile: no file named"},
      {R"({"mail": {"dkim": "example.org"}})",
       "json: cannot unmarshal string into field MailConfig.dkim of type []DkimConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(Load(c.content), c.error);
  }
}

TEST_F(ConfigTest, QueueSettings) {
  ASSERT_EQ(Load(R"({"queue": {"store": "sqlite:/var/lib/q.db"}})"), "");
  auto config = models::Config();
  ASSERT_TRUE(config->Queue);
  const models::QueueConfig& q = *config->Queue;
  EXPECT_EQ(q.LifetimeSeconds, 86400u);
  EXPECT_EQ(q.FirstDelaySeconds, 60u);
  EXPECT_EQ(q.MaxDelaySeconds, 3600u);
  EXPECT_EQ(q.KeepSeconds, 604800u);
  EXPECT_EQ(q.MaxScheduleSeconds, 2592000u);
  EXPECT_EQ(q.Mode, "ask");
  ASSERT_EQ(Load(R"({"mail": {}})"), "");
  EXPECT_FALSE(models::Config()->Queue);

  struct Case {
    std::string queue, error;
  } cases[] = {
      {R"("store": "")", "queue.store must be sqlite:/PATH, postgres:// or postgresql://"},
      {R"("store": "sqlite:")", "queue.store must be sqlite:/PATH, postgres:// or postgresql://"},
      {R"("store": "mysql://db")", "queue.store must be sqlite:/PATH, postgres:// or postgresql://"},
      {R"("store": "postgres://db/q")", ""},
      {R"("store": "postgresql://db/q")", ""},
      {R"("store": "sqlite:/q", "lifetimeSeconds": 1, "firstDelaySeconds": 1, "maxDelaySeconds": 1,
          "keepSeconds": 1, "leaseSeconds": 1, "maxScheduleSeconds": 1, "maxQueued": 1)", ""},
      {R"("store": "sqlite:/q", "lifetimeSeconds": 0)", "queue.lifetimeSeconds must be at least 1"},
      {R"("store": "sqlite:/q", "leaseSeconds": 0)", "queue.leaseSeconds must be at least 1"},
      {R"("store": "sqlite:/q", "maxQueued": 0)", "queue.maxQueued must be at least 1"},
      {R"("store": "sqlite:/q", "firstDelaySeconds": 10, "maxDelaySeconds": 5)",
       "queue.maxDelaySeconds must be at least queue.firstDelaySeconds"},
      {R"("store": "sqlite:/q", "mode": "always")", ""},
      {R"("store": "sqlite:/q", "mode": "never")", "queue.mode must be ask or always"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    EXPECT_EQ(Load(R"({"queue": {)" + c.queue + "}}"), c.error);
  }
}

TEST_F(ConfigTest, QueueWebhookSettings) {
  const std::string secret = "whsec_MDEyMzQ1Njc4OWFiY2RlZg==";
  ASSERT_EQ(Load(R"({"queue": {"store": "sqlite:/q", "webhook": {"url": "https://hooks.example.org/mail",
                 "secret": ")" + secret + R"("}}})"),
            "");
  const models::WebhookConfig& hook = *models::Config()->Queue->Webhook;
  EXPECT_EQ(hook.FirstDelaySeconds, 5u);
  EXPECT_EQ(hook.MaxDelaySeconds, 36000u);
  EXPECT_TRUE(hook.Events.empty());

  struct Case {
    std::string webhook, error;
  } cases[] = {
      {R"("url": "http://127.0.0.1:9090/h", "events": ["mail.deferred", "mail.in_doubt"])", ""},
      {R"("url": "http://hooks.example.org/h")",
       "queue.webhook.url must be an https:// URL (http:// only to localhost)"},
      {R"("url": "")", "queue.webhook.url must be an https:// URL"},
      {R"("url": "https://h/", "events": ["mail.bounced"])",
       "queue.webhook.events: unknown event mail.bounced (mail.sent, mail.failed, mail.in_doubt, "
       "mail.cancelled, mail.deferred)"},
      {R"("url": "https://h/", "events": ["mail.in-doubt"])",
       "queue.webhook.events: unknown event mail.in-doubt (mail.sent, mail.failed, mail.in_doubt, "
       "mail.cancelled, mail.deferred)"},
      {R"("url": "https://h/", "firstDelaySeconds": 0)", "queue.webhook.firstDelaySeconds must be at least 1"},
      {R"("url": "https://h/", "firstDelaySeconds": 9, "maxDelaySeconds": 3)",
       "queue.webhook.maxDelaySeconds must be at least queue.webhook.firstDelaySeconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.webhook);
    EXPECT_EQ(Load(R"({"queue": {"store": "sqlite:/q", "webhook": {"secret": ")" + secret + "\", " +
                   c.webhook + "}}}"),
              c.error);
  }
  // A bad secret is refused without being quoted.
  for (const char* bad : {"MDEyMzQ1Njc4OWFiY2RlZg==", "whsec_MDEy!zQ1", "whsec_MDEyMzQ1Njc4OWFiY2Rl"}) {
    SCOPED_TRACE(bad);
    const std::string error = Load(std::string(R"({"queue": {"store": "sqlite:/q", "webhook": {"url":)") +
                                   R"( "https://h/", "secret": ")" + bad + R"("}}})");
    EXPECT_TRUE(error.starts_with("queue.webhook.secret must")) << error;
    EXPECT_EQ(error.find("MDEy"), std::string::npos) << error;
  }
}

}  // namespace
