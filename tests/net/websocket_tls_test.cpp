// wss: a local TLS server with a certificate made here, signed by nobody the
// system trusts, must be refused: certificate verification is on.

#include "net/websocket_client.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <string>

namespace tvm::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Deleters so the OpenSSL key and certificate are freed when their unique_ptr goes out of scope.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

// A self-signed certificate for "localhost" (name and SAN), valid now.
std::pair<std::unique_ptr<EVP_PKEY, KeyFree>, std::unique_ptr<X509, CertFree>> self_signed_localhost() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  // The version field is zero-based, so 2 makes an X.509 v3 certificate, which extensions such as
  // the SAN need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity runs from an hour back to an hour ahead, so small clock differences cannot make the
  // certificate expired or not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  // Issuer equals subject: the certificate is self-signed, and no trusted authority vouches for
  // it.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(cert.get(), san, -1);
  // X509_add_ext adds its own copy, so the extension made here is freed.
  X509_EXTENSION_free(san);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {std::move(key), std::move(cert)};
}

// Written by the server's SNI callback during the handshake and read by the test after each
// connection attempt; the mutex orders those two sides.
struct SeenByServer {
  std::mutex mutex;
  std::string sni;
  bool sni_sent = false;
};

// Always returns OK so the handshake goes on and fails only on the client's verdict; a null name
// means the ClientHello carried no host name.
int remember_sni(SSL* ssl, int*, void* arg) {
  auto* seen = static_cast<SeenByServer*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->sni_sent = name != nullptr;
  seen->sni = name ? name : "";
  return SSL_TLSEXT_ERR_OK;
}

// Accepts TLS connections and tries the handshake on each; nothing more.
asio::awaitable<void> tls_server(tcp::acceptor acceptor, ssl::context& context) {
  for (;;) {
    // A failed handshake is swallowed by as_tuple and the loop waits for the next client;
    // cancelling makes the accept throw, which ends the coroutine.
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    ssl::stream<tcp::socket> tls(std::move(socket), context);
    (void)co_await tls.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  }
}

TEST(WebSocketTlsTest, ASelfSignedCertificateIsRefusedAndTheNameGoesOutAsSni) {
  auto runtime = runtime::build_runtime();
  auto [key, cert] = self_signed_localhost();
  ssl::context context(ssl::context::tls_server);
  ASSERT_EQ(SSL_CTX_use_certificate(context.native_handle(), cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(context.native_handle(), key.get()), 1);
  SeenByServer seen;
  SSL_CTX_set_tlsext_servername_callback(context.native_handle(), remember_sni);
  SSL_CTX_set_tlsext_servername_arg(context.native_handle(), &seen);

  // Port 0 lets the system choose a free port, read back on the next line.
  tcp::acceptor acceptor(runtime->io_context(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  // The server holds `context` by reference, so it must be stopped before `context` and `seen` are
  // destroyed.
  auto server = runtime::spawn(*runtime, tls_server(std::move(acceptor), context));

  struct Case {
    std::string url;
    bool sni_sent;
  };
  const Case cases[] = {
      // "localhost" may also resolve to ::1, where nobody listens: the client
      // must go on to 127.0.0.1.
      {fmt::format("wss://localhost:{}/", port), true},
      {fmt::format("wss://127.0.0.1:{}/", port), false},  // an address is never sent as SNI
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto ws = runtime::block_on(*runtime, ws_connect(c.url));
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().kind, WsErrorKind::kTls);
    // rfind with start 0 returns 0 only when the text begins with the prefix.
    EXPECT_EQ(ws.error().text.rfind("certificado TLS recusado", 0), 0u) << ws.error().text;
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.sni_sent, c.sni_sent);
    if (c.sni_sent) {
      EXPECT_EQ(seen.sni, "localhost");
    }
    // Cleared so a stale true from this case cannot pass the next one.
    seen.sni_sent = false;
  }

  // Cancel and join before leaving the scope.
  server.cancel();
  (void)runtime::block_on(*runtime, server.join());
}

}  // namespace
}  // namespace tvm::net
