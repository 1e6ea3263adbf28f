// PostgresStore: the Store in a PostgreSQL database (platform/postgres),
// shared by many replicas.
//
// Open creates the schema in an empty database, or upgrades an older one,
// step by step, under an advisory lock so that replicas starting together
// take turns; the version lives in the table queue_schema, and a database
// made by a newer build is refused. Workers claim with FOR UPDATE SKIP
// LOCKED, so two replicas never claim the same mail and never wait on each
// other's claims; Enqueue notifies kChannel at its commit, which wakes the
// workers of every replica (see Listen).
//
// Recover differs from SqliteStore's: other replicas may be sending, so it
// settles only the mails whose lease has lapsed, as Claim does. A mail
// left by a killed replica is thus taken up once its lease is over.
#ifndef MAILNOTIFY_API_V1_MAIL_QUEUE_POSTGRES_STORE_H_
#define MAILNOTIFY_API_V1_MAIL_QUEUE_POSTGRES_STORE_H_

#include <functional>
#include <memory>
#include <string>

#include "api/v1/mail/queue/store.h"
#include "platform/postgres/client.h"

namespace mail::queue {

class PostgresStore : public Store {
 public:
  // The schema version this build writes.
  static constexpr int kSchemaVersion = 1;
  static constexpr const char* kChannel = "mailnotify_queue";

  // Creates or upgrades the schema (waiting: before the io_contexts run),
  // then serves through a pooled client.
  static platform::Result<std::unique_ptr<PostgresStore>> Open(platform::postgres::Options options);

  // Calls `woken` whenever a replica stored mails, from a thread of the
  // store's own; until the store goes.
  void Listen(std::function<void()> woken);

  boost::asio::awaitable<platform::Result<std::vector<std::string>>> Enqueue(
      std::string id, std::string request_id, std::vector<NewMail> mails, std::uint64_t max_queued,
      std::int64_t now, Full& full) override;
  boost::asio::awaitable<platform::Result<std::optional<RequestState>>> Find(std::string id) override;
  boost::asio::awaitable<platform::Result<std::optional<RequestState>>> Cancel(
      std::string id, std::int64_t now) override;
  boost::asio::awaitable<platform::Result<std::vector<ClaimedMail>>> Claim(
      std::int64_t now, std::int64_t lease_until, std::size_t limit) override;
  boost::asio::awaitable<platform::Error> Renew(std::vector<std::string> ids,
                                                std::int64_t lease_until) override;
  boost::asio::awaitable<platform::Error> MarkEndSent(std::string id, std::int64_t now) override;
  boost::asio::awaitable<platform::Error> Finish(std::string id, Outcome outcome,
                                                 std::int64_t now) override;
  boost::asio::awaitable<platform::Result<Recovered>> Recover(std::int64_t now) override;
  boost::asio::awaitable<platform::Error> Purge(std::int64_t before) override;
  boost::asio::awaitable<platform::Result<Counts>> Count(std::int64_t now) override;

  // Stops listening and closes the idle connections; once no call runs.
  void Close();

 private:
  PostgresStore(platform::postgres::Options options, std::shared_ptr<platform::postgres::Client> client)
      : options_(std::move(options)), client_(std::move(client)) {}

  boost::asio::awaitable<platform::Result<Recovered>> Settle(std::int64_t now);

  platform::postgres::Options options_;
  std::shared_ptr<platform::postgres::Client> client_;
  std::unique_ptr<platform::postgres::Listener> listener_;
};

}  // namespace mail::queue

#endif  // MAILNOTIFY_API_V1_MAIL_QUEUE_POSTGRES_STORE_H_
