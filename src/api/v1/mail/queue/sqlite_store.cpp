/*
 * Keeps queued mails and their webhook events in SQLite tables whose schema and triggers are given
 * as upgrade steps. Open brings the file up to date and loads the event statuses before a store
 * exists; after that each coroutine hands a lambda to the database and resumes with its Error,
 * results passing through captured locals. Claim leases the mails that Enqueue stored, MarkEndSent
 * and Finish record how an attempt goes, and Settle, shared by Claim and Recover, resolves mails
 * left in sending. No method inserts an event: the mails_outcome trigger does so as statuses
 * change, and Take and Tried work the outbox off.
 */
#include "api/v1/mail/queue/sqlite_store.h"

#include <future>
#include <utility>

namespace mail::queue {

namespace {

using platform::Error;
using platform::Result;
using platform::sqlite::Connection;
using platform::sqlite::Statement;

// The steps from an empty file to each version, in order; step N makes
// version N + 1 from version N.
constexpr const char* kUpgrades[] = {
    // 1: requests, their mails, and the index the workers claim by.
    "CREATE TABLE requests (id TEXT PRIMARY KEY, caller_id TEXT NOT NULL, created INTEGER NOT NULL);"
    "CREATE TABLE mails ("
    "  id TEXT PRIMARY KEY,"
    "  request TEXT NOT NULL REFERENCES requests(id) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  callback TEXT NOT NULL, recipients TEXT NOT NULL,"
    "  input BLOB NOT NULL, secret BLOB NOT NULL,"
    "  status TEXT NOT NULL,"
    "  attempts INTEGER NOT NULL DEFAULT 0,"
    "  born INTEGER NOT NULL,"      // when it first became due
    "  due INTEGER,"                // when it may be tried next; null once it is not waiting
    "  lease INTEGER,"              // while sending: the claim holds until then
    "  end_sent INTEGER NOT NULL DEFAULT 0,"  // its end of data may have gone out
    "  code INTEGER NOT NULL DEFAULT 0, reply TEXT NOT NULL DEFAULT '',"
    "  updated INTEGER NOT NULL,"
    "  finished INTEGER);"          // when it reached a final status
    "CREATE INDEX mails_due ON mails (status, due);"
    "CREATE INDEX mails_request ON mails (request, position);"
    "CREATE INDEX mails_lease ON mails (status, lease);",
    // 2: the webhook outbox, filled by a trigger on the statuses listed in
    // outbox_statuses (rewritten at every start from the configuration).
    "CREATE TABLE outbox ("
    "  id TEXT PRIMARY KEY, body TEXT NOT NULL,"
    "  tries INTEGER NOT NULL DEFAULT 0,"
    "  created INTEGER NOT NULL,"
    "  due INTEGER NOT NULL);"      // the next try, or the end of the current one's lease
    "CREATE INDEX outbox_due ON outbox (due);"
    "CREATE TABLE outbox_statuses (status TEXT PRIMARY KEY);"
    // An outcome is an attempt's end (it counts one more), a doubt or a
    // cancel; a mail that a stop put back in the queue has none.
    "CREATE TRIGGER mails_outcome AFTER UPDATE OF status ON mails"
    " WHEN NEW.status IN (SELECT status FROM outbox_statuses) AND (NEW.attempts > OLD.attempts"
    "  OR (NEW.status IS NOT OLD.status AND NEW.status IN ('in-doubt', 'cancelled')))"
    " BEGIN"
    "  INSERT OR IGNORE INTO outbox (id, body, created, due)"
    "  SELECT NEW.id || '.' || NEW.attempts || '.' || NEW.status,"
    "   json_object('type', 'mail.' || replace(NEW.status, '-', '_'),"
    "    'timestamp', strftime('%Y-%m-%dT%H:%M:%S', NEW.updated / 1000, 'unixepoch')"
    "     || printf('.%03dZ', NEW.updated % 1000),"
    "    'data', json_object('id', NEW.id, 'requestId', r.caller_id, 'callbackParameter', NEW.callback,"
    "     'to', NEW.recipients, 'status', NEW.status, 'attempts', NEW.attempts,"
    "     'reply', json_object('code', NEW.code, 'text', NEW.reply))),"
    "   NEW.updated, NEW.updated"
    "  FROM requests r WHERE r.id = NEW.request;"
    " END;",
    // 3: the count of mails not yet finished, kept by triggers in the same
    // transactions that change it, so that an enqueue reads one row instead
    // of counting the whole queue.
    "CREATE TABLE unfinished (n INTEGER NOT NULL);"
    "INSERT INTO unfinished SELECT count(*) FROM mails"
    "  WHERE status IN ('queued','scheduled','deferred','sending');"
    "CREATE TRIGGER unfinished_insert AFTER INSERT ON mails"
    "  WHEN NEW.status IN ('queued','scheduled','deferred','sending')"
    "  BEGIN UPDATE unfinished SET n=n+1; END;"
    "CREATE TRIGGER unfinished_delete AFTER DELETE ON mails"
    "  WHEN OLD.status IN ('queued','scheduled','deferred','sending')"
    "  BEGIN UPDATE unfinished SET n=n-1; END;"
    "CREATE TRIGGER unfinished_update AFTER UPDATE OF status ON mails"
    "  WHEN (OLD.status IN ('queued','scheduled','deferred','sending'))"
    "    != (NEW.status IN ('queued','scheduled','deferred','sending'))"
    "  BEGIN UPDATE unfinished SET n=n+(NEW.status IN ('queued','scheduled','deferred','sending'))"
    "    -(OLD.status IN ('queued','scheduled','deferred','sending')); END;",
};

// Ties the list to the version number: a step added without raising kSchemaVersion, or the
// reverse, does not compile.
static_assert(std::size(kUpgrades) == SqliteStore::kSchemaVersion);


// Runs `work` on the database and waits for it: for the start, before any
// io_context runs.
Error RunNow(platform::sqlite::Database& db, platform::sqlite::Work work) {
  // The callback refers to this local, so the frame must outlive it; the blocking get() below
  // holds the frame until the value is set.
  std::promise<Error> done;
  db.Run(std::move(work), [&done](Error e) { done.set_value(std::move(e)); });
  return done.get_future().get();
}

// The statuses whose reaching makes an event, as this start's
// configuration has them.
Error SetEventStatuses(Connection& c, const std::set<std::string>& statuses) {
  // The old rows go first, so a status dropped from the configuration stops making events. With an
  // empty set the table stays empty and the trigger's IN test matches nothing.
  if (Error e = c.Exec("DELETE FROM outbox_statuses"); e.failed()) return e;
  for (const std::string& status : statuses) {
    Result<Statement> s = c.Prepare("INSERT INTO outbox_statuses (status) VALUES (?1)");
    if (!s.ok()) return s.error();
    if (Error e = s->Bind(1, status).Run(); e.failed()) return e;
  }
  return Error();
}

// Brings the schema from the file's version to this build's. It must run before anything else
// touches the tables, SetEventStatuses included, whose table only exists from version 2 on.
Error Upgrade(Connection& c) {
  Result<Statement> version = c.Prepare("PRAGMA user_version");
  if (!version.ok()) return version.error();
  Result<bool> row = version->Step();
  if (!row.ok()) return row.error();
  const std::int64_t have = *row ? version->Int(0) : 0;
  // Refused before any step runs, so a newer file keeps its schema and its version as they were.
  if (have > SqliteStore::kSchemaVersion) {
    return Error("queue store: schema version " + std::to_string(have) + " is newer than this build's " +
                 std::to_string(SqliteStore::kSchemaVersion));
  }
  // The version reached so far is also the index of the next step: a new file has user_version 0
  // and runs steps 0, 1 and 2, while a file at version 2 runs only kUpgrades[2]. A released step
  // must therefore keep its place and its text, since files that passed it do not run it again.
  for (std::int64_t v = have; v < SqliteStore::kSchemaVersion; ++v) {
    if (Error e = c.Exec(kUpgrades[v]); e.failed()) return e;
  }
  // A file already at this version is left unwritten.
  if (have == SqliteStore::kSchemaVersion) return Error();
  const std::string set = "PRAGMA user_version=" + std::to_string(SqliteStore::kSchemaVersion);
  return c.Exec(set.c_str());
}

// Sending mails whose claim is over: those whose end of data may have gone
// out are in doubt, never sent again; the others wait again, due at once.
Error Settle(Connection& c, std::int64_t now, bool lapsed_only, Store::Recovered* counts) {
  // With lapsed_only a claim is over once its lease lies before now (a lease equal to now still
  // holds); without it, every mail in sending counts, whatever its lease. Neither statement raises
  // attempts, so a requeued mail makes no event, while the move to in-doubt does if that status is
  // listed.
  const char* doubt = lapsed_only
      ? "UPDATE mails SET status='in-doubt', due=NULL, lease=NULL, updated=?1, finished=?1,"
        " reply=CASE WHEN reply='' THEN 'the end of data went out and no reply was recorded' ELSE reply END"
        " WHERE status='sending' AND end_sent=1 AND lease<?1"
      : "UPDATE mails SET status='in-doubt', due=NULL, lease=NULL, updated=?1, finished=?1,"
        " reply=CASE WHEN reply='' THEN 'the end of data went out and no reply was recorded' ELSE reply END"
        " WHERE status='sending' AND end_sent=1";
  // This statement does not look at end_sent. It relies on the one above having moved the marked
  // mails out of sending; run the other way round, it would requeue mails that may already have
  // been delivered.
  const char* again = lapsed_only
      ? "UPDATE mails SET status=CASE WHEN attempts>0 THEN 'deferred' ELSE 'queued' END, due=?1,"
        " lease=NULL, updated=?1 WHERE status='sending' AND lease<?1"
      : "UPDATE mails SET status=CASE WHEN attempts>0 THEN 'deferred' ELSE 'queued' END, due=?1,"
        " lease=NULL, updated=?1 WHERE status='sending'";
  Result<Statement> s = c.Prepare(doubt);
  if (!s.ok()) return s.error();
  if (Error e = s->Bind(1, now).Run(); e.failed()) return e;
  // Read before the next UPDATE, which would replace the number. Claim passes null since it has no
  // use for the counts.
  if (counts) counts->in_doubt = static_cast<std::size_t>(c.Changes());
  s = c.Prepare(again);
  if (!s.ok()) return s.error();
  if (Error e = s->Bind(1, now).Run(); e.failed()) return e;
  if (counts) counts->requeued = static_cast<std::size_t>(c.Changes());
  return Error();
}

// Reads a request and its mails for Find and Cancel. An unknown id is no error: the result is
// success with `out` left empty. `out` is filled only after the last mail was read, so a failure
// halfway leaves no partial request in it.
Error ReadRequest(Connection& c, const std::string& id, std::optional<RequestState>& out) {
  Result<Statement> s = c.Prepare("SELECT caller_id FROM requests WHERE id=?1");
  if (!s.ok()) return s.error();
  s->Bind(1, id);
  Result<bool> row = s->Step();
  if (!row.ok()) return row.error();
  if (!*row) return Error();
  RequestState request;
  request.id = id;
  request.request_id = s->Text(0);
  // Ordered by position, not by id: as text, an id ending in -10 would sort before one ending in
  // -2.
  s = c.Prepare(
      "SELECT id, callback, recipients, status, attempts, due, code, reply, updated FROM mails"
      " WHERE request=?1 ORDER BY position");
  if (!s.ok()) return s.error();
  s->Bind(1, id);
  for (;;) {
    row = s->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    MailState m;
    m.id = s->Text(0);
    m.callback = s->Text(1);
    m.to = s->Text(2);
    m.status = s->Text(3);
    m.attempts = static_cast<std::uint32_t>(s->Int(4));
    // due is null while a mail is being sent and once it is finished; both are given as 0, meaning
    // no next attempt.
    m.next_attempt = s->Null(5) ? 0 : s->Int(5);
    m.code = static_cast<int>(s->Int(6));
    m.text = s->Text(7);
    m.updated = s->Int(8);
    request.mails.push_back(std::move(m));
  }
  out = std::move(request);
  return Error();
}

}  // namespace

// Both steps of the start run as one piece of work, the upgrade first because it creates
// outbox_statuses. If either fails, the database object is dropped with the local pointer and no
// store is returned.
Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& path,
                                                       platform::sqlite::Database::RoundTrip round_trip,
                                                       const std::set<std::string>& events) {
  Result<std::unique_ptr<platform::sqlite::Database>> db =
      platform::sqlite::Database::Open(path, std::move(round_trip));
  if (!db.ok()) return db.error();
  Error error = RunNow(**db, [&events](Connection& c) -> Error {
    if (Error e = Upgrade(c); e.failed()) return e;
    return SetEventStatuses(c, events);
  });
  if (error.failed()) return error;
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(*db)));
}

