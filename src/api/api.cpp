#include "api/api.h"

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/bearer_token.h"
#include "api/lifecycle.h"
#include "api/metrics/listener.h"
#include "api/metrics/metrics.h"
#include "api/redis_options.h"
#include "api/stop_signals.h"
#include "api/v1/mail/channel.h"
#include "api/v1/mail/handler.h"
#include "api/v1/mail/idempotency/memory_idempotency_store.h"
#include "api/v1/mail/idempotency/redis_idempotency_store.h"
#include "api/v1/mail/limits/redis_send_rate.h"
#include "api/v1/mail/queue/postgres_store.h"
#include "api/v1/mail/queue/sqlite_store.h"
#include "api/v1/mail/queue/webhook_sender.h"
#include "api/v1/mail/queue/worker.h"
#include "api/v1/mail/queue_sender.h"
#include "api/v1/mail/queueing.h"
#include "api/v1/mail/requests.h"
#include "models/config.h"
#include "models/mail.h"
#include "platform/dkim/signer.h"
#include "platform/http/listen_address.h"
#include "platform/http/server.h"
#include "platform/https/url.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/memory/trimmer.h"
#include "platform/systemd/notify.h"
#include "platform/webhooks/signature.h"

namespace api {
namespace {

platform::http::ServerOptions ServingOptions(const models::HttpConfig& http, Metrics* metrics) {
  platform::http::ServerOptions options;
  options.head_time = std::chrono::seconds(http.HeadSeconds);
  options.body_time = std::chrono::seconds(http.BodySeconds);
  options.observer = metrics;
  return options;
}

// The mail route's handler, behind the callers' token when one is required.
// A refused caller gets the route's own reply shape, so that a client reads
// the refusal as it reads any other failure.
platform::http::Handler MailRoute(const models::HttpConfig& http, platform::http::Handler send) {
  if (!http.RequireToken) return send;
  models::MailResultObj refusal;
  refusal.ResultCode = "1";
  refusal.ResultMessage = "unauthorized";
  return RequireBearerToken(http.Token, platform::json::Encode(refusal), std::move(send));
}

// A supervisor that cannot be told is no reason to stop serving; the line
// says why systemd may then time the start out.
void Notify(platform::Error (*notify)()) {
  if (platform::Error error = notify(); error.failed()) {
    platform::log::Println("systemd notify fail:", error.text());
  }
}

// Opens the metrics listener on metrics.address (else http.address) and
// its port, and hooks it into `life`: it serves once the main listener
// does, answers /healthz with 503 from the start of a drain, and stops when
// serving is over. Logs "metrics listening ADDRESS ..." and, on failure,
// "metrics server fail: REASON".
platform::Error OpenMetrics(const models::GlobalConfig& config, MetricsListener& listener,
                            Lifecycle& life) {
  const models::MetricsConfig& section = *config.Metrics;
  const std::string& host = section.Address.empty() ? config.Http->Address : section.Address;
  std::string address = platform::http::JoinHostPort(host, section.Port);
  platform::log::Printf("metrics listening {} ...\n", address);
  if (platform::Error error = listener.Listen(address); error.failed()) {
    platform::log::Println("metrics server fail:", error.text());
    return error;
  }
  life.listening.push_back([&listener] { listener.Start(); });
  life.draining.push_back([&listener] { listener.SetDraining(); });
  life.stopped.push_back([&listener] { listener.Stop(); });
  return platform::Error();
}

// The store of the Idempotency-Key header's keys: in memory, or in the
// Redis that http.idempotency.redis names (logged as "idempotency keys in
// redis://HOST:PORT/DB"); null without the section.
platform::Result<std::shared_ptr<mail::IdempotencyStore>> OpenIdempotencyStore(
    const models::HttpConfig& http, Metrics* metrics) {
  if (!http.Idempotency) return std::shared_ptr<mail::IdempotencyStore>();
  if (metrics) metrics->WatchIdempotency();
  const models::IdempotencyConfig& section = *http.Idempotency;
  const std::chrono::seconds keep(section.Seconds);
  if (section.Redis.empty()) {
    return mail::NewMemoryIdempotencyStore(keep, section.MemoryBytes);
  }
  platform::Result<platform::redis::Options> options = RedisOptions(
      "http.idempotency.redis", section.Redis,
      metrics ? metrics->RedisObserver(Metrics::RedisUse::kIdempotency) : nullptr);
  if (!options.ok()) return options.error();
  platform::log::Printf("idempotency keys in {}\n", options->url.Display());
  return mail::NewRedisIdempotencyStore(platform::redis::NewClient(std::move(options).value()),
                                       keep);
}

// The send rate shared by the replicas, when mail.rate.redis names a
// Redis (logged as "send rate in redis://HOST:PORT/DB"); null otherwise,
// and the channel keeps its own. `client` gets the rate's Redis client.
platform::Result<std::shared_ptr<mail::SendRate>> OpenSharedRate(
    const models::GlobalConfig* config, Metrics* metrics,
    std::shared_ptr<platform::redis::Client>& client) {
  if (!config || !config->Mail || !config->Mail->Rate || config->Mail->Rate->Redis.empty()) {
    return std::shared_ptr<mail::SendRate>();
  }
  const models::RateConfig& rate = *config->Mail->Rate;
  platform::Result<platform::redis::Options> options = RedisOptions(
      "mail.rate.redis", rate.Redis, metrics ? metrics->RedisObserver(Metrics::RedisUse::kRate) : nullptr);
  if (!options.ok()) return options.error();
  platform::log::Printf("send rate in {}\n", options->url.Display());
  client = platform::redis::NewClient(std::move(options).value());
  mail::RedisSendRate::Options limits;
  limits.mails = rate.Mails;
  limits.window = std::chrono::seconds(rate.Seconds);
  limits.max_wait = std::chrono::seconds(rate.MaxWaitSeconds);
  limits.max_accounts = rate.MaxAccounts;
  return std::shared_ptr<mail::SendRate>(std::make_shared<mail::RedisSendRate>(client, limits));
}

// The DKIM keys of mail.dkim, read once; null without any. A key that
// cannot be used fails the start with "mail.dkim.privateKeyFile: TEXT".
platform::Result<std::shared_ptr<const platform::dkim::Signer>> LoadDkimKeys(
    const models::GlobalConfig* config) {
  if (!config || !config->Mail || config->Mail->Dkim.items.empty()) {
    return std::shared_ptr<const platform::dkim::Signer>();
  }
  std::vector<platform::dkim::KeyFile> files;
  for (const models::DkimConfig& key : config->Mail->Dkim.items) {
    files.push_back({key.Domain, key.Selector, key.PrivateKeyFile, key.Algorithm});
  }
  platform::Result<std::unique_ptr<platform::dkim::Signer>> signer = platform::dkim::Signer::Load(files);
  if (!signer.ok()) return signer.error().Wrap("mail.dkim.privateKeyFile: ");
  return std::shared_ptr<const platform::dkim::Signer>(std::move(signer).value());
}

// The durable queue of the queue section: its store, the worker that
// delivers from it, and what the mail route needs to fill it.
struct Queue {
  std::shared_ptr<mail::queue::Store> store;
  std::function<void()> close_store;
  std::unique_ptr<mail::ChannelSender> sender;
  std::unique_ptr<mail::queue::Worker> worker;
  mail::queue::Outbox* outbox = nullptr;  // the SQLite store's, for the webhook
  std::unique_ptr<mail::queue::WebhookSender> webhook;  // null without queue.webhook
  std::shared_ptr<mail::queue::Intake> intake;
};

// The statuses the webhook reports: those its events name, or every final
// one; none without a webhook.
std::set<std::string> WebhookStatuses(const models::QueueConfig& section) {
  if (!section.Webhook) return {};
  if (section.Webhook->Events.empty()) {
    return {mail::queue::kSent, mail::queue::kFailed, mail::queue::kInDoubt, mail::queue::kCancelled};
  }
  std::set<std::string> statuses;
  for (const std::string& event : section.Webhook->Events) {
    if (std::optional<std::string> status = models::WebhookStatus(event)) statuses.insert(*status);
  }
  return statuses;
}

// The webhook's sender (logged as "queue webhook to HOST", never with its
// secret); null without queue.webhook.
platform::Result<std::unique_ptr<mail::queue::WebhookSender>> OpenWebhook(const models::QueueConfig& section,
                                                                          mail::queue::Outbox& outbox,
                                                                          Metrics* metrics) {
  if (!section.Webhook) return std::unique_ptr<mail::queue::WebhookSender>();
  const models::WebhookConfig& hook = *section.Webhook;
  mail::queue::WebhookSender::Options options;
  platform::Result<platform::https::Url> url = platform::https::ParseUrl(hook.Url);
  if (!url.ok()) return platform::Error("queue.webhook.url " + url.error().text());
  platform::Result<std::string> key = platform::webhooks::WebhookKey(hook.Secret);
  if (!key.ok()) return platform::Error("queue.webhook.secret " + key.error().text());
  options.url = std::move(*url);
  options.key = std::move(*key);
  options.rules.first = std::chrono::seconds(hook.FirstDelaySeconds);
  options.rules.most = std::chrono::seconds(hook.MaxDelaySeconds);
  platform::log::Printf("queue webhook to {}\n", options.url.host);
  return std::make_unique<mail::queue::WebhookSender>(outbox, std::move(options),
                                                      metrics ? metrics->WebhookObserver() : nullptr);
}

// Opens queue.store (logged as "queue in sqlite:PATH" or "queue in
// postgres USER@HOST/DB", never with a password) with its key file; null
// without the section.
platform::Result<std::unique_ptr<Queue>> OpenQueue(const models::GlobalConfig& config,
                                                   std::shared_ptr<const mail::Channel> channel,
                                                   Metrics* metrics) {
  if (!config.Queue) return std::unique_ptr<Queue>();
  const models::QueueConfig& section = *config.Queue;
  const bool sqlite = section.Store.starts_with("sqlite:");
  const std::string path = sqlite ? section.Store.substr(7) : "";
  if (!sqlite && section.KeyFile.empty()) {
    return platform::Error("queue.keyFile: a PostgreSQL store needs one, the same file on every replica");
  }
  if (!sqlite && section.Webhook) {
    return platform::Error("queue.webhook: not available with a PostgreSQL store yet; use sqlite:/PATH");
  }
  platform::Result<mail::queue::SecretBox> box =
      mail::queue::SecretBox::FromKeyFile(section.KeyFile.empty() ? path + ".key" : section.KeyFile);
  if (!box.ok()) return box.error();
  // Asked for first: the store's thread reports to it from its first commit.
  mail::queue::Observer* observer = metrics ? metrics->QueueObserver() : nullptr;
  std::function<void(std::chrono::steady_clock::duration)> round_trip;
  if (metrics) round_trip = [metrics](auto time) { metrics->QueueStoreRoundTrip(time); };

  auto queue = std::make_unique<Queue>();
  mail::queue::PostgresStore* postgres = nullptr;
  if (sqlite) {
    platform::Result<std::unique_ptr<mail::queue::SqliteStore>> store =
        mail::queue::SqliteStore::Open(path, std::move(round_trip), WebhookStatuses(section));
    if (!store.ok()) return platform::Error("queue.store: " + store.error().text());
    platform::log::Printf("queue in sqlite:{}\n", path);
    std::shared_ptr<mail::queue::SqliteStore> opened = std::move(*store);
    queue->close_store = [s = opened.get()] { s->Close(); };
    queue->outbox = opened.get();
    queue->store = std::move(opened);
  } else {
    platform::postgres::Options options;
    options.url = section.Store;
    options.round_trip = std::move(round_trip);
    platform::Result<std::string> name = platform::postgres::Display(options.url);
    if (!name.ok()) return platform::Error("queue.store: " + name.error().text());
    platform::Result<std::unique_ptr<mail::queue::PostgresStore>> store =
        mail::queue::PostgresStore::Open(std::move(options));
    if (!store.ok()) return platform::Error("queue.store: " + store.error().text());
    platform::log::Printf("queue in postgres {}\n", *name);
    std::shared_ptr<mail::queue::PostgresStore> opened = std::move(*store);
    postgres = opened.get();
    queue->close_store = [postgres] { postgres->Close(); };
    queue->store = std::move(opened);
  }

  auto seal = std::make_shared<const mail::queue::SecretBox>(std::move(*box));
  queue->sender = std::make_unique<mail::ChannelSender>(std::move(channel), seal);
  mail::queue::Worker::Options options;
  options.backoff.first = std::chrono::seconds(section.FirstDelaySeconds);
  options.backoff.most = std::chrono::seconds(section.MaxDelaySeconds);
  options.backoff.lifetime = std::chrono::seconds(section.LifetimeSeconds);
  options.lease = std::chrono::seconds(section.LeaseSeconds);
  options.keep = std::chrono::seconds(section.KeepSeconds);
  queue->worker = std::make_unique<mail::queue::Worker>(*queue->store, *queue->sender, options, observer);
  if (queue->outbox) {
    platform::Result<std::unique_ptr<mail::queue::WebhookSender>> webhook =
        OpenWebhook(section, *queue->outbox, metrics);
    if (!webhook.ok()) return webhook.error();
    queue->webhook = std::move(*webhook);
  }
  queue->intake = std::make_shared<mail::queue::Intake>();
  mail::queue::Intake& intake = *queue->intake;
  intake.store = queue->store;
  intake.box = std::move(seal);
  intake.always = section.Mode == "always";
  intake.max_queued = section.MaxQueued;
  intake.max_schedule_ms = std::int64_t{section.MaxScheduleSeconds} * 1000;
  intake.wake = [worker = queue->worker.get()] { worker->Wake(); };
  // Other replicas' mails wake this one's worker too.
  if (postgres) postgres->Listen([worker = queue->worker.get()] { worker->Wake(); });
  return queue;
}

}  // namespace

platform::Error InitHttpServer(std::int64_t port) {
  // First of all, before any thread starts: every thread inherits the block.
  StopSignals signals;

  std::shared_ptr<const models::GlobalConfig> config = models::Config();

  // The metrics exist only with their listener: without the section the
  // server and the mail route run exactly as they would without metrics.
  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<MetricsListener> monitoring;
  if (config && config->Metrics) {
    metrics = std::make_unique<Metrics>(MN_VERSION, config->Mail && config->Mail->OAuth2.has_value());
    monitoring = std::make_unique<MetricsListener>(*metrics);
  }

  // The mail channel, made once from the configuration; the route's handler
  // holds it for as long as the route serves.
  std::shared_ptr<platform::redis::Client> rate_client;
  platform::Result<std::shared_ptr<mail::SendRate>> shared_rate =
      OpenSharedRate(config.get(), metrics.get(), rate_client);
  if (!shared_rate.ok()) {
    platform::log::Println("init http server fail:", shared_rate.error().text());
    return shared_rate.error();
  }
  platform::Result<std::shared_ptr<const platform::dkim::Signer>> dkim = LoadDkimKeys(config.get());
  if (!dkim.ok()) {
    platform::log::Println("init http server fail:", dkim.error().text());
    return dkim.error();
  }
  std::shared_ptr<mail::Channel> channel =
      mail::NewChannel(config.get(), metrics.get(), *shared_rate, metrics.get(), *dkim);

  // The http section is needed even when -p names the port: without it the
  // configuration is incomplete, and starting anyway would hide that.
  if (!config || !config->Http) {
    platform::Error error("configuration has no http section");
    platform::log::Println("init http server fail:", error.text());
    return error;
  }
  const models::HttpConfig& http = *config->Http;
  platform::Result<std::shared_ptr<mail::IdempotencyStore>> keys =
      OpenIdempotencyStore(http, metrics.get());
  if (!keys.ok()) {
    platform::log::Println("init http server fail:", keys.error().text());
    return keys.error();
  }
  platform::Result<std::unique_ptr<Queue>> queue = OpenQueue(*config, channel, metrics.get());
  if (!queue.ok()) {
    platform::log::Println("init http server fail:", queue.error().text());
    return queue.error();
  }
  platform::http::Router& router = platform::http::DefaultRouter();
  router.Handle("/notification/mail/send",
                MailRoute(http, mail::SendMailHandler(channel, *keys, *queue ? (*queue)->intake : nullptr)));
  if (*queue) {
    router.HandleBelow(std::string(mail::kRequestsPath),
                       MailRoute(http, mail::RequestsHandler((*queue)->store)));
  }

  std::string address = platform::http::JoinHostPort(
      http.Address, port > 0 ? std::to_string(port) : http.Port);

  // What other parts do at the moments of the service's life (lifecycle.h)
  // is added to `life` before listening.
  Lifecycle life;
  platform::http::Server server(router, ServingOptions(http, metrics.get()));
  // Redis connections belong to the serving threads' contexts: they close
  // while those still exist.
  if (*keys) life.stopped.push_back([store = *keys] { store->Close(); });
  if (rate_client) life.stopped.push_back([rate_client] { rate_client->Close(); });
  // The worker claims once serving begins, stops claiming when a drain
  // begins, and finishes the mails on their way before the store closes.
  if (Queue* q = queue->get()) {
    life.listening.push_back([q] {
      q->worker->Start();
      if (q->webhook) q->webhook->Start();
    });
    life.draining.push_back([q] { q->worker->StopClaiming(); });
    life.stopped.push_back([q] {
      q->worker->Join();
      if (q->webhook) q->webhook->Join();
      q->close_store();
    });
  }

  // Memory freed after a burst goes back to the system within a second
  // instead of staying with the allocator (platform/memory/trimmer.h).
  platform::memory::Trimmer trimmer;
  life.listening.push_back([&trimmer] { trimmer.Start(); });
  life.stopped.push_back([&trimmer] { trimmer.Stop(); });

  // Listening and serving.
  platform::log::Printf("listening {} ...\n", address);
  platform::Error error = server.Listen(address);
  if (error.ok() && monitoring) {
    if (platform::Error failed = OpenMetrics(*config, *monitoring, life); failed.failed()) {
      Lifecycle::Run(life.stopped);
      return failed;
    }
  }
  if (error.ok()) {
    Lifecycle::Run(life.listening);
    // Only now, after every listening hook: a supervisor that starts the
    // units needing this one must never see a port that failed as ready.
    Notify(platform::systemd::NotifyReady);

    // Drain on the first stop signal (on the signal thread): the listener
    // closes at once, then the log line, the notice to the supervisor and
    // the draining hooks; a second signal ends the process.
    const std::chrono::seconds drain_time(http.DrainSeconds);
    signals.Watch([&server, &life, drain_time](int signal) {
      server.Drain(drain_time);
      platform::log::Printf("http server stopping on {}: draining for up to {}s\n",
                            StopSignals::Name(signal), drain_time.count());
      Notify(platform::systemd::NotifyStopping);
      Lifecycle::Run(life.draining);
    });
    error = server.Serve();
    signals.Unwatch();
  }

  // The end: after a drain, the signal's own default effect.
  if (int signal = signals.received(); signal != 0) {
    platform::log::Printf("http server stopped, requests still running: {}\n",
                          server.requests_in_progress());
    Lifecycle::Run(life.stopped);
    StopSignals::Die(signal);
  }
  platform::log::Println("http server fail:", error.text());
  Lifecycle::Run(life.stopped);
  return error;
}

}  // namespace api
