// mn_smtp_sink: a fast SMTP server that accepts every mail and throws it away.
//
// It is the far end of the end-to-end benchmarks: the service delivers to it,
// and Postfix's smtp-source is run against it to show what the sink itself
// can take. It serves many sessions at once on a small pool of threads, one
// coroutine per session, one event loop per thread; it answers EHLO with PIPELINING, AUTH PLAIN LOGIN
// and, when given a certificate, STARTTLS; any AUTH is accepted with 235.
// It never checks what it is sent beyond finding the end of each command and
// of each message's data.
//
//   mn_smtp_sink [--listen ADDR:PORT] [--threads N] [--cert PEM --key PEM]
//                [--record FILE]
//
// With --record, the Subject line of every accepted message (its value, one
// line each) is appended to FILE before the message is answered: what the
// rolling run counts to find mails lost or sent twice.
//
// On SIGINT or SIGTERM it prints "messages N sessions M" on the standard
// output and exits with status 0; SIGUSR1 prints the same line and goes on.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::use_awaitable;

std::atomic<unsigned long long> g_messages{0};
std::atomic<unsigned long long> g_sessions{0};

constexpr std::string_view kEhloPlain =
    "250-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n";
constexpr std::string_view kEhloNoTls = "250-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n";

bool StartsWithNoCase(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\r';
}