// Checks the limit and inserts in one piece of work. The lambda holds references to this
// coroutine's parameters and locals, which stay alive because the coroutine is suspended on the
// co_await until the work is done.
boost::asio::awaitable<Result<std::vector<std::string>>> SqliteStore::Enqueue(
    std::string id, std::string request_id, std::vector<NewMail> mails, std::uint64_t max_queued,
    std::int64_t now, Full& full) {
  std::vector<std::string> ids;
  // Reset first, so that kYes after the call means this call was refused for size; any other error
  // leaves kNo.
  full = Full::kNo;
  Error error = co_await db_->Run([&](Connection& c) -> Error {
    // One row, kept by the triggers of step 3: each mail inserted below as queued or scheduled
    // adds one to it.
    Result<Statement> s = c.Prepare("SELECT n FROM unfinished");
    if (!s.ok()) return s.error();
    Result<bool> row = s->Step();
    if (!row.ok()) return row.error();
    // The request is taken whole or not at all, and the test comes before the first insert. With
    // 98 unfinished and a limit of 100, two mails pass (100) and three are refused (101).
    if (static_cast<std::uint64_t>(s->Int(0)) + mails.size() > max_queued) {
      full = Full::kYes;
      return Error("the queue is full");
    }
    s = c.Prepare("INSERT INTO requests (id, caller_id, created) VALUES (?1, ?2, ?3)");
    if (!s.ok()) return s.error();
    if (Error e = s->Bind(1, id).Bind(2, request_id).Bind(3, now).Run(); e.failed()) return e;
    for (std::size_t i = 0; i < mails.size(); ++i) {
      const NewMail& m = mails[i];
      // Ids count from 1 while position counts from 0: the first mail of request r is r-1 at
      // position 0.
      std::string mail_id = id + "-" + std::to_string(i + 1);
      // ?9 fills both born and due. They start equal, but due changes with claims and retries
      // while born stays, which lets Claim report when the mail first became due.
      s = c.Prepare(
          "INSERT INTO mails (id, request, position, callback, recipients, input, secret, status,"
          " born, due, updated) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10)");
      if (!s.ok()) return s.error();
      s->Bind(1, mail_id).Bind(2, id).Bind(3, static_cast<std::int64_t>(i)).Bind(4, m.callback);
      s->Bind(5, m.to).BindBlob(6, m.input).BindBlob(7, m.secret);
      s->Bind(8, m.scheduled ? kScheduled : kQueued).Bind(9, m.due).Bind(10, now);
      if (Error e = s->Run(); e.failed()) return e;
      ids.push_back(std::move(mail_id));
    }
    return Error();
  });
  if (error.failed()) co_return error;
  co_return ids;
}

