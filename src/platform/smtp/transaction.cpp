// Client::Send: one mail's transaction, one command at a time, pipelined,
// and with the message as a BDAT chunk.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "platform/smtp/client.h"
#include "platform/smtp/connection.h"
#include "platform/smtp/steps.h"

namespace platform::smtp {

namespace asio = boost::asio;

void Refuse(Transaction& t, Step step, Error error, const std::string* rcpt) {
  t.step = step;
  t.error = std::move(error);
  if (rcpt != nullptr) t.rcpt = *rcpt;
}

std::string BdatLine(std::size_t size) { return fmt::format("BDAT {} LAST\r\n", size); }

namespace {

// Sends one command and reads its reply; false when the transaction failed.
asio::awaitable<bool> Ask(Connection& conn, Transaction& t, const Command& c) {
  Result<Reply> r = co_await conn.Exchange(c.bytes, c.name, c.limit);
  if (!r.ok()) {
    Refuse(t, c.step, r.error(), c.rcpt);
    co_return false;
  }
  if (Error e = Expect(*r, c.want); e.failed()) {
    Refuse(t, c.step, std::move(e), c.rcpt);
    if (r->code == kClosing) t.session_lost = true;
    co_return false;
  }
  co_return true;
}

// Sends `head` with the first block of the chunk, then the other blocks;
// end_sent once the last byte is out. A failure of the first write is
// reported as `head_step` would be.
asio::awaitable<bool> WriteChunk(Connection& conn, Transaction& t, const Limits& limits, std::string head,
                                 const std::string& chunk, const Command& head_command) {
  std::string_view rest = chunk;
  head.append(rest.substr(0, kDataBlock));
  rest.remove_prefix(std::min(rest.size(), kDataBlock));
  if (Error e = co_await conn.Send(head, head_command.name, limits.data_block); e.failed()) {
    Refuse(t, head_command.step, std::move(e), head_command.rcpt);
    co_return false;
  }
  while (!rest.empty()) {
    const std::string_view block = rest.substr(0, kDataBlock);
    rest.remove_prefix(block.size());
    Error e = co_await conn.Send(block, "message data", limits.data_block);
    if (e.failed()) {
      Refuse(t, Step::kMessage, std::move(e), nullptr);
      co_return false;
    }
  }
  t.end_sent = true;
  co_return true;
}

// Writes the commands in flights and reads every reply of a flight in
// order; the first refusal is the transaction's. A flight after a refusal
// is not sent. With `chunk`, the last command is BDAT and the chunk
// follows it in the same flight.
asio::awaitable<void> Pipeline(Connection& conn, Transaction& t, const Limits& limits,
                               const std::vector<Command>& commands, const std::string* chunk) {
  for (std::size_t first = 0; first < commands.size() && t.ok(); first += kFlightCommands) {
    const std::size_t end = std::min(first + kFlightCommands, commands.size());
    std::string flight;
    for (std::size_t i = first; i < end; ++i) flight += commands[i].bytes;
    if (chunk != nullptr && end == commands.size()) {
      const bool sent = co_await WriteChunk(conn, t, limits, std::move(flight), *chunk, commands[first]);
      if (!sent) co_return;
    } else {
      Error e = co_await conn.Send(flight, commands[first].name, limits.mail);
      if (e.failed()) {
        Refuse(t, commands[first].step, std::move(e), commands[first].rcpt);
        co_return;
      }
    }
    for (std::size_t i = first; i < end; ++i) {
      const Command& c = commands[i];
      Result<Reply> r = co_await conn.ReadReply(c.name, c.limit);
      if (!r.ok()) {
        if (t.ok()) Refuse(t, c.step, r.error(), c.rcpt);
        conn.Close();  // later replies could no longer be told apart
        co_return;
      }
      Error e = Expect(*r, c.want);
      if (e.failed() && t.ok()) Refuse(t, c.step, std::move(e), c.rcpt);
      if (e.ok() && t.ok() && c.step == Step::kEndOfData) t.reply = *r;  // BDAT LAST in the flight
      if (r->code == kClosing) {
        t.session_lost = true;
        conn.Close();
        co_return;
      }
      // The server waits for a message that must not go to the recipients
      // it accepted; a "." would deliver an empty one, and RSET is not
      // heard in the data stage. Only dropping the connection aborts it.
      if (c.step == Step::kData && r->code == 354 && !t.ok()) {
        conn.Close();
        co_return;
      }
    }
  }
}

// The reply to the end of data or to BDAT LAST.
asio::awaitable<void> ReadEnd(Connection& conn, Transaction& t, const Limits& limits) {
  Result<Reply> r = co_await conn.ReadReply("end of data", limits.end_of_data);
  if (!r.ok()) {
    Refuse(t, Step::kEndOfData, r.error(), nullptr);
  } else if (Error e = Expect(*r, 250); e.failed()) {
    Refuse(t, Step::kEndOfData, std::move(e), nullptr);
    if (r->code == kClosing) t.session_lost = true;
  } else {
    t.reply = std::move(*r);
  }
}

// The caller's step before the end goes out; false when it failed, and
// then nothing more of the mail may go.
asio::awaitable<bool> BeforeTheEnd(Connection& conn, Transaction& t, const BeforeEnd* before_end) {
  if (before_end == nullptr) co_return true;
  Error e = co_await (*before_end)();
  if (e.ok()) co_return true;
  Refuse(t, Step::kMessage, std::move(e), nullptr);
  t.session_lost = true;
  conn.Close();
  co_return false;
}

// The message after a DATA answered 354, and its end; end_sent once the
// end is out.
asio::awaitable<bool> WriteData(Connection& conn, Transaction& t, const Limits& limits,
                                std::string_view message, const BeforeEnd* before_end) {
  DataEncoder encoder;
  std::string out;
  for (;;) {
    const std::string_view block = message.substr(0, kDataBlock);
    message.remove_prefix(block.size());
    out.clear();
    encoder.Encode(block, out);
    if (message.empty()) break;  // the last block carries the end with it
    Error e = co_await conn.Send(out, "message data", limits.data_block);
    if (e.failed()) {
      Refuse(t, Step::kMessage, std::move(e), nullptr);
      co_return false;
    }
  }
  encoder.Finish(out);
  const bool go = co_await BeforeTheEnd(conn, t, before_end);
  if (!go) co_return false;
  if (Error e = co_await conn.Send(out, "message data", limits.data_block); e.failed()) {
    Refuse(t, Step::kMessage, std::move(e), nullptr);
    co_return false;
  }
  t.end_sent = true;
  co_return true;
}

}  // namespace

Error Client::SizeRefusal(std::size_t size) const {
  if (!options_.size_limit || !ext_) return Error();
  std::optional<std::string> offered = ext_->Find("SIZE");
  if (!offered) return Error();
  std::uint64_t limit = 0;
  std::from_chars(offered->data(), offered->data() + offered->size(), limit);
  if (limit == 0 || size <= limit) return Error();
  return Error(fmt::format("message of {} bytes exceeds the server's limit of {} bytes", size, limit));
}

asio::awaitable<Transaction> Client::Send(std::string_view from, const std::vector<std::string>& to,
                                          std::string_view message,
                                          const BeforeEnd* before_end) {
  Transaction t;
  Connection& conn = *conn_;
  if (Error e = CheckLine(from); e.failed()) {
    Refuse(t, Step::kMail, std::move(e), nullptr);
    co_return t;
  }
  if (Error e = co_await Hello(); e.failed()) {
    Refuse(t, Step::kMail, std::move(e), nullptr);
    t.session_lost = conn.broken() || t.code() == kClosing;
    co_return t;
  }
  if (Error e = SizeRefusal(message.size()); e.failed()) {
    Refuse(t, Step::kNone, std::move(e), nullptr);
    co_return t;
  }
  // An address that is not ASCII travels only where the server takes it.
  bool smtputf8 = false;
  if (options_.smtputf8) {
    auto eight_bit = [](std::string_view a) {
      return std::any_of(a.begin(), a.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    };
    std::optional<std::string_view> needs;
    if (eight_bit(from)) needs = from;
    for (const std::string& rcpt : to) {
      if (!needs && eight_bit(rcpt)) needs = rcpt;
    }
    if (needs) {
      if (!Offers("SMTPUTF8")) {
        Refuse(t, Step::kNone,
               Error(fmt::format("smtp: the server does not offer SMTPUTF8, which the address {} needs", *needs)),
               nullptr);
        co_return t;
      }
      smtputf8 = true;
    }
  }
  const bool pipelining = options_.pipelining && Offers("PIPELINING");
  std::optional<std::string> chunk;
  if (options_.chunking && Offers("CHUNKING")) {
    DataEncoder encoder(DataEncoder::Framing::kChunk);
    chunk.emplace();
    encoder.Encode(message, *chunk);
    encoder.Finish(*chunk);
  }

  std::vector<Command> commands;
  commands.reserve(to.size() + 2);
  commands.push_back({MailLine(from, smtputf8) + "\r\n", "MAIL", Step::kMail, 250, limits_.mail});
  for (const std::string& rcpt : to) {
    commands.push_back({"RCPT TO:<" + rcpt + ">\r\n", "RCPT", Step::kRcpt, 25, limits_.rcpt, &rcpt});
  }
  const Command data{"DATA\r\n", "DATA", Step::kData, 354, limits_.data};
  const Command bdat{chunk ? BdatLine(chunk->size()) : "", "end of data", Step::kEndOfData, 250,
                     limits_.end_of_data};
  // Writing BDAT alone reports a failure as writing the message would.
  const Command message_data{"", "message data", Step::kMessage, 0, limits_.data_block};

  bool one_flight = false;
  if (pipelining) {
    // Nothing goes out before every line is known to be sound.
    for (const std::string& rcpt : to) {
      if (Error e = CheckLine(rcpt); e.failed()) {
        Refuse(t, Step::kRcpt, std::move(e), &rcpt);
        co_return t;
      }
    }
    // A chunk in the flight of the RCPTs is delivered to whichever
    // recipients were accepted, so it goes along only when that cannot be
    // a part of them; and not on a session that may be closing, so that a
    // dead session is found before anything of the message has left.
    one_flight = chunk && to.size() <= 1 && conn.Quiet();
    if (one_flight) {
      const bool go = co_await BeforeTheEnd(conn, t, before_end);
      if (!go) co_return t;
      commands.push_back(bdat);
    } else if (!chunk) {
      commands.push_back(data);
    }
    co_await Pipeline(conn, t, limits_, commands, one_flight ? &*chunk : nullptr);
  } else {
    for (const Command& c : commands) {
      if (c.rcpt != nullptr) {
        if (Error e = CheckLine(*c.rcpt); e.failed()) {
          Refuse(t, Step::kRcpt, std::move(e), c.rcpt);
          break;
        }
      }
      const bool accepted = co_await Ask(conn, t, c);
      if (!accepted) break;
    }
    if (t.ok() && !chunk) co_await Ask(conn, t, data);
  }

  if (t.ok() && !one_flight) {
    bool sent = false;
    if (chunk) {
      sent = co_await BeforeTheEnd(conn, t, before_end);
      if (sent) sent = co_await WriteChunk(conn, t, limits_, bdat.bytes, *chunk, message_data);
    } else {
      sent = co_await WriteData(conn, t, limits_, message, before_end);
    }
    if (sent) co_await ReadEnd(conn, t, limits_);
  }
  if (!t.ok() && conn.broken()) t.session_lost = true;
  co_return t;
}

}  // namespace platform::smtp
