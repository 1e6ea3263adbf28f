#include "platform/postgres/client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "pg_cluster.h"

namespace {

namespace asio = boost::asio;
using namespace platform::postgres;
using platform::Result;

TEST(PostgresUrl, DisplayNamesTheServerWithoutThePassword) {
  struct Case {
    std::string url;
    std::string display;  // "" : refused
  };
  const Case cases[] = {
      {"postgres://mn:s3cr%40t@db.internal:5433/queue?sslmode=verify-full", "mn@db.internal:5433/queue"},
      {"postgresql://mn@/queue?host=/run/postgresql", "mn@/run/postgresql/queue"},
      {"postgresql://%2Frun%2Fpostgresql/queue", "/run/postgresql/queue"},
      {"postgres://mn:pw@[::1]/q", "mn@::1/q"},
      {"mysql://mn:pw@db/q", ""},
      {"postgres://mn:pw@db/q?nosuch=%zz", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> shown = Display(c.url);
    if (c.display.empty()) {
      ASSERT_FALSE(shown.ok()) << c.url;
      EXPECT_EQ(shown.error().text().find("pw"), std::string::npos) << shown.error().text();
    } else {
      ASSERT_TRUE(shown.ok()) << c.url << ": " << shown.error().text();
      EXPECT_EQ(*shown, c.display);
    }
  }
}

class PostgresClientTest : public ::testing::Test {
 protected:
  template <typename T>
  T Await(asio::awaitable<T> a) {
    return testing_pg::Await(io_, std::move(a));
  }
  asio::io_context io_;
};

// A statement over its time limit fails, its connection is dropped, and
// the next call is served by a new one.
TEST_F(PostgresClientTest, TimeLimitDropsTheConnection) {
  REQUIRE_PG_CLUSTER();
  Options options;
  options.url = testing_pg::Cluster::Get().url();
  options.connections = 1;
  options.call_time = std::chrono::milliseconds(300);
  Result<std::shared_ptr<Client>> client = NewClient(options);
  ASSERT_TRUE(client.ok());
  Result<Rows> slow = Await((*client)->Exec("SELECT pg_sleep(3)"));
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().text().find("timed out"), std::string::npos) << slow.error().text();
  Result<Rows> next = Await((*client)->Exec("SELECT 41 + 1"));
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->Int(0, 0), 42);
  (*client)->Close();
}

TEST_F(PostgresClientTest, FailedTransactionRollsBackAndServerErrorsKeepTheConnection) {
  REQUIRE_PG_CLUSTER();
  Options options;
  options.url = testing_pg::Cluster::Get().url();
  options.connections = 1;
  Result<std::shared_ptr<Client>> client = NewClient(options);
  ASSERT_TRUE(client.ok());
  Client& c = **client;
  ASSERT_TRUE(Await(c.Exec("DROP TABLE IF EXISTS t; CREATE TABLE t (v text)")).ok());
  platform::Error failed = Await(c.Transaction([](Session& s) -> asio::awaitable<platform::Error> {
    std::vector<Param> params = {Param::Text("kept?")};
    Result<Rows> r = co_await s.Exec("INSERT INTO t VALUES ($1)", std::move(params));
    if (!r.ok()) co_return r.error();
    r = co_await s.Exec(std::string_view("SELECT * FROM no_such_table"));
    co_return r.ok() ? platform::Error() : r.error();
  }));
  ASSERT_TRUE(failed.failed());
  EXPECT_NE(failed.text().find("no_such_table"), std::string::npos) << failed.text();
  Result<Rows> rows = Await(c.Exec("SELECT count(*) FROM t"));
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(rows->Int(0, 0), 0);
  c.Close();
}

TEST_F(PostgresClientTest, UnreachableServerFailsWithItsNameOnly) {
  Options options;
  options.url = "postgresql://mn:hunter2@/q?host=/nonexistent&connect_timeout=1";
  Result<std::shared_ptr<Client>> client = NewClient(options);
  ASSERT_TRUE(client.ok());
  Result<Rows> r = Await((*client)->Exec("SELECT 1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("postgres mn@/nonexistent/q: ", 0), 0u) << r.error().text();
  EXPECT_EQ(r.error().text().find("hunter2"), std::string::npos);
  (*client)->Close();
}

}  // namespace