boost::asio::awaitable<Result<std::optional<RequestState>>> SqliteStore::Find(std::string id) {
  std::optional<RequestState> out;
  Error error = co_await db_->Run([&](Connection& c) { return ReadRequest(c, id, out); });
  if (error.failed()) co_return error;
  co_return out;
}

// Mails in sending or in a final status are left alone, so cancelling twice changes nothing more
// and keeps the first finished time. An unknown id updates no row and comes back as an empty
// optional.
boost::asio::awaitable<Result<std::optional<RequestState>>> SqliteStore::Cancel(std::string id,
                                                                               std::int64_t now) {
  std::optional<RequestState> out;
  Error error = co_await db_->Run([&](Connection& c) -> Error {
    Result<Statement> s = c.Prepare(
        "UPDATE mails SET status='cancelled', due=NULL, updated=?2, finished=?2"
        " WHERE request=?1 AND status IN ('queued','scheduled','deferred')");
    if (!s.ok()) return s.error();
    if (Error e = s->Bind(1, id).Bind(2, now).Run(); e.failed()) return e;
    // Read in the same piece of work as the update, so the answer already shows the cancelled
    // mails.
    return ReadRequest(c, id, out);
  });
  if (error.failed()) co_return error;
  co_return out;
}

// Settles lapsed claims, picks due mails, then marks them as sending. attempts is not raised here
// but in Finish, so a claim whose process died before the end of data costs the mail no attempt.
boost::asio::awaitable<Result<std::vector<ClaimedMail>>> SqliteStore::Claim(std::int64_t now,
                                                                            std::int64_t lease_until,
                                                                            std::size_t limit) {
  std::vector<ClaimedMail> claimed;
  Error error = co_await db_->Run([&](Connection& c) -> Error {
    // Must come before the SELECT: a lapsed mail without the mark gets due = now, which passes
    // due<=now, so this same call can claim it again.
    if (Error e = Settle(c, now, true, nullptr); e.failed()) return e;
    Result<Statement> s = c.Prepare(
        "SELECT id, input, secret, attempts, born FROM mails"
        " WHERE status IN ('queued','scheduled','deferred') AND due<=?1 ORDER BY due LIMIT ?2");
    if (!s.ok()) return s.error();
    s->Bind(1, now).Bind(2, static_cast<std::int64_t>(limit));
    // All rows are collected before any is updated, since the updates below change status and due,
    // the columns this query selects and orders by.
    for (;;) {
      Result<bool> row = s->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      // The last value is born, not the current due: it goes into ClaimedMail::due, from which the
      // mail's lifetime is counted across retries.
      claimed.push_back({s->Text(0), s->Text(1), s->Text(2), static_cast<std::uint32_t>(s->Int(3)),
                         s->Int(4)});
    }
    for (const ClaimedMail& m : claimed) {
      // Clears due, so that the mail is no longer waiting, and end_sent, so that the mark speaks
      // for this attempt alone.
      s = c.Prepare(
          "UPDATE mails SET status='sending', due=NULL, lease=?2, end_sent=0, updated=?3 WHERE id=?1");
      if (!s.ok()) return s.error();
      if (Error e = s->Bind(1, m.id).Bind(2, lease_until).Bind(3, now).Run(); e.failed()) return e;
    }
    return Error();
  });
  if (error.failed()) co_return error;
  co_return claimed;
}

