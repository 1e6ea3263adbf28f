// The configuration records and the process-wide configuration store.
//
// The configuration file is one JSON object:
//   {"http": {"port": "8080", "token": "", "address": "", "requireToken": false,
//             "headSeconds": 60, "bodySeconds": 60, "drainSeconds": 30,
//             "idempotency": {"seconds": 86400, "redis": "", "memoryBytes": 67108864}},
//    "metrics": {"port": "9464", "address": ""},
//    "mail": {"enable": true,
//             "sender": [{"protocol": "", "name": "", "user": "",
//                         "password": "", "server": "", "token": "", "port": 25}],
//             "ehloName": "", "standardHeaders": false, "authMechanism": "",
//             "reuse": {"sessions": 8, "idleSeconds": 30, "mailsPerSession": 100},
//             "oauth2": {"tokenUrl": "", "clientId": "", "clientSecret": "",
//                        "scope": "", "refreshToken": ""},
//             "mime": false, "maxHeaders": 32,
//             "rate": {"mails": 30, "seconds": 60, "maxWaitSeconds": 120,
//                      "maxAccounts": 100000, "redis": ""},
//             "retry": {"attempts": 4, "firstDelaySeconds": 1, "maxSeconds": 60},
//             "failover": false,
//             "dkim": {"domain": "", "selector": "", "privateKeyFile": "",
//                      "algorithm": ""}},
//    "queue": {"store": "sqlite:/var/lib/mailnotify/queue.db", "keyFile": "",
//              "lifetimeSeconds": 86400, "firstDelaySeconds": 60, "maxDelaySeconds": 3600,
//              "keepSeconds": 604800, "maxQueued": 100000, "leaseSeconds": 300,
//              "mode": "ask", "maxScheduleSeconds": 2592000}}
// ("dkim" may also be a list of such objects).
// Every key is optional; a missing or null section is an absent optional,
// a null element of "sender" an absent element. Keys match their fields
// exactly or, failing that, under Unicode simple case folding. The defaults
// below are what a missing key means.
//
// InitConfig loads the file once at start and stores the record; Config hands
// out the stored record. A stored record is never modified, so a holder of
// the shared pointer may read it on any thread without a lock, for as long as
// it keeps the pointer, even if a later load replaces the stored one.
#ifndef MAILNOTIFY_MODELS_CONFIG_H_
#define MAILNOTIFY_MODELS_CONFIG_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json/record.h"

