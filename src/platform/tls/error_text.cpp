#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/err.h>

#include <cctype>

#include "platform/tls/client.h"

namespace platform::tls {

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec == boost::beast::error::timeout) return "timed out";
  std::string text = ec.message();
  // OpenSSL's reason alone ("certificate verify failed"), without the
  // library name Asio appends.
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) text = reason;
  }
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace platform::tls
