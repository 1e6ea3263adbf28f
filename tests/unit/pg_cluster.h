// A throw-away PostgreSQL cluster for a test binary (scripts/pg-cluster),
// started once and stopped at exit. Tests call REQUIRE_PG_CLUSTER() and
// are skipped, with the reason, when the server's binaries are absent.
#ifndef MAILNOTIFY_TESTS_UNIT_PG_CLUSTER_H_
#define MAILNOTIFY_TESTS_UNIT_PG_CLUSTER_H_

#include <stdlib.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <optional>
#include <string>

namespace testing_pg {

// Runs `a` to its end on `io`, which a test keeps for all its calls: the
// client's pooled connections belong to the context that made them.
template <typename T>
T Await(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  io.restart();
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); },
                        boost::asio::detached);
  io.run();
  return std::move(*out);
}

class Cluster {
 public:
  static Cluster& Get() {
    static Cluster cluster;
    return cluster;
  }
  // "" when there is no cluster; then why().
  const std::string& url() const { return url_; }
  const std::string& why() const { return why_; }

 private:
  Cluster() {
    char pattern[] = "/tmp/pg_unit.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      why_ = "no temporary folder";
      return;
    }
    dir_ = pattern;
    FILE* out = ::popen((std::string(MN_PG_CLUSTER) + " start " + dir_ + " 2>&1").c_str(), "r");
    std::string text;
    char buffer[512];
    while (out && std::fgets(buffer, sizeof buffer, out)) text += buffer;
    const int status = out ? ::pclose(out) : -1;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (status == 0) {
      url_ = text;
    } else {
      why_ = text.empty() ? "scripts/pg-cluster failed" : text;
    }
  }
  ~Cluster() {
    if (!dir_.empty()) {
      const int status = std::system((std::string(MN_PG_CLUSTER) + " stop " + dir_ + " && rm -rf " + dir_).c_str());
      (void)status;
    }
  }
  std::string dir_;
  std::string url_;
  std::string why_;
};

}  // namespace testing_pg

// Skips the test when there is no cluster: absent binaries only; any other
// failure to start one fails it.
#define REQUIRE_PG_CLUSTER()                                                          \
  do {                                                                                \
    const auto& c = ::testing_pg::Cluster::Get();                                     \
    if (c.url().empty()) {                                                            \
      if (c.why().find("binaries are absent") != std::string::npos) GTEST_SKIP() << c.why(); \
      FAIL() << c.why();                                                              \
    }                                                                                 \
  } while (0)

#endif  // MAILNOTIFY_TESTS_UNIT_PG_CLUSTER_H_