// Appends the subject of each accepted message to a file, for all threads.
class Recorder {
 public:
  explicit Recorder(const std::string& path) : file_(std::fopen(path.c_str(), "ab")) {
    if (file_ == nullptr) {
      std::perror(path.c_str());
      std::exit(2);
    }
  }
  ~Recorder() { std::fclose(file_); }
  // `message` is the data as received; its first "Subject:" line counts.
  void Message(std::string_view message) {
    std::string_view subject;
    std::size_t at = 0;
    while (at < message.size()) {
      std::size_t eol = message.find('\n', at);
      std::string_view line = message.substr(at, eol == std::string_view::npos ? message.size() - at : eol - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;  // the end of the header
      if (line.size() >= 8 && StartsWithNoCase(line.substr(0, 8), "SUBJECT:")) {
        subject = line.substr(8);
        while (!subject.empty() && subject.front() == ' ') subject.remove_prefix(1);
        break;
      }
      if (eol == std::string_view::npos) break;
      at = eol + 1;
    }
    std::lock_guard lock(mu_);
    std::fwrite(subject.data(), 1, subject.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
  std::mutex mu_;
};

// What a session does next after the commands in its buffer are answered.
enum class Next { kRead, kStartTls, kClose };

// The protocol state of one session, apart from its stream: it takes the
// bytes received and produces the replies to send.
class Dialogue {
 public:
  Dialogue(bool offer_tls, Recorder* recorder) : offer_tls_(offer_tls), recorder_(recorder) {}

  // Consumes every complete command (or the data stage) in `in`, appending
  // replies to `out`; bytes of an incomplete line stay in `in`.
  Next Consume(std::string& in, std::string& out) {
    std::size_t pos = 0;
    Next next = Next::kRead;
    while (next == Next::kRead) {
      if (in_data_) {
        const std::size_t from = pos;
        const bool ended = ScanData(in, pos);
        if (recorder_ != nullptr) message_.append(in, from, pos - from);
        if (!ended) break;
        in_data_ = false;
        if (recorder_ != nullptr) {
          recorder_->Message(message_);
          message_.clear();
        }
        g_messages.fetch_add(1, std::memory_order_relaxed);
        out += "250 2.0.0 Ok: queued\r\n";
        continue;
      }
      std::size_t eol = in.find('\n', pos);
      if (eol == std::string::npos) break;
      std::string_view line(in.data() + pos, eol - pos);
      pos = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      next = Answer(line, out);
    }
    in.erase(0, pos);
    return next;
  }

  void TlsStarted() {
    offer_tls_ = false;
    auth_lines_ = 0;
  }

 private:
  Next Answer(std::string_view line, std::string& out) {
    if (auth_lines_ > 0) {  // a continuation line of AUTH
      if (--auth_lines_ == 0) {
        out += "235 2.7.0 Authentication successful\r\n";
      } else {
        out += "334 UGFzc3dvcmQ6\r\n";
      }
      return Next::kRead;
    }
    if (StartsWithNoCase(line, "EHLO")) {
      out += offer_tls_ ? kEhloPlain : kEhloNoTls;
    } else if (StartsWithNoCase(line, "HELO")) {
      out += "250 sink\r\n";
    } else if (StartsWithNoCase(line, "MAIL") || StartsWithNoCase(line, "RCPT") ||
               StartsWithNoCase(line, "RSET") || StartsWithNoCase(line, "NOOP")) {
      out += "250 2.1.0 Ok\r\n";
    } else if (StartsWithNoCase(line, "DATA")) {
      out += "354 End data with <CR><LF>.<CR><LF>\r\n";
      in_data_ = true;
      at_line_start_ = true;
      dot_state_ = 0;
    } else if (StartsWithNoCase(line, "AUTH")) {
      Auth(line, out);
    } else if (StartsWithNoCase(line, "STARTTLS") && offer_tls_) {
      out += "220 2.0.0 Ready to start TLS\r\n";
      return Next::kStartTls;
    } else if (StartsWithNoCase(line, "QUIT")) {
      out += "221 2.0.0 Bye\r\n";
      return Next::kClose;
    } else {
      out += "502 5.5.2 Error: command not recognized\r\n";
    }
    return Next::kRead;
  }

  // "AUTH PLAIN b64" is answered at once; "AUTH PLAIN" waits for one more
  // line, "AUTH LOGIN" for two (user name, password).
  void Auth(std::string_view line, std::string& out) {
    std::string_view rest = line.substr(4);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t blank = rest.find(' ');
    bool has_initial = blank != std::string_view::npos && blank + 1 < rest.size();
    if (StartsWithNoCase(rest, "LOGIN")) {
      auth_lines_ = has_initial ? 1 : 2;
      out += has_initial ? "334 UGFzc3dvcmQ6\r\n" : "334 VXNlcm5hbWU6\r\n";
    } else if (has_initial) {
      out += "235 2.7.0 Authentication successful\r\n";
    } else {
      auth_lines_ = 1;
      out += "334 \r\n";
    }
  }

  // Looks for the line "." that ends the data, from `pos` on; on success
  // `pos` is just past it. State carries over between calls, so the
  // terminator may be split across reads.
  bool ScanData(const std::string& in, std::size_t& pos) {
    while (pos < in.size()) {
      char c = in[pos++];
      switch (dot_state_) {
        case 0:  // inside a line, or at the start of one
          if (at_line_start_ && c == '.') {
            dot_state_ = 1;
          } else {
            at_line_start_ = c == '\n';
          }
          break;
        case 1:  // "." at the start of a line
          if (c == '\r') {
            dot_state_ = 2;
          } else if (c == '\n') {
            return Done();
          } else {
            dot_state_ = 0;
            at_line_start_ = false;
          }
          break;
        case 2:  // ".\r"
          if (c == '\n') return Done();
          dot_state_ = 0;
          at_line_start_ = false;
          break;
      }
    }
    return false;
  }

  bool Done() {
    dot_state_ = 0;
    at_line_start_ = true;
    return true;
  }

  bool offer_tls_;
  Recorder* recorder_;  // null: nothing recorded
  std::string message_;  // the data so far, when recording
  bool in_data_ = false;
  bool at_line_start_ = true;
  int dot_state_ = 0;
  int auth_lines_ = 0;
};

// Runs the dialogue over `stream` until the client quits, goes away, or asks
// for STARTTLS (then returns kStartTls with nothing left unread).
template <typename Stream>
asio::awaitable<Next> Converse(Stream& stream, Dialogue& dialogue, std::string_view greeting) {
  std::string in;
  std::string out(greeting);
  std::vector<char> chunk(16 * 1024);
  for (;;) {
    Next next = dialogue.Consume(in, out);
    if (!out.empty()) {
      co_await asio::async_write(stream, asio::buffer(out), use_awaitable);
      out.clear();
    }
    if (next != Next::kRead) co_return next;
    std::size_t n = co_await stream.async_read_some(asio::buffer(chunk), use_awaitable);
    in.append(chunk.data(), n);
  }
}

asio::awaitable<void> Session(tcp::socket socket, asio::ssl::context* tls, Recorder* recorder) {
  g_sessions.fetch_add(1, std::memory_order_relaxed);
  try {
    socket.set_option(tcp::no_delay(true));
    Dialogue dialogue(tls != nullptr, recorder);
    Next next = co_await Converse(socket, dialogue, "220 sink ESMTP\r\n");
    if (next == Next::kStartTls) {
      asio::ssl::stream<tcp::socket&> secure(socket, *tls);
      co_await secure.async_handshake(asio::ssl::stream_base::server, use_awaitable);
      dialogue.TlsStarted();
      co_await Converse(secure, dialogue, "");
      boost::system::error_code ignored;
      co_await secure.async_shutdown(asio::redirect_error(use_awaitable, ignored));
    }
  } catch (const boost::system::system_error&) {
    // The client went away; nothing to report.
  }
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, asio::ssl::context* tls, Recorder* recorder) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // a client that left before it was accepted, or a full file table
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Session(std::move(socket), tls, recorder), asio::detached);
  }
}

