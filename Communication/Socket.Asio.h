// Socket.Asio.h - what the client connection and the socket server share over Boost.Asio and
// OpenSSL: a TCP socket with an optional TLS layer on it, the socket options of a connection,
// and the mapping of socket errors to the transport's errors. Internal: included by this library's
// own files only (it carries Boost and OpenSSL headers).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>

#include "Socket.TCPConnection.h"

namespace kestrova::socketio {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

//! A TCP socket and, when the connection speaks TLS, the TLS stream over it. Operations go to
//! the TLS stream when there is one.
class TAsioStream {
public:
  TAsioStream(const asio::any_io_executor& executor, ssl::context* tls) : fSocket(executor) {
    if (tls) fTLS = std::make_unique<ssl::stream<tcp::socket&>>(fSocket, *tls);
  }
  tcp::socket& Socket() noexcept { return fSocket; }
  ssl::stream<tcp::socket&>* TLS() noexcept { return fTLS.get(); }
  bool IsTLS() const noexcept { return fTLS != nullptr; }

  template <class Buffers, class Handler>
  void AsyncReadSome(const Buffers& buffers, Handler&& handler) {
    if (fTLS) fTLS->async_read_some(buffers, std::forward<Handler>(handler));
    else fSocket.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void AsyncWrite(const Buffers& buffers, Handler&& handler) {
    if (fTLS) asio::async_write(*fTLS, buffers, std::forward<Handler>(handler));
    else asio::async_write(fSocket, buffers, std::forward<Handler>(handler));
  }
  //! Closes the socket, ignoring errors (pending operations end with operation_aborted).
  void Close() noexcept {
    error_code ignored;
    fSocket.shutdown(tcp::socket::shutdown_both, ignored);
    fSocket.close(ignored);
  }

private:
  tcp::socket fSocket;
  std::unique_ptr<ssl::stream<tcp::socket&>> fTLS;
};

//! No Nagle delay; TCP keep-alive after 5 s idle, probes every second.
inline void SetConnectionOptions(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int idle = 5, interval = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

//! True for the errors that mean the peer ended the stream.
inline bool IsClosedByPeer(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

//! Raises the transport's error for a failed socket operation.
[[noreturn]] inline void RaiseSocketError(const error_code& ec, const std::string& what) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) throw EIdConnClosedGracefully();
  if (ec == asio::error::not_connected || ec == asio::error::bad_descriptor) throw EIdNotConnected();
  throw EIdSocketError(ec.value(), what + ": " + ec.message());
}

//! TLS 1.2 at least, no compression, buffers released while a connection is idle.
inline void SetTLSDefaults(ssl::context& context) {
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

//! The text of OpenSSL's error for a failed TLS operation.
inline std::string TLSErrorText(const error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    char buffer[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buffer, sizeof buffer);
    text = buffer;
  }
  return text;
}

}  // namespace kestrova::socketio
