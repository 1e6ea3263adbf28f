// Runs one coroutine to its end on a test's io_context and hands back what
// it returned; an exception it threw is thrown again here.
#ifndef MAILNOTIFY_TESTS_UNIT_RUN_ON_H_
#define MAILNOTIFY_TESTS_UNIT_RUN_ON_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace testing_support {

template <typename T>
boost::asio::awaitable<void> Into(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

template <typename T>
T RunOn(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, Into(std::move(task), out), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    io.stop();
  });
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace testing_support

#endif  // MAILNOTIFY_TESTS_UNIT_RUN_ON_H_
