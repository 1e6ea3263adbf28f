// The Redis seam: URLs and the pooled client against a scripted server on
// loopback.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "platform/redis/client.h"
#include "platform/redis/url.h"
#include "run_on.h"

namespace {

namespace asio = boost::asio;
using platform::redis::ParseUrl;
using platform::redis::Url;

struct UrlCase {
  std::string text;
  Url::Kind kind;
  std::string host, port, path;
  std::uint32_t db;
  std::string user, password, display;
};

TEST(RedisUrl, Parses) {
  const UrlCase cases[] = {
      {"redis://127.0.0.1:6379/0", Url::Kind::kTcp, "127.0.0.1", "6379", "", 0, "", "",
       "redis://127.0.0.1:6379/0"},
      {"redis://cache", Url::Kind::kTcp, "cache", "6379", "", 0, "", "", "redis://cache:6379/0"},
      {"rediss://:p%40ss%3Aw@cache.example:6380/3", Url::Kind::kTls, "cache.example", "6380", "", 3,
       "", "p@ss:w", "rediss://cache.example:6380/3"},
      {"redis://ann:secret@[::1]:7000/2", Url::Kind::kTcp, "::1", "7000", "", 2, "ann", "secret",
       "redis://[::1]:7000/2"},
      {"redis://secret@host/", Url::Kind::kTcp, "host", "6379", "", 0, "", "secret",
       "redis://host:6379/0"},
      {"unix:///run/redis.sock?db=5", Url::Kind::kUnix, "", "6379", "/run/redis.sock", 5, "", "",
       "unix:///run/redis.sock?db=5"},
      {"unix://:pw@/run/redis.sock", Url::Kind::kUnix, "", "6379", "/run/redis.sock", 0, "", "pw",
       "unix:///run/redis.sock?db=0"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Result<Url> url = ParseUrl(c.text);
    ASSERT_TRUE(url.ok()) << url.error().text();
    EXPECT_EQ(url->kind, c.kind);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->db, c.db);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->Display(), c.display);
  }
}

TEST(RedisUrl, RefusesWithoutQuotingTheUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://:hunter2@h", "redis url: unknown scheme \"http\"; use redis://, rediss:// or unix://"},
      {"127.0.0.1:6379", "redis url: no scheme; use redis://, rediss:// or unix://"},
      {"redis://:hunter2@h:99999", "redis url: the port must be a number from 0 to 65535"},
      {"redis://:hunter2@h/x", "redis url: the path must be a database number"},
      {"redis://:hunter2@", "redis url: no host"},
      {"redis://:hunter2@h:", "redis url: the port must be a number from 0 to 65535"},
      {"redis://:hunter2@h:63 79", "redis url: the port must be a number from 0 to 65535"},
      {"redis://:hunter2@[::1", "redis url: missing ']' after an IPv6 address"},
      {"redis://:hunter2@[::1]6379", "redis url: unexpected text after ']'"},
      {"redis://:hunter2@[[::1]:6379", "redis url: a bracket out of place in the host"},
      {"redis://:hunter2@cache]:6379", "redis url: a bracket out of place in the host"},
      {"redis://:hunter2%4@h", "redis url: bad percent-encoding in the credentials"},
      {"unix://:hunter2@relative.sock", "redis url: a unix:// URL names an absolute socket path"},
  };
  for (const auto& [text, why] : cases) {
    platform::Result<Url> url = ParseUrl(text);
    ASSERT_FALSE(url.ok()) << text;
    EXPECT_EQ(url.error().text(), why);
    EXPECT_EQ(url.error().text().find("hunter2"), std::string::npos);
  }
}

