// The shared client context, and the per-connection name check.
#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/tls/client.h"
#include "platform/tls/resumption.h"
#include "platform/tls/verify.h"

namespace platform::tls {

namespace {

boost::asio::ssl::context MakeClientContext() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  // Reads SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's store.
  SSL_CTX_set_default_verify_paths(native);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  EnableSessionCapture(native);
  return ctx;
}

}  // namespace

boost::asio::ssl::context& ClientContext() {
  // Built once (thread-safe static initialisation); afterwards only used to
  // make SSL objects, which OpenSSL allows from any thread.
  static boost::asio::ssl::context ctx = MakeClientContext();
  return ctx;
}

Error ExpectPeer(SSL* ssl, std::string_view host) {
  std::string name(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  // An empty name would switch the name check off altogether.
  if (name.empty()) return Error("no server name to check the certificate against");

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  if (!ec) {
    // An address is checked against the certificate's IP entries and never
    // sent as server name indication, which must be a host name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      return Error("cannot check the certificate against address " + name);
    return Error();
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
      SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return Error("cannot check the certificate against name " + name);
  return Error();
}

}  // namespace platform::tls