boost::asio::awaitable<Error> SqliteStore::Renew(std::vector<std::string> ids, std::int64_t lease_until) {
  co_return co_await db_->Run([&](Connection& c) -> Error {
    for (const std::string& id : ids) {
      // The status test keeps a mail that finished in the meantime from getting a lease again;
      // such an id matches no row and is not an error.
      Result<Statement> s = c.Prepare("UPDATE mails SET lease=?2 WHERE id=?1 AND status='sending'");
      if (!s.ok()) return s.error();
      if (Error e = s->Bind(1, id).Bind(2, lease_until).Run(); e.failed()) return e;
    }
    return Error();
  });
}

// The caller must wait for this to complete before it sends the end of data. Settle goes by this
// mark alone: a process that died after sending but before the mark was stored would have its mail
// requeued and delivered twice.
boost::asio::awaitable<Error> SqliteStore::MarkEndSent(std::string id, std::int64_t now) {
  co_return co_await db_->Run([&](Connection& c) -> Error {
    Result<Statement> s = c.Prepare("UPDATE mails SET end_sent=1, updated=?2 WHERE id=?1");
    if (!s.ok()) return s.error();
    return s->Bind(1, id).Bind(2, now).Run();
  });
}

boost::asio::awaitable<Error> SqliteStore::Finish(std::string id, Outcome outcome, std::int64_t now) {
  co_return co_await db_->Run([&](Connection& c) -> Error {
    // Raising attempts is what makes mails_outcome see an attempt's end, even when a mail is
    // deferred again. The event's id is built from mail, attempts and status, for example
    // r-1.2.deferred, so each attempt has its own. The unfinished count follows by trigger too:
    // sending to sent gives n+0-1, sending to deferred leaves it as it was.
    Result<Statement> s = c.Prepare(
        "UPDATE mails SET status=?2, code=?3, reply=?4, due=?5, attempts=attempts+1, lease=NULL,"
        " end_sent=0, updated=?6, finished=?7 WHERE id=?1");
    if (!s.ok()) return s.error();
    s->Bind(1, id).Bind(2, outcome.status).Bind(3, static_cast<std::int64_t>(outcome.code));
    s->Bind(4, outcome.text);
    // Only a deferred mail keeps a due time, and its finished stays null so that Purge does not
    // count it as done. Every other status is taken as final: no due time, finished now.
    if (outcome.status == kDeferred) {
      s->Bind(5, outcome.next_attempt).BindNull(7);
    } else {
      s->BindNull(5).Bind(7, now);
    }
    return s->Bind(6, now).Run();
  });
}