// A server on loopback that answers each command line with the next
// scripted reply, or stays silent when there is none (with `repeat`, the
// last reply again and again).
class ScriptedRedis {
 public:
  explicit ScriptedRedis(asio::io_context& io, std::vector<std::string> replies, bool repeat = false)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        replies_(std::move(replies)),
        repeat_(repeat) {
    asio::co_spawn(io, Accept(), asio::detached);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  const std::vector<std::string>& commands() const { return commands_; }
  int connections() const { return connections_; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(acceptor_.get_executor(), Serve(std::move(socket)), asio::detached);
    }
  }
  // Reads "*N" then N pairs of "$len" and the argument; records the first.
  asio::awaitable<void> Serve(asio::ip::tcp::socket socket) {
    asio::streambuf buffer;
    auto line = [&]() -> asio::awaitable<std::optional<std::string>> {
      auto [ec, n] = co_await asio::async_read_until(socket, buffer, "\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 2);
      buffer.consume(n);
      co_return text;
    };
    for (;;) {
      std::optional<std::string> head = co_await line();
      if (!head) co_return;
      int args = std::stoi(head->substr(1));
      std::string command;
      for (int i = 0; i < args; ++i) {
        co_await line();
        std::optional<std::string> arg = co_await line();
        if (!arg) co_return;
        if (i == 0) command = *arg;
        else command += " " + *arg;
      }
      commands_.push_back(command);
      if (next_ == replies_.size() && repeat_ && next_ > 0) --next_;
      if (next_ == replies_.size()) continue;  // silent from here on
      std::string reply = replies_[next_++];
      co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::string> replies_;
  bool repeat_;
  std::size_t next_ = 0;
  std::vector<std::string> commands_;
  int connections_ = 0;
};

using testing_support::RunOn;

platform::redis::Options OptionsFor(unsigned short port, std::string url_suffix = "") {
  platform::redis::Options options;
  options.url = ParseUrl("redis://127.0.0.1:" + std::to_string(port) + url_suffix).value();
  options.call_time = std::chrono::milliseconds(300);
  options.connect_time = std::chrono::milliseconds(300);
  return options;
}

TEST(RedisClient, LogsInSelectsAndReusesOneConnection) {
  asio::io_context io;
  ScriptedRedis server(io, {"+OK\r\n", "+OK\r\n", "*2\r\n$1\r\na\r\n:7\r\n", "$-1\r\n"});
  platform::redis::Options options = OptionsFor(server.port(), "/4");
  options.password = "from-env";
  auto client = platform::redis::NewClient(options);
  platform::Result<platform::redis::Reply> r1 = RunOn(io, client->Command({"GET", "x"}));
  ASSERT_TRUE(r1.ok()) << r1.error().text();
  ASSERT_EQ(r1->type, platform::redis::Reply::Type::kArray);
  ASSERT_EQ(r1->elements.size(), 2u);
  EXPECT_EQ(r1->elements[0].str, "a");
  EXPECT_EQ(r1->elements[1].integer, 7);
  platform::Result<platform::redis::Reply> r2 = RunOn(io, client->Command({"GET", "y"}));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->type, platform::redis::Reply::Type::kNil);
  EXPECT_EQ(server.commands(),
            (std::vector<std::string>{"AUTH from-env", "SELECT 4", "GET x", "GET y"}));
  EXPECT_EQ(server.connections(), 1);
  client->Close();
}

TEST(RedisClient, ASilentServerTimesOutAndItsConnectionIsDropped) {
  asio::io_context io;
  ScriptedRedis server(io, {});
  auto client = platform::redis::NewClient(OptionsFor(server.port()));
  auto start = std::chrono::steady_clock::now();
  platform::Result<platform::redis::Reply> r = RunOn(io, client->Command({"PING"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "redis redis://127.0.0.1:" + std::to_string(server.port()) + "/0: timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  platform::Result<platform::redis::Reply> again = RunOn(io, client->Command({"PING"}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(server.connections(), 2);  // the timed-out one was not reused
}

TEST(RedisClient, ScriptsLoadOnNoscriptAndErrorRepliesAreValues) {
  asio::io_context io;
  ScriptedRedis server(io, {"-NOSCRIPT No matching script\r\n", "$40\r\n0123456789012345678901234567890123456789\r\n",
                            ":1\r\n", "-WRONGTYPE Operation\r\n"});
  auto client = platform::redis::NewClient(OptionsFor(server.port()));
  platform::redis::Script script("return 1");
  platform::Result<platform::redis::Reply> r = RunOn(io, client->Eval(script, {"k"}, {"a"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->integer, 1);
  ASSERT_EQ(server.commands().size(), 3u);
  EXPECT_EQ(server.commands()[0], "EVALSHA e0e1f9fabfc9d4800c877a703b823ac0578ff8db 1 k a");
  EXPECT_EQ(server.commands()[1], "SCRIPT LOAD return 1");
  EXPECT_EQ(server.commands()[2], server.commands()[0]);
  platform::Result<platform::redis::Reply> e = RunOn(io, client->Command({"INCR", "k"}));
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->is_error());
  EXPECT_EQ(e->str, "WRONGTYPE Operation");
}

TEST(RedisClient, AfterAFailedDialCallsFailAtOnceUntilTheBackoffEnds) {
  unsigned short port;
  {
    asio::io_context probe;
    asio::ip::tcp::acceptor a(probe, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }  // closed: nothing listens there now
  struct Counting : platform::redis::Observer {
    void RedisCall(std::chrono::steady_clock::duration, bool) override {}
    void RedisFailed() override { ++failed; }
    void RedisState(bool u) override { up = u; }
    int failed = 0;
    bool up = true;
  } observer;
  platform::redis::Options options = OptionsFor(port);
  options.observer = &observer;
  asio::io_context io;
  auto client = platform::redis::NewClient(options);
  platform::Result<platform::redis::Reply> first = RunOn(io, client->Command({"PING"}));
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().text().find("connection refused"), std::string::npos) << first.error().text();
  platform::Result<platform::redis::Reply> second = RunOn(io, client->Command({"PING"}));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), first.error().text());
  EXPECT_EQ(observer.failed, 2);
  EXPECT_FALSE(observer.up);
}

asio::awaitable<void> Ping(platform::redis::Client& client, std::atomic<int>& ok) {
  std::vector<std::string> ping = {"PING"};
  platform::Result<platform::redis::Reply> r = co_await client.Command(std::move(ping));
  if (r.ok() && r->str == "PONG") ++ok;
}

TEST(RedisClient, ServingThreadsShareOneClientEachWithItsOwnConnections) {
  asio::io_context server_io;
  ScriptedRedis server(server_io, {"+PONG\r\n"}, /*repeat=*/true);
  std::thread server_thread([&server_io] {
    auto work = asio::make_work_guard(server_io);
    server_io.run();
  });
  platform::redis::Options options = OptionsFor(server.port());
  options.connections = 2;
  options.call_time = std::chrono::milliseconds(5000);
  options.connect_time = std::chrono::milliseconds(5000);
  auto client = platform::redis::NewClient(options);
  constexpr int kThreads = 4, kCalls = 40;
  std::atomic<int> ok{0};
  // The contexts outlive the client's connections, as the server's do.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    asio::io_context& io = *contexts.emplace_back(std::make_unique<asio::io_context>(1));
    threads.emplace_back([&io, &client, &ok] {
      // Several calls at once on each thread: more than its two connections.
      for (int i = 0; i < kCalls; ++i) {
        asio::co_spawn(io, Ping(*client, ok), asio::detached);
      }
      io.run();
    });
  }
  for (std::thread& t : threads) t.join();
  client->Close();
  contexts.clear();
  asio::post(server_io, [&server_io] { server_io.stop(); });
  server_thread.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_LE(server.connections(), kThreads * 2);
}

}  // namespace