namespace models {

// Requests with an Idempotency-Key header run at most once per key.
struct IdempotencyConfig {
  std::uint32_t Seconds = 86400;  // a key and its reply are kept this long
  // "" keeps the keys in this process's memory (one replica); a redis://,
  // rediss:// or unix:// URL keeps them in that Redis, shared by replicas.
  std::string Redis;
  // The in-memory store's budget for keys and replies; past it the oldest
  // finished keys go first.
  std::uint64_t MemoryBytes = std::uint64_t{64} << 20;
};

struct HttpConfig {
  std::string Port;
  std::string Token;          // the callers' bearer token, checked when RequireToken
  std::string Address;        // a literal IP address to listen on; "" for every address
  bool RequireToken = false;  // every request must carry "Authorization: Bearer TOKEN"
  // The slow-client guard: a request head must be complete this long after
  // the connection's accept (first request) or the head's first byte
  // (later ones), and a body may make no progress for this long. 0: no limit.
  std::uint32_t HeadSeconds = 60;
  std::uint32_t BodySeconds = 60;
  // On a stop signal, requests in progress may run this long to their reply.
  std::uint32_t DrainSeconds = 30;
  std::optional<IdempotencyConfig> Idempotency;  // absent: the header is ignored
};

// The metrics and health listener, opened only when the section is given.
struct MetricsConfig {
  std::string Port;     // as http.port
  std::string Address;  // "" for http.address
};

struct SenderConfig {
  std::string Protocol;
  std::string Name;
  std::string User;
  std::string Password;
  std::string Server;
  std::string Token;
  std::uint32_t Port = 25;  // the port for mails without ssl (STARTTLS)
};

// SMTP sessions kept open and shared between mails, per relay and account.
struct ReuseConfig {
  std::uint32_t Sessions = 8;          // open sessions per relay and account, at most
  std::uint32_t IdleSeconds = 30;      // an idle session ends with QUIT after this long
  std::uint32_t MailsPerSession = 100; // a session ends with QUIT after this many mails
};

// The default sender's OAuth2 client: where its access tokens come from.
// An empty RefreshToken means the client_credentials grant.
struct OAuth2Config {
  std::string TokenUrl;      // https://, or http:// to localhost only
  std::string ClientId;
  std::string ClientSecret;  // a secret: never logged
  std::string Scope;
  std::string RefreshToken;  // a secret: never logged
};

// How fast mails may start towards one relay account (server, port, user):
// at most Mails in any Seconds-long sliding window. A mail waits for its
// turn up to MaxWaitSeconds. At most MaxAccounts accounts are tracked at
// once, since a mail may name its own.
struct RateConfig {
  std::uint32_t Mails = 30;
  std::uint32_t Seconds = 60;
  std::uint32_t MaxWaitSeconds = 120;
  std::uint32_t MaxAccounts = 100000;
  // "": the limit is this process's; a redis://, rediss:// or unix:// URL:
  // one limit for every replica that names the same Redis.
  std::string Redis;
};

// Temporary refusals tried again: at most Attempts tries in all, the first
// retry after FirstDelaySeconds, doubling, none past MaxSeconds from the
// first try.
struct RetryConfig {
  std::uint32_t Attempts = 4;
  std::uint32_t FirstDelaySeconds = 1;
  std::uint32_t MaxSeconds = 60;
};

// A DKIM signing key: mails whose From domain is Domain, or under it, are
// signed with the key in PrivateKeyFile (PEM), published under Selector.
// Algorithm is "rsa-sha256" or "ed25519-sha256"; "": the key's own kind.
struct DkimConfig {
  std::string Domain;
  std::string Selector;
  std::string PrivateKeyFile;
  std::string Algorithm;
};

struct MailConfig {
  bool Enable = false;
  std::vector<std::optional<SenderConfig>> Sender;
  std::string EhloName;          // the name the client greets with; "" for "localhost"
  bool StandardHeaders = false;  // Date, Message-ID, MIME-Version, RFC 2047 encoded words
  std::string AuthMechanism;     // "plain" (also ""), "login", "auto" or "xoauth2"
  std::optional<ReuseConfig> Reuse;  // absent: a session per mail
  std::optional<OAuth2Config> OAuth2;  // absent: passwords only
  bool Mime = false;  // html, attachments, cc, bcc, replyTo, headers; MIME messages
  std::uint32_t MaxHeaders = 32;  // with Mime: caller header fields per mail
  std::optional<RateConfig> Rate;    // absent: no limit
  std::optional<RetryConfig> Retry;  // absent: every failure is final
  bool Failover = false;  // the later senders are fallback relays of the default account
  // DKIM keys, each signing the mails of its domain; empty: nothing signed.
  platform::json::OneOrMany<DkimConfig> Dkim;
};

// The queue's webhook: one signed event per outcome in Events (of
// "mail.sent", "mail.failed", "mail.in_doubt", "mail.cancelled",
// "mail.deferred"; empty: the four final ones), posted to Url and tried
// again after FirstDelaySeconds, then longer waits up to MaxDelaySeconds,
// for a day.
struct WebhookConfig {
  std::string Url;     // https://, or http:// to localhost only
  std::string Secret;  // "whsec_" and the Base64 key; a secret: never logged
  std::vector<std::string> Events;
  std::uint32_t FirstDelaySeconds = 5;
  std::uint32_t MaxDelaySeconds = 36000;
};

// Durable delivery: accepted mails are stored, answered 202 and delivered
// in the background, retried with backoff until their lifetime is over.
struct QueueConfig {
  std::string Store;    // "sqlite:/PATH", or a postgres:// or postgresql:// connection URI
  std::string KeyFile;  // the key that seals stored passwords; "": the store's path + ".key"
  std::uint32_t LifetimeSeconds = 86400;   // a mail is tried this long after it was due
  std::uint32_t FirstDelaySeconds = 60;    // the first retry's wait, doubling
  std::uint32_t MaxDelaySeconds = 3600;    // the longest wait between tries
  std::uint32_t KeepSeconds = 604800;      // finished records stay readable this long
  std::uint32_t MaxQueued = 100000;        // mails not yet finished; past it new ones get 503
  std::uint32_t LeaseSeconds = 300;        // a claimed mail is its worker's this long
  std::string Mode = "ask";                // "ask": requests with Prefer: respond-async; "always"
  std::uint32_t MaxScheduleSeconds = 2592000;  // how far ahead sendAt may be
  std::optional<WebhookConfig> Webhook;        // absent: no events
};

struct GlobalConfig {
  std::optional<HttpConfig> Http;
  std::optional<MailConfig> Mail;
  std::optional<MetricsConfig> Metrics;
  std::optional<QueueConfig> Queue;  // absent: every request is answered once its mails were tried
};

// The rules a decoded record must also meet, with the first one broken:
// "http.requireToken needs a non-empty http.token", "mail.reuse.sessions
// must be at least 1", "mail.authMechanism must be plain,
// login, auto or xoauth2",
// "mail.ehloName must be a host name or an address literal",
// "mail.sender[N].port must be between 1 and 65535",
// "mail.oauth2.tokenUrl must be an https:// URL", "mail.oauth2.clientId must
// not be empty", "mail.authMechanism xoauth2 needs mail.oauth2",
// "mail.rate.mails must be at least 1", "mail.retry.attempts must be at
// least 1", "mail.failover needs a second entry in mail.sender",
// "mail.dkim.domain: must be a domain name", "mail.dkim.selector: must be
// a DNS label or labels", "mail.dkim.algorithm: must be rsa-sha256 or ed25519-sha256",
// "mail.dkim.privateKeyFile: no file named". The key files are read later,
// when the mail channel is made.
// "queue.store must be sqlite:/PATH, postgres:// or postgresql://",
// "queue.lifetimeSeconds must be at least 1" (every time key alike),
// "queue.mode must be ask or always".
platform::Error Validate(const GlobalConfig& config);

// The mail status a webhook event names ("mail.in_doubt": "in-doubt"); none
// for an unknown event.
std::optional<std::string> WebhookStatus(std::string_view event);

// Loads the JSON file at `path` and, on success, stores the new record and
// logs "read config file: PATH successfully". On failure logs why (see the
// lines below), returns the error and leaves the store as it was:
//   empty path:         "use -c to specify configuration file", then as missing
//   missing:            "config file not found"; "stat PATH: no such file or directory"
//   unreadable/dir:     "read file PATH error ERR \n"; "open PATH: permission denied",
//                       "read PATH: is a directory"
//   not JSON/bad kind:  "parse config file: PATH fail: ERR"; the decode error
//   breaks a rule:      "parse config file: PATH fail: ERR"; Validate's error
// Unicode white space around the JSON text is ignored.
platform::Error InitConfig(const std::string& path);

// The stored record, or nullptr before the first successful load.
std::shared_ptr<const GlobalConfig> Config();

}  // namespace models