void PrintCounts() {
  std::printf("messages %llu sessions %llu\n", g_messages.load(), g_sessions.load());
  std::fflush(stdout);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: mn_smtp_sink [--listen ADDR:PORT] [--threads N] [--cert PEM --key PEM] "
               "[--record FILE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:25";
  unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::string cert, key, record;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) Usage();
    if (arg == "--listen") {
      listen = argv[++i];
    } else if (arg == "--threads") {
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (arg == "--cert") {
      cert = argv[++i];
    } else if (arg == "--key") {
      key = argv[++i];
    } else if (arg == "--record") {
      record = argv[++i];
    } else {
      Usage();
    }
  }
  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos || threads == 0 || cert.empty() != key.empty()) Usage();

  std::optional<asio::ssl::context> tls;
  if (!cert.empty()) {
    tls.emplace(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(cert);
    tls->use_private_key_file(key, asio::ssl::context::pem);
  }
  std::optional<Recorder> recorder;
  if (!record.empty()) recorder.emplace(record);
  tcp::endpoint endpoint(asio::ip::make_address(listen.substr(0, colon)),
                         static_cast<unsigned short>(std::atoi(listen.c_str() + colon + 1)));

  // One event loop per thread, each with its own listening socket on the
  // same port (SO_REUSEPORT): the kernel spreads the connections and a
  // session never wakes another thread.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (unsigned i = 0; i < threads; ++i) {
    auto& io = *loops.emplace_back(std::make_unique<asio::io_context>(1));
    auto& acceptor = *acceptors.emplace_back(std::make_unique<tcp::acceptor>(io));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    int one = 1;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    acceptor.bind(endpoint);
    acceptor.listen(4096);
    asio::co_spawn(io, Accept(acceptor, tls ? &*tls : nullptr, recorder ? &*recorder : nullptr),
                   asio::detached);
  }

  asio::io_context& first = *loops.front();
  asio::signal_set stop(first, SIGINT, SIGTERM);
  stop.async_wait([&](const boost::system::error_code&, int) {
    PrintCounts();
    for (auto& io : loops) io->stop();
  });
  asio::signal_set report(first, SIGUSR1);
  std::function<void(const boost::system::error_code&, int)> on_report =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        PrintCounts();
        report.async_wait(on_report);
      };
  report.async_wait(on_report);

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([io = loops[i].get()] { io->run(); });
  first.run();
  for (auto& t : pool) t.join();
  return 0;
}
