#include "platform/smtp/window.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/smtp/connection.h"
#include "platform/smtp/data.h"
#include "platform/smtp/steps.h"

namespace platform::smtp {

namespace asio = boost::asio;

// One mail in the window. Its head (the commands, with the chunk when it
// carries the whole message) goes in a flight; its tail, when it waits,
// only once every reply of the head accepted.
struct Window::Entry {
  Transaction t;
  bool done = false;     // the outcome is known; nothing is left to send or read
  bool written = false;  // the head went out (or was tried)
  bool waits = false;    // the tail goes after the head's replies
  bool tail_sent = false;
  bool ends_window = false;  // nothing may join behind it
  std::vector<Command> head;
  std::string head_bytes;
  bool head_ends = false;  // head_bytes end with the end of the message
  std::string tail;
  std::optional<Command> tail_reply;
  std::size_t bytes = 0;
};

Window::Window(Client& client, std::size_t transactions, std::size_t bytes)
    : client_(client), max_transactions_(std::max<std::size_t>(transactions, 1)), max_bytes_(bytes) {}

Window::~Window() = default;

Window::Mode Window::ModeFor(std::size_t recipients) const {
  const ClientOptions& options = client_.options_;
  if (client_.hello_error_.failed() || !options.pipelining || !client_.Offers("PIPELINING")) {
    return Mode::kAlone;
  }
  // RSET, MAIL, the RCPTs and BDAT or DATA in the head's one flight.
  if (recipients + 3 > kFlightCommands) return Mode::kAlone;
  return options.chunking && client_.Offers("CHUNKING") ? Mode::kChunk : Mode::kData;
}

bool Window::Accepts(std::size_t recipients) const {
  if (entries_.empty()) return true;
  if (peer_ended_ || client_.conn_->broken()) return false;
  if (ModeFor(recipients) == Mode::kAlone) return false;
  if (entries_.size() >= max_transactions_ || bytes_ >= max_bytes_) return false;
  return !entries_.back()->ends_window;
}

void Window::Ended(const Error& cause) {
  if (peer_ended_) return;
  peer_ended_ = true;
  peer_end_ = cause;
}

asio::awaitable<void> Window::Alone(Entry& e, std::string_view from, const std::vector<std::string>& to,
                                    std::string_view message) {
  e.done = true;
  e.written = true;
  if (dirty_) {
    if (Error r = co_await client_.Reset(); r.failed()) {
      client_.Close();
      Refuse(e.t, Step::kMail, std::move(r), nullptr);
      e.t.session_lost = true;
      co_return;
    }
  }
  e.t = co_await client_.Send(from, to, message);
}

asio::awaitable<void> Window::Push(std::string_view from, const std::vector<std::string>& to,
                                   std::string_view message) {
  entries_.push_back(std::make_unique<Entry>());
  Entry& e = *entries_.back();
  const Error hello = co_await client_.Hello();
  const Mode mode = hello.ok() ? ModeFor(to.size()) : Mode::kAlone;
  if (mode == Mode::kAlone) {
    co_await Alone(e, from, to, message);
    co_return;
  }
  Connection& conn = *client_.conn_;
  const Limits& limits = client_.limits_;
  // Nothing goes out before every line is known to be sound.
  Error refused = CheckLine(from);
  if (refused.failed()) Refuse(e.t, Step::kMail, std::move(refused), nullptr);
  if (e.t.ok()) {
    if (refused = client_.SizeRefusal(message.size()); refused.failed()) {
      Refuse(e.t, Step::kNone, std::move(refused), nullptr);
    }
  }
  for (const std::string& rcpt : to) {
    if (!e.t.ok()) break;
    if (refused = CheckLine(rcpt); refused.failed()) Refuse(e.t, Step::kRcpt, std::move(refused), &rcpt);
  }
  if (!e.t.ok()) {
    e.done = true;
    co_return;
  }

  const bool in_flight =
      std::any_of(entries_.begin(), entries_.end() - 1, [](const std::unique_ptr<Entry>& x) { return !x->done; });
  if (in_flight || dirty_) {
    e.head.push_back({"RSET\r\n", "RSET", Step::kMail, 250, limits.command});
  }
  e.head.push_back({client_.MailLine(from) + "\r\n", "MAIL", Step::kMail, 250, limits.mail});
  for (const std::string& rcpt : to) {
    e.head.push_back({"RCPT TO:<" + rcpt + ">\r\n", "RCPT", Step::kRcpt, 25, limits.rcpt, &rcpt});
  }
  const Command end{"", "end of data", Step::kEndOfData, 250, limits.end_of_data};
  if (mode == Mode::kChunk) {
    DataEncoder encoder(DataEncoder::Framing::kChunk);
    std::string chunk;
    encoder.Encode(message, chunk);
    encoder.Finish(chunk);
    // As in Send: the chunk rides with the envelope only when it cannot go
    // to a part of the recipients, and, first in flight, on a session that
    // has said nothing unasked (which may be a 421 before an idle close).
    if (to.size() <= 1 && (in_flight || conn.Quiet())) {
      Command bdat = end;
      bdat.bytes = BdatLine(chunk.size());
      e.head.push_back(std::move(bdat));
      e.head_ends = true;
    } else {
      e.waits = true;
      e.ends_window = true;
      e.tail = BdatLine(chunk.size()) + chunk;
      e.tail_reply = end;
    }
    for (const Command& c : e.head) e.head_bytes += c.bytes;
    if (e.head_ends) e.head_bytes += chunk;
  } else {
    e.head.push_back({"DATA\r\n", "DATA", Step::kData, 354, limits.data});
    for (const Command& c : e.head) e.head_bytes += c.bytes;
    e.waits = true;
    DataEncoder encoder;
    encoder.Encode(message, e.tail);
    encoder.Finish(e.tail);
    e.tail_reply = end;
  }
  e.bytes = e.head_bytes.size() + e.tail.size();
  bytes_ += e.bytes;
  co_await Flush("", nullptr);
}

asio::awaitable<void> Window::Flush(std::string prefix, Entry* owner) {
  struct Part {
    Entry* entry;
    std::size_t start, end;
    bool carries_end;
  };
  std::vector<Part> parts;
  std::string flight = std::move(prefix);
  if (owner != nullptr) {
    owner->tail_sent = true;
    parts.push_back({owner, 0, flight.size(), true});
  }
  for (const std::unique_ptr<Entry>& entry : entries_) {
    Entry& e = *entry;
    if (&e == owner || e.done) continue;
    if (e.written) {
      if (e.waits && !e.tail_sent) break;  // its tail, and all behind it, wait for its replies
      continue;
    }
    e.written = true;
    parts.push_back({&e, flight.size(), flight.size() + e.head_bytes.size(), e.head_ends});
    flight += e.head_bytes;
    if (e.waits) break;
  }
  Connection& conn = *client_.conn_;
  std::size_t sent = 0;
  while (sent < flight.size()) {
    const std::size_t n = std::min(kDataBlock, flight.size() - sent);
    auto first = std::find_if(parts.begin(), parts.end(), [&](const Part& p) { return p.end > sent; });
    const bool in_head = first->entry != owner && first->start == sent;
    const std::string_view name = in_head ? first->entry->head.front().name : "message data";
    Error e = co_await conn.Send(std::string_view(flight).substr(sent, n), name, client_.limits_.data_block);
    if (e.failed()) {
      for (auto p = first; p != parts.end(); ++p) {
        Transaction& t = p->entry->t;
        if (!t.ok()) continue;
        const bool started = p->start < sent || p->entry == owner;
        Refuse(t, started ? Step::kMessage : p->entry->head.front().step, e, nullptr);
      }
      co_return;
    }
    sent += n;
    for (const Part& p : parts) {
      if (p.carries_end && p.end <= sent) p.entry->t.end_sent = true;
    }
  }
}

asio::awaitable<void> Window::ReadHead(Entry& e) {
  Connection& conn = *client_.conn_;
  Transaction& t = e.t;
  const bool behind_reset = e.head.front().name == "RSET";
  for (const Command& c : e.head) {
    Result<Reply> r = co_await conn.ReadReply(c.name, c.limit);
    if (!r.ok()) {
      if (t.ok()) Refuse(t, c.step, r.error(), c.rcpt);
      if (conn.closed_by_server()) Ended(r.error());
      conn.Close();  // later replies could no longer be told apart
      co_return;
    }
    if (r->code == 354 && c.step != Step::kData) misbehaved_ = true;
    if (behind_reset && c.name == "MAIL" && (r->code == 503 || r->code == 554)) misbehaved_ = true;
    Error refused = Expect(*r, c.want);
    if (refused.failed() && t.ok()) Refuse(t, c.step, refused, c.rcpt);
    if (r->code == kClosing) {
      t.session_lost = true;
      Ended(Refusal(*r));
      conn.Close();
      co_return;
    }
    // As in Send: the server waits for a message that must not go to the
    // recipients it accepted; only dropping the connection aborts it.
    if (c.step == Step::kData && r->code == 354 && !t.ok()) {
      conn.Close();
      co_return;
    }
  }
}

asio::awaitable<Transaction> Window::Next() {
  Entry& e = *entries_.front();
  Connection& conn = *client_.conn_;
  if (!e.done && peer_ended_) {
    const bool end_sent = e.t.end_sent;
    e.t = Transaction();
    Refuse(e.t, Step::kMail, peer_end_, nullptr);
    e.t.end_sent = end_sent;
    e.t.session_lost = true;
    e.t.not_taken = true;
  } else if (!e.done) {
    co_await ReadHead(e);
    if (e.waits) {
      if (e.t.ok() && !conn.broken()) {
        co_await Flush(std::move(e.tail), &e);
        if (e.t.end_sent) {
          const Command& c = *e.tail_reply;
          Result<Reply> r = co_await conn.ReadReply(c.name, c.limit);
          if (!r.ok()) {
            Refuse(e.t, c.step, r.error(), nullptr);
            if (conn.closed_by_server()) Ended(r.error());
          } else if (Error refused = Expect(*r, c.want); refused.failed()) {
            Refuse(e.t, c.step, std::move(refused), nullptr);
            if (r->code == kClosing) {
              e.t.session_lost = true;
              Ended(Refusal(*r));
              conn.Close();
            }
          }
        }
      } else if (!conn.broken()) {
        e.tail_sent = true;  // never to go: the ones behind it may
        co_await Flush("", nullptr);
      }
    }
    if (!e.t.ok() && conn.broken()) e.t.session_lost = true;
  }
  if (e.written) dirty_ = !e.t.ok() && !e.t.session_lost;
  Transaction out = std::move(e.t);
  bytes_ -= e.bytes;
  entries_.pop_front();
  co_return out;
}

}  // namespace platform::smtp
