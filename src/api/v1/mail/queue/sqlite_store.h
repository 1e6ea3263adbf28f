// SqliteStore: the Store and the webhook Outbox in one SQLite file
// (platform/sqlite), for one replica.
//
// Open creates the schema in a new file, or upgrades an older one, step by
// step, recording its version in the file (PRAGMA user_version); a file
// made by a newer build is refused. Each call is one piece of the
// database's group commit, so calls from many requests at once share an
// fsync. The outbox gets an event whenever a mail reaches one of the
// statuses in `events` (a trigger, so that no way to an outcome misses it);
// none when it is empty.
#ifndef MAILNOTIFY_API_V1_MAIL_QUEUE_SQLITE_STORE_H_
#define MAILNOTIFY_API_V1_MAIL_QUEUE_SQLITE_STORE_H_

#include <memory>
#include <set>
#include <string>

#include "api/v1/mail/queue/outbox.h"
#include "api/v1/mail/queue/store.h"
#include "platform/sqlite/database.h"

namespace mail::queue {

class SqliteStore : public Store, public Outbox {
 public:
  // The schema version this build writes.
  static constexpr int kSchemaVersion = 3;

  static platform::Result<std::unique_ptr<SqliteStore>> Open(
      const std::string& path, platform::sqlite::Database::RoundTrip round_trip = {},
      const std::set<std::string>& events = {});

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

  boost::asio::awaitable<platform::Result<std::vector<Event>>> Take(std::int64_t now, std::int64_t lease_until,
                                                                    std::size_t limit) override;
  boost::asio::awaitable<platform::Error> Tried(std::string id, std::optional<std::int64_t> next) override;
  boost::asio::awaitable<platform::Result<std::uint64_t>> Backlog() override;

  void Close() { db_->Close(); }

 private:
  explicit SqliteStore(std::unique_ptr<platform::sqlite::Database> db) : db_(std::move(db)) {}
  std::unique_ptr<platform::sqlite::Database> db_;
};

}  // namespace mail::queue

#endif  // MAILNOTIFY_API_V1_MAIL_QUEUE_SQLITE_STORE_H_