template <>
struct platform::json::Record<models::IdempotencyConfig> {
  static constexpr std::string_view kName = "IdempotencyConfig";
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("seconds", &models::IdempotencyConfig::Seconds),
      platform::json::Field("redis", &models::IdempotencyConfig::Redis),
      platform::json::Field("memoryBytes", &models::IdempotencyConfig::MemoryBytes));
};

template <>
struct platform::json::Record<models::HttpConfig> {
  static constexpr std::string_view kName = "HttpConfig";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("port", &models::HttpConfig::Port),
                      platform::json::Field("token", &models::HttpConfig::Token),
                      platform::json::Field("address", &models::HttpConfig::Address),
                      platform::json::Field("requireToken", &models::HttpConfig::RequireToken),
                      platform::json::Field("headSeconds", &models::HttpConfig::HeadSeconds),
                      platform::json::Field("bodySeconds", &models::HttpConfig::BodySeconds),
                      platform::json::Field("drainSeconds", &models::HttpConfig::DrainSeconds),
                      platform::json::Field("idempotency", &models::HttpConfig::Idempotency));
};

template <>
struct platform::json::Record<models::MetricsConfig> {
  static constexpr std::string_view kName = "MetricsConfig";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("port", &models::MetricsConfig::Port),
                      platform::json::Field("address", &models::MetricsConfig::Address));
};

template <>
struct platform::json::Record<models::ReuseConfig> {
  static constexpr std::string_view kName = "ReuseConfig";
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("sessions", &models::ReuseConfig::Sessions),
      platform::json::Field("idleSeconds", &models::ReuseConfig::IdleSeconds),
      platform::json::Field("mailsPerSession", &models::ReuseConfig::MailsPerSession));
};

template <>
struct platform::json::Record<models::OAuth2Config> {
  static constexpr std::string_view kName = "OAuth2Config";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("tokenUrl", &models::OAuth2Config::TokenUrl),
                      platform::json::Field("clientId", &models::OAuth2Config::ClientId),
                      platform::json::Field("clientSecret", &models::OAuth2Config::ClientSecret),
                      platform::json::Field("scope", &models::OAuth2Config::Scope),
                      platform::json::Field("refreshToken", &models::OAuth2Config::RefreshToken));
};

template <>
struct platform::json::Record<models::RateConfig> {
  static constexpr std::string_view kName = "RateConfig";
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("mails", &models::RateConfig::Mails),
      platform::json::Field("seconds", &models::RateConfig::Seconds),
      platform::json::Field("maxWaitSeconds", &models::RateConfig::MaxWaitSeconds),
      platform::json::Field("maxAccounts", &models::RateConfig::MaxAccounts),
      platform::json::Field("redis", &models::RateConfig::Redis));
};

