/*
 * Keeps requests and their mails as table rows and moves each mail through its life by updating
 * its status column. Enqueue inserts the rows, Claim turns due ones to 'sending' under a lease,
 * and Finish records a final status or puts the mail back as 'deferred'. Settle, run by both Claim
 * and Recover, deals with mails whose lease ran out. The statements keep three columns in step
 * with the status: due is set only while a mail waits, lease only while it is being sent, finished
 * only once it is final.
 */
#include "api/v1/mail/queue/postgres_store.h"

#include <algorithm>
#include <utility>

namespace mail::queue {

namespace {

using platform::Error;
using platform::Result;
using platform::postgres::Param;
using platform::postgres::Rows;
using platform::postgres::Session;
namespace asio = boost::asio;

// The steps from an empty database to each version, in order; step N
// makes version N + 1 from version N.
constexpr const char* kUpgrades[] = {
    // 1: requests, their mails, and the index the workers claim by.
    "CREATE TABLE requests (id text PRIMARY KEY, caller_id text NOT NULL, created bigint NOT NULL);"
    "CREATE TABLE mails ("
    "  id text PRIMARY KEY,"
    "  request text NOT NULL REFERENCES requests(id) ON DELETE CASCADE,"
    "  position integer NOT NULL,"
    "  callback text NOT NULL, recipients text NOT NULL,"
    "  input bytea NOT NULL, secret bytea NOT NULL,"
    "  status text NOT NULL,"
    "  attempts integer NOT NULL DEFAULT 0,"
    "  born bigint NOT NULL,"      // when it first became due
    "  due bigint,"                // when it may be tried next; null once it is not waiting
    "  lease bigint,"              // while sending: the claim holds until then
    "  end_sent boolean NOT NULL DEFAULT false,"  // its end of data may have gone out
    "  code integer NOT NULL DEFAULT 0, reply text NOT NULL DEFAULT '',"
    "  updated bigint NOT NULL,"
    "  finished bigint);"          // when it reached a final status
    "CREATE INDEX mails_due ON mails (due) WHERE status IN ('queued','scheduled','deferred');"
    "CREATE INDEX mails_request ON mails (request, position);"
    "CREATE INDEX mails_lease ON mails (lease) WHERE status='sending';",
};

// A new step without a raised kSchemaVersion, or the reverse, stops the build; Upgrade relies on
// this when it indexes the steps by version.
static_assert(std::size(kUpgrades) == PostgresStore::kSchemaVersion);

// Any number, the same in every replica: the lock that the upgrade holds.
constexpr const char* kUpgradeLock = "SELECT pg_advisory_xact_lock(7316090512345)";

// Brings the schema to this build's version. The lock comes first because CREATE TABLE IF NOT
// EXISTS can still collide between sessions, and because the version must be read after another
// replica's upgrade has committed. The lock belongs to the transaction, so nothing here releases
// it.
asio::awaitable<Error> Upgrade(Session& s) {
  Result<Rows> r = co_await s.Exec(std::string_view(kUpgradeLock));
  if (!r.ok()) co_return r.error();
  r = co_await s.Exec(std::string_view("CREATE TABLE IF NOT EXISTS queue_schema (version integer NOT NULL)"));
  if (!r.ok()) co_return r.error();
  r = co_await s.Exec("SELECT max(version) FROM queue_schema");
  if (!r.ok()) co_return r.error();
  // An aggregate without GROUP BY gives one row even for an empty table, so row 0 is there to
  // read.
  const std::int64_t have = r->Int(0, 0);
  if (have > PostgresStore::kSchemaVersion) {
    co_return Error("queue store: schema version " + std::to_string(have) + " is newer than this build's " +
                    std::to_string(PostgresStore::kSchemaVersion));
  }
  // The step at index v leads from version v to v + 1: an empty database starts at 0 and runs
  // kUpgrades[0], while one already at version 1 runs nothing.
  for (std::int64_t v = have; v < PostgresStore::kSchemaVersion; ++v) {
    r = co_await s.Exec(kUpgrades[v]);
    if (!r.ok()) co_return r.error();
  }
  if (have == PostgresStore::kSchemaVersion) co_return Error();
  // The old version goes before the new one is written, so the table holds a single row.
  r = co_await s.Exec("DELETE FROM queue_schema");
  if (!r.ok()) co_return r.error();
  std::vector<Param> version = {Param::Int(PostgresStore::kSchemaVersion)};
  r = co_await s.Exec("INSERT INTO queue_schema (version) VALUES ($1)", std::move(version));
  if (!r.ok()) co_return r.error();
  co_return Error();
}

// Each mail binds 8 parameters and each statement 2 shared ones, so a full batch has 8002. A new
// column per mail adds 1000 to that.
constexpr std::size_t kRowsPerInsert = 1000;

// Unlike the lists of waiting statuses elsewhere, this one includes 'sending': a mail being sent
// still takes up room in the queue.
constexpr const char* kNotFinished = "('queued','scheduled','deferred','sending')";

// A text[] literal of `items`, each quoted.
std::string ArrayOf(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    // A size above 1 means that an item was already written, since even an empty item leaves its
    // two quotes. The ids a-1 and a-2 become {"a-1","a-2"}, and an empty list becomes {}.
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      // Within a quoted array element only the quote and the backslash need escaping; commas and
      // braces stand as they are.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Folds the joined rows of kReadRequest into one request, reading columns by their position in
// that SELECT, so the two must change together. No row at all means that the id is unknown, and
// the result is an empty optional rather than an error.
Result<std::optional<RequestState>> ReadRequest(const std::string& id, const Rows& rows) {
  std::optional<RequestState> out;
  if (rows.size() == 0) return out;
  RequestState request;
  request.id = id;
  request.request_id = rows.Text(0, 0);
  for (int i = 0; i < rows.size(); ++i) {
    if (rows.Null(i, 1)) continue;  // a request without mails
    MailState m;
    m.id = rows.Text(i, 1);
    m.callback = rows.Text(i, 2);
    m.to = rows.Text(i, 3);
    m.status = rows.Text(i, 4);
    m.attempts = static_cast<std::uint32_t>(rows.Int(i, 5));
    m.next_attempt = rows.Int(i, 6);
    m.code = static_cast<int>(rows.Int(i, 7));
    m.text = rows.Text(i, 8);
    m.updated = rows.Int(i, 9);
    request.mails.push_back(std::move(m));
  }
  out = std::move(request);
  return out;
}

// The LEFT JOIN keeps a request that has no mails: it comes back as one row whose mail columns are
// null, which ReadRequest skips.
constexpr const char* kReadRequest =
    "SELECT r.caller_id, m.id, m.callback, m.recipients, m.status, m.attempts, m.due, m.code, m.reply,"
    " m.updated FROM requests r LEFT JOIN mails m ON m.request=r.id WHERE r.id=$1 ORDER BY m.position";

}  // namespace

Result<std::unique_ptr<PostgresStore>> PostgresStore::Open(platform::postgres::Options options) {
  // The schema is brought up to date before the pooled client exists, so no query of the store can
  // meet old tables.
  if (Error e = platform::postgres::RunNow(options, Upgrade); e.failed()) return e;
  Result<std::shared_ptr<platform::postgres::Client>> client = platform::postgres::NewClient(options);
  if (!client.ok()) return client.error();
  // The constructor is private, out of reach of make_unique. The options are moved only here,
  // after both uses above, and are kept for Listen to connect with.
  return std::unique_ptr<PostgresStore>(new PostgresStore(std::move(options), std::move(*client)));
}

void PostgresStore::Listen(std::function<void()> woken) {
  // The listener is separate from the pooled client; a second call replaces the first listener and
  // its callback.
  listener_ = std::make_unique<platform::postgres::Listener>(options_, kChannel, std::move(woken));
}

void PostgresStore::Close() {
  // Without an earlier Listen the pointer is null and this does nothing.
  listener_.reset();
  client_->Close();
}

// Stores a request and its mails in one transaction and returns the new mail ids in the order of
// `mails`. A full queue also comes back as an error; `full` is what tells that refusal from a
// database failure.
asio::awaitable<Result<std::vector<std::string>>> PostgresStore::Enqueue(
    std::string id, std::string request_id, std::vector<NewMail> mails, std::uint64_t max_queued,
    std::int64_t now, Full& full) {
  std::vector<std::string> ids;
  full = Full::kNo;
  Error error = co_await client_->Transaction([&](Session& s) -> asio::awaitable<Error> {
    // The count and the insert in one statement: no row of requests when
    // the queue is full.
    std::vector<Param> head = {Param::Text(id), Param::Text(request_id), Param::Int(now),
         Param::Int(static_cast<std::int64_t>(mails.size())), Param::Int(static_cast<std::int64_t>(max_queued))};
    // The whole request is counted, not just whether there is room for one mail: with a limit of
    // 100000 and 99998 unfinished mails, 2 more fit, while a request of 3 is refused entirely.
    Result<Rows> r = co_await s.Exec(
        std::string("INSERT INTO requests (id, caller_id, created) SELECT $1, $2, $3 WHERE"
                    " (SELECT count(*) FROM mails WHERE status IN ") +
            kNotFinished + ") + $4 <= $5", std::move(head));
    if (!r.ok()) co_return r.error();
    if (r->changed() == 0) {
      full = Full::kYes;
      co_return Error("the queue is full");
    }
    // Many rows a statement, within the protocol's 65535 parameters.
    for (std::size_t first = 0; first < mails.size(); first += kRowsPerInsert) {
      std::string sql =
          "INSERT INTO mails (id, request, position, callback, recipients, input, secret, status, born, due,"
          " updated) VALUES ";
      // $1 and $2, the request id and the time, are shared by every row of the statement.
      std::vector<Param> params = {Param::Text(id), Param::Int(now)};
      for (std::size_t i = first; i < std::min(mails.size(), first + kRowsPerInsert); ++i) {
        const NewMail& m = mails[i];
        // Ids count from 1 and positions from 0, both across the whole request and not per batch:
        // request r gets r-1 at position 0, and the first mail of the second batch is r-1001 at
        // position 1000.
        std::string mail_id = id + "-" + std::to_string(i + 1);
        // Taken before this row's values are pushed: the first row has base 2 and uses $3 to $10,
        // the second has base 10 and uses $11 to $18. The pushes below must keep the order of the
        // placeholders.
        const std::size_t base = params.size();
        auto at = [base](std::size_t k) { return "$" + std::to_string(base + k); };
        if (i > first) sql += ',';
        // The eighth value fills both born and due, as a new mail first becomes due at the time it
        // may first be tried.
        sql += "(" + at(1) + ",$1," + at(2) + "," + at(3) + "," + at(4) + "," + at(5) + "," + at(6) + "," +
               at(7) + "," + at(8) + "::bigint," + at(8) + "::bigint,$2)";
        params.push_back(Param::Text(mail_id));
        params.push_back(Param::Int(static_cast<std::int64_t>(i)));
        params.push_back(Param::Text(m.callback));
        params.push_back(Param::Text(m.to));
        params.push_back(Param::Bytes(m.input));
        params.push_back(Param::Bytes(m.secret));
        params.push_back(Param::Text(m.scheduled ? kScheduled : kQueued));
        params.push_back(Param::Int(m.due));
        ids.push_back(std::move(mail_id));
      }
      r = co_await s.Exec(sql, std::move(params));
      if (!r.ok()) co_return r.error();
    }
    // PostgreSQL delivers a notification only when its transaction commits, so a woken worker
    // finds the rows already visible.
    r = co_await s.Exec(std::string("NOTIFY ") + kChannel);
    if (!r.ok()) co_return r.error();
    co_return Error();
  });
  if (error.failed()) co_return error;
  co_return ids;
}

asio::awaitable<Result<std::optional<RequestState>>> PostgresStore::Find(std::string id) {
  std::vector<Param> params = {Param::Text(id)};
  Result<Rows> rows = co_await client_->Exec(kReadRequest, std::move(params));
  if (!rows.ok()) co_return rows.error();
  co_return ReadRequest(id, *rows);
}

// Cancels only mails that still wait; those being sent or already final keep their status. The
// request is then read back, so the caller sees which mails were stopped, and an unknown id gives
// the same empty result as Find.
asio::awaitable<Result<std::optional<RequestState>>> PostgresStore::Cancel(std::string id, std::int64_t now) {
  std::vector<Param> params = {Param::Text(id), Param::Int(now)};
  Result<Rows> r = co_await client_->Exec(
      "UPDATE mails SET status='cancelled', due=NULL, updated=$2, finished=$2"
      " WHERE request=$1 AND status IN ('queued','scheduled','deferred')", std::move(params));
  if (!r.ok()) co_return r.error();
  co_return co_await Find(std::move(id));
}

// Sending mails whose lease lapsed: those whose end of data may have gone
// out are in doubt, never sent again; the others wait again, due at once.
// SKIP LOCKED: a replica settling the same rows leaves them to the other.
asio::awaitable<Result<Store::Recovered>> PostgresStore::Settle(std::int64_t now) {
  Recovered counts;
  // The two updates split the lapsed mails by end_sent, so no mail matches both. The comparison is
  // strict: a lease that ends exactly at `now` still holds. A reply left by an earlier deferred
  // attempt is kept.
  std::vector<Param> doubt = {Param::Int(now)};
  Result<Rows> r = co_await client_->Exec(
      "UPDATE mails SET status='in-doubt', due=NULL, lease=NULL, updated=$1, finished=$1,"
      " reply=CASE WHEN reply='' THEN 'the end of data went out and no reply was recorded' ELSE reply END"
      " WHERE id IN (SELECT id FROM mails WHERE status='sending' AND end_sent AND lease<$1"
      " FOR UPDATE SKIP LOCKED)", std::move(doubt));
  if (!r.ok()) co_return r.error();
  counts.in_doubt = static_cast<std::size_t>(r->changed());
  std::vector<Param> again = {Param::Int(now)};
  // The broken-off attempt is not counted, and born stays as it was, so the mail's lifetime does
  // not start over. A mail that was 'scheduled' before its claim returns as 'queued'.
  r = co_await client_->Exec(
      "UPDATE mails SET status=CASE WHEN attempts>0 THEN 'deferred' ELSE 'queued' END, due=$1,"
      " lease=NULL, updated=$1"
      " WHERE id IN (SELECT id FROM mails WHERE status='sending' AND NOT end_sent AND lease<$1"
      " FOR UPDATE SKIP LOCKED)", std::move(again));
  if (!r.ok()) co_return r.error();
  counts.requeued = static_cast<std::size_t>(r->changed());
  co_return counts;
}

// Lapsed mails are settled first, so those put back with due set to `now` can be claimed again by
// this very call.
asio::awaitable<Result<std::vector<ClaimedMail>>> PostgresStore::Claim(std::int64_t now, std::int64_t lease_until,
                                                                       std::size_t limit) {
  Result<Recovered> settled = co_await Settle(now);
  if (!settled.ok()) co_return settled.error();
  std::vector<Param> params = {Param::Int(now), Param::Int(lease_until), Param::Int(static_cast<std::int64_t>(limit))};
  // The inner SELECT picks and locks the mails longest due, up to the limit; RETURNING does not
  // promise to list them in that order. The attempts returned leave out the one now starting,
  // which Finish adds.
  Result<Rows> r = co_await client_->Exec(
      "UPDATE mails m SET status='sending', due=NULL, lease=$2, end_sent=false, updated=$1"
      " FROM (SELECT id FROM mails WHERE status IN ('queued','scheduled','deferred') AND due<=$1"
      " ORDER BY due LIMIT $3 FOR UPDATE SKIP LOCKED) c"
      " WHERE m.id=c.id RETURNING m.id, m.input, m.secret, m.attempts, m.born", std::move(params));
  if (!r.ok()) co_return r.error();
  std::vector<ClaimedMail> claimed;
  for (int i = 0; i < r->size(); ++i) {
    claimed.push_back({r->Text(i, 0), r->Bytes(i, 1), r->Bytes(i, 2), static_cast<std::uint32_t>(r->Int(i, 3)),
                       r->Int(i, 4)});
  }
  co_return claimed;
}

// Extends the leases of all given mails with one statement, the ids travelling as a single array
// parameter. The status condition keeps a mail that was finished or settled meanwhile from getting
// a lease again.
asio::awaitable<Error> PostgresStore::Renew(std::vector<std::string> ids, std::int64_t lease_until) {
  if (ids.empty()) co_return Error();
  std::vector<Param> params = {Param::Text(ArrayOf(ids)), Param::Int(lease_until)};
  Result<Rows> r = co_await client_->Exec(
      "UPDATE mails SET lease=$2 WHERE id=ANY($1::text[]) AND status='sending'", std::move(params));
  co_return r.ok() ? Error() : r.error();
}

// Sets the flag by which Settle chooses between in doubt and another try. It has to be stored
// before the end of data goes out: a crash between the two would otherwise have the mail sent
// twice.
asio::awaitable<Error> PostgresStore::MarkEndSent(std::string id, std::int64_t now) {
  std::vector<Param> params = {Param::Text(id), Param::Int(now)};
  Result<Rows> r = co_await client_->Exec("UPDATE mails SET end_sent=true, updated=$2 WHERE id=$1", std::move(params));
  co_return r.ok() ? Error() : r.error();
}

// Ends an attempt and counts it. Due and finished exclude each other: a deferred mail gets its
// next time and no finish, any other status gets a finish and no due time.
asio::awaitable<Error> PostgresStore::Finish(std::string id, Outcome outcome, std::int64_t now) {
  const bool deferred = outcome.status == kDeferred;
  std::vector<Param> params = {Param::Text(id), Param::Text(outcome.status), Param::Int(outcome.code), Param::Text(outcome.text),
       deferred ? Param::Int(outcome.next_attempt) : Param::Null(), Param::Int(now),
       deferred ? Param::Null() : Param::Int(now)};
  Result<Rows> r = co_await client_->Exec(
      "UPDATE mails SET status=$2, code=$3, reply=$4, due=$5, attempts=attempts+1, lease=NULL,"
      " end_sent=false, updated=$6, finished=$7 WHERE id=$1", std::move(params));
  co_return r.ok() ? Error() : r.error();
}

asio::awaitable<Result<Store::Recovered>> PostgresStore::Recover(std::int64_t now) {
  co_return co_await Settle(now);
}

// Removes a request only as a whole. count(finished) skips nulls, so a request with two of three
// mails finished compares 2 with 3 and stays; otherwise its last finish must lie before `before`.
// The mails go with it through ON DELETE CASCADE.
asio::awaitable<Error> PostgresStore::Purge(std::int64_t before) {
  std::vector<Param> params = {Param::Int(before)};
  Result<Rows> r = co_await client_->Exec(
      "DELETE FROM requests WHERE id IN (SELECT request FROM mails GROUP BY request"
      " HAVING count(finished)=count(*) AND max(finished)<$1)", std::move(params));
  co_return r.ok() ? Error() : r.error();
}

asio::awaitable<Result<Store::Counts>> PostgresStore::Count(std::int64_t now) {
  Counts counts;
  // GROUP BY gives no row for a status that no mail has.
  Result<Rows> r = co_await client_->Exec("SELECT status, count(*) FROM mails GROUP BY status");
  if (!r.ok()) co_return r.error();
  for (int i = 0; i < r->size(); ++i) counts.by_status[r->Text(i, 0)] = static_cast<std::uint64_t>(r->Int(i, 1));
  std::vector<Param> params = {Param::Int(now)};
  // Mails scheduled for later are left out, so the value tells how far the workers are behind.
  r = co_await client_->Exec(
      "SELECT min(due) FROM mails WHERE status IN ('queued','scheduled','deferred') AND due<=$1", std::move(params));
  if (!r.ok()) co_return r.error();
  counts.oldest_due = r->Int(0, 0);
  co_return counts;
}

}  // namespace mail::queue
