#include "api/v1/mail/implicit_tls.h"

namespace mail {

boost::asio::awaitable<platform::Error> sendSMTPMailTLS(
    const std::string&, const std::vector<std::string>&, const std::string&, const std::string&,
    const platform::smtp::PlainAuth*, const std::string& server, const std::string&) {
  co_return platform::Error("tls dial error: delivery to " + server + ":465 is not available yet");
}

}  // namespace mail