template <>
struct platform::json::Record<models::RetryConfig> {
  static constexpr std::string_view kName = "RetryConfig";
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("attempts", &models::RetryConfig::Attempts),
      platform::json::Field("firstDelaySeconds", &models::RetryConfig::FirstDelaySeconds),
      platform::json::Field("maxSeconds", &models::RetryConfig::MaxSeconds));
};

template <>
struct platform::json::Record<models::SenderConfig> {
  static constexpr std::string_view kName = "SenderConfig";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("protocol", &models::SenderConfig::Protocol),
                      platform::json::Field("name", &models::SenderConfig::Name),
                      platform::json::Field("user", &models::SenderConfig::User),
                      platform::json::Field("password", &models::SenderConfig::Password),
                      platform::json::Field("server", &models::SenderConfig::Server),
                      platform::json::Field("token", &models::SenderConfig::Token),
                      platform::json::Field("port", &models::SenderConfig::Port));
};

template <>
struct platform::json::Record<models::DkimConfig> {
  static constexpr std::string_view kName = "DkimConfig";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("domain", &models::DkimConfig::Domain),
                      platform::json::Field("selector", &models::DkimConfig::Selector),
                      platform::json::Field("privateKeyFile", &models::DkimConfig::PrivateKeyFile),
                      platform::json::Field("algorithm", &models::DkimConfig::Algorithm));
};

template <>
struct platform::json::Record<models::MailConfig> {
  static constexpr std::string_view kName = "MailConfig";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("enable", &models::MailConfig::Enable),
                      platform::json::Field("sender", &models::MailConfig::Sender),
                      platform::json::Field("ehloName", &models::MailConfig::EhloName),
                      platform::json::Field("standardHeaders", &models::MailConfig::StandardHeaders),
                      platform::json::Field("authMechanism", &models::MailConfig::AuthMechanism),
                      platform::json::Field("reuse", &models::MailConfig::Reuse),
                      platform::json::Field("oauth2", &models::MailConfig::OAuth2),
                      platform::json::Field("mime", &models::MailConfig::Mime),
                      platform::json::Field("maxHeaders", &models::MailConfig::MaxHeaders),
                      platform::json::Field("rate", &models::MailConfig::Rate),
                      platform::json::Field("retry", &models::MailConfig::Retry),
                      platform::json::Field("failover", &models::MailConfig::Failover),
                      platform::json::Field("dkim", &models::MailConfig::Dkim));
};

template <>
struct platform::json::Record<models::WebhookConfig> {
  static constexpr std::string_view kName = "WebhookConfig";
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("url", &models::WebhookConfig::Url),
      platform::json::Field("secret", &models::WebhookConfig::Secret),
      platform::json::Field("events", &models::WebhookConfig::Events),
      platform::json::Field("firstDelaySeconds", &models::WebhookConfig::FirstDelaySeconds),
      platform::json::Field("maxDelaySeconds", &models::WebhookConfig::MaxDelaySeconds));
};

template <>
struct platform::json::Record<models::QueueConfig> {
  static constexpr std::string_view kName = "QueueConfig";
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("store", &models::QueueConfig::Store),
      platform::json::Field("keyFile", &models::QueueConfig::KeyFile),
      platform::json::Field("lifetimeSeconds", &models::QueueConfig::LifetimeSeconds),
      platform::json::Field("firstDelaySeconds", &models::QueueConfig::FirstDelaySeconds),
      platform::json::Field("maxDelaySeconds", &models::QueueConfig::MaxDelaySeconds),
      platform::json::Field("keepSeconds", &models::QueueConfig::KeepSeconds),
      platform::json::Field("maxQueued", &models::QueueConfig::MaxQueued),
      platform::json::Field("leaseSeconds", &models::QueueConfig::LeaseSeconds),
      platform::json::Field("mode", &models::QueueConfig::Mode),
      platform::json::Field("maxScheduleSeconds", &models::QueueConfig::MaxScheduleSeconds),
      platform::json::Field("webhook", &models::QueueConfig::Webhook));
};

template <>
struct platform::json::Record<models::GlobalConfig> {
  static constexpr std::string_view kName = "GlobalConfig";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("http", &models::GlobalConfig::Http),
                      platform::json::Field("mail", &models::GlobalConfig::Mail),
                      platform::json::Field("metrics", &models::GlobalConfig::Metrics),
                      platform::json::Field("queue", &models::GlobalConfig::Queue));
};

#endif  // MAILNOTIFY_MODELS_CONFIG_H_