// Takes every mail in sending without regard to its lease, so it belongs before the workers' first
// Claim; later it would requeue mails that are still being delivered.
boost::asio::awaitable<Result<Store::Recovered>> SqliteStore::Recover(std::int64_t now) {
  Recovered counts;
  Error error = co_await db_->Run([&](Connection& c) { return Settle(c, now, false, &counts); });
  if (error.failed()) co_return error;
  co_return counts;
}

boost::asio::awaitable<Error> SqliteStore::Purge(std::int64_t before) {
  co_return co_await db_->Run([&](Connection& c) -> Error {
    // count(finished) skips nulls, so it equals count(*) only when every mail of the request is
    // finished, and max(finished) is then the last one's time. With mails finished at 100 and 200,
    // before=200 keeps the request and before=201 removes it. The mails go by ON DELETE CASCADE,
    // which SQLite applies only on connections with foreign keys enabled; outbox events are not
    // tied to the request and stay.
    Result<Statement> s = c.Prepare(
        "DELETE FROM requests WHERE id IN (SELECT request FROM mails GROUP BY request"
        " HAVING count(finished)=count(*) AND max(finished)<?1)");
    if (!s.ok()) return s.error();
    return s->Bind(1, before).Run();
  });
}

boost::asio::awaitable<Result<Store::Counts>> SqliteStore::Count(std::int64_t now) {
  Counts counts;
  Error error = co_await db_->Run([&](Connection& c) -> Error {
    // A status that no mail has gives no row and is therefore absent from the map, not present as
    // 0.
    Result<Statement> s = c.Prepare("SELECT status, count(*) FROM mails GROUP BY status");
    if (!s.ok()) return s.error();
    for (;;) {
      Result<bool> row = s->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      counts.by_status[s->Text(0)] = static_cast<std::uint64_t>(s->Int(1));
    }
    s = c.Prepare(
        "SELECT min(due) FROM mails WHERE status IN ('queued','scheduled','deferred') AND due<=?1");
    if (!s.ok()) return s.error();
    Result<bool> row = s->Bind(1, now).Step();
    if (!row.ok()) return row.error();
    // min() over no rows still returns one row, holding null; oldest_due then keeps its 0.
    if (*row && !s->Null(0)) counts.oldest_due = s->Int(0);
    return Error();
  });
  if (error.failed()) co_return error;
  co_return counts;
}

