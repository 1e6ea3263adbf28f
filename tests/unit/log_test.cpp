#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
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

TEST_F(LogTest, ThreePartsMakeOneLine) {
  platform::log::Write("Send mail param: ", "{}", " \n");
  platform::log::Write("a", "", "");
  platform::log::Write("", "", "");
  platform::log::Write("x\n", "", "");
  EXPECT_EQ(Body(0), "Send mail param: {} \n");
  EXPECT_EQ(Body(1), "a\n");
  EXPECT_EQ(Body(2), "\n");
  EXPECT_EQ(Body(3), "x\n");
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

// The real stream, a pipe read slowly at first: lines from many threads,
// some far longer than a pipe's buffer or the logger's queue, come out whole,
// each exactly once, and each thread's in the order it logged them.
TEST(LogStderrTest, ConcurrentLinesThroughASlowPipeStayWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  ::close(fds[1]);

  std::string received;
  std::thread reader([&received, fd = fds[0]] {
    char buffer[4096];
    for (int reads = 0;; ++reads) {
      if (reads < 50) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });

  constexpr int kThreads = 8, kLines = 300;
  // Lines of a MiB and more are written from where they stand, not queued.
  auto payload = [](int t, int i) {
    return static_cast<std::size_t>(i % 100 == 7 ? 300000 + t : i % 150 == 11 ? (1 << 20) + t : 40);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) {
        platform::log::Printf("thread {} line {} {}", t, i, std::string(payload(t, i), 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  ::dup2(saved, STDERR_FILENO);  // the last write end closes: the reader ends
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  std::map<int, int> next;  // thread -> the line number expected next
  std::istringstream in(received);
  std::string line;
  // std::regex recurses per character: the long payload is checked apart.
  static const std::regex head(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d) line (\d+) $)");
  int count = 0;
  while (std::getline(in, line)) {
    std::size_t x = line.find('x');
    ASSERT_NE(x, std::string::npos) << line.substr(0, 80);
    std::string prefix = line.substr(0, x);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prefix, m, head)) << prefix;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    EXPECT_EQ(line.size() - x, payload(t, i));
    EXPECT_EQ(line.find_first_not_of('x', x), std::string::npos);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(received.back(), '\n');
}

TEST(TimestampTest, LocalTimeWithLeadingZeros) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(platform::log::Timestamp(0), "1970/01/01 00:00:00");
  EXPECT_EQ(platform::log::Timestamp(1799999999), "2027/01/15 07:59:59");
}

}  // namespace
