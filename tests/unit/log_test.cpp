#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::SetSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { platform::log::SetSinkForTesting(nullptr); }

  // The line without its "YYYY/MM/DD HH:MM:SS " stamp, which must be there.
  std::string Body(size_t i) const {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(lines_.at(i), stamp)) << lines_.at(i);
    return lines_.at(i).substr(20);
  }

  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineEndRules) {
  struct Case {
    std::string message, want;
  } cases[] = {
      {"init smtp mail done", "init smtp mail done\n"},
      {"init config fail : x \n", "init config fail : x \n"},  // trailing blank stays
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    platform::log::Write(cases[i].message);
    EXPECT_EQ(Body(i), cases[i].want);
  }
}

TEST_F(LogTest, PrintfAndPrintln) {
  platform::log::Printf("listening {} ...\n", ":8080");
  platform::log::Println("read config file:", "conf/default.json", "successfully");
  EXPECT_EQ(Body(0), "listening :8080 ...\n");
  EXPECT_EQ(Body(1), "read config file: conf/default.json successfully\n");
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) platform::log::Printf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), 1600u);
  static const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{100}\n$)");
  for (const auto& line : lines_) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(TimestampTest, LocalTimeWithLeadingZeros) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(platform::log::Timestamp(0), "1970/01/01 00:00:00");
  EXPECT_EQ(platform::log::Timestamp(1799999999), "2027/01/15 07:59:59");
}

}  // namespace
