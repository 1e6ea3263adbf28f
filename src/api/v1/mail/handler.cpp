#include "api/v1/mail/handler.h"

namespace mail {

boost::asio::awaitable<void> SendMailHandler(platform::http::ResponseWriter& w,
                                             platform::http::Request& r) {
  (void)r;
  w.SetHeader("Content-Type", "application/json");
  w.Write("{}");
  co_return;
}

}  // namespace mail