// Hands out due events, oldest first, and hides them until lease_until by moving their due time
// there. If the sender dies without calling Tried, the event comes due again by itself, so a
// receiver may get the same event more than once.
boost::asio::awaitable<Result<std::vector<Event>>> SqliteStore::Take(std::int64_t now,
                                                                    std::int64_t lease_until,
                                                                    std::size_t limit) {
  std::vector<Event> events;
  Error error = co_await db_->Run([&](Connection& c) -> Error {
    Result<Statement> s = c.Prepare(
        "SELECT id, body, tries, created FROM outbox WHERE due<=?1 ORDER BY due LIMIT ?2");
    if (!s.ok()) return s.error();
    s->Bind(1, now).Bind(2, static_cast<std::int64_t>(limit));
    for (;;) {
      Result<bool> row = s->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      events.push_back({s->Text(0), s->Text(1), static_cast<std::uint32_t>(s->Int(2)), s->Int(3)});
    }
    for (const Event& event : events) {
      // tries is left alone here; Tried counts the try once its result is known.
      s = c.Prepare("UPDATE outbox SET due=?2 WHERE id=?1");
      if (!s.ok()) return s.error();
      if (Error e = s->Bind(1, event.id).Bind(2, lease_until).Run(); e.failed()) return e;
    }
    return Error();
  });
  if (error.failed()) co_return error;
  co_return events;
}

// With `next` the event stays for another try at that time; without it the row is deleted, whether
// it was delivered or given up.
boost::asio::awaitable<Error> SqliteStore::Tried(std::string id, std::optional<std::int64_t> next) {
  co_return co_await db_->Run([&](Connection& c) -> Error {
    Result<Statement> s = next ? c.Prepare("UPDATE outbox SET due=?2, tries=tries+1 WHERE id=?1")
                               : c.Prepare("DELETE FROM outbox WHERE id=?1");
    if (!s.ok()) return s.error();
    s->Bind(1, id);
    // Only the UPDATE has a second parameter; the DELETE has no ?2 to bind.
    if (next) s->Bind(2, *next);
    return s->Run();
  });
}

boost::asio::awaitable<Result<std::uint64_t>> SqliteStore::Backlog() {
  std::uint64_t count = 0;
  Error error = co_await db_->Run([&](Connection& c) -> Error {
    // Counts every event still stored, those now leased to a sender and those waiting for a later
    // try included.
    Result<Statement> s = c.Prepare("SELECT count(*) FROM outbox");
    if (!s.ok()) return s.error();
    Result<bool> row = s->Step();
    if (!row.ok()) return row.error();
    count = static_cast<std::uint64_t>(s->Int(0));
    return Error();
  });
  if (error.failed()) co_return error;
  co_return count;
}

}  // namespace mail::queue
