// Socket.Server.TLS.cpp - module Socket.Server: TLS straight on a connection's socket (the socket
// BIO, the negotiation, and the stream's reads and writes that go through OpenSSL or the plain
// socket), and the server's TLS context with its certificate.
#include "Socket.Server.h"

#include <string>
#include <tuple>

#include "Common.Environment.h"
#include "Common.Log.h"
#include "Common.Rtl.Format.h"
#include "Common.Utils.Files.h"
#include "Socket.Certificate.h"
#include "Socket.Server.Internal.h"

namespace kestrova {

using namespace socketio;

namespace {

// TLS 1.2 ciphers, in the server's order of preference: ECDHE with AEAD only.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
// TLS 1.3 suites, in the server's order: AES-128-GCM first, at about half the cipher's cost of
// AES-256-GCM on a bulk transfer.
constexpr const char* kTLS13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace

// ---------------------------------------------------------------------------------------------
// The stream of one connection

// OpenSSL's I/O on a socket descriptor, as its own socket BIO does it but without the signal a
// write to a closed connection raises (MSG_NOSIGNAL): a library does not get to ignore SIGPIPE
// for the process.
int SocketBIOWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return 0;
}

int SocketBIORead(BIO* bio, char* data, size_t size, size_t* read) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(fd, data, size, 0);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  // The end of the stream, or an error in errno.
  return 0;
}

long SocketBIOControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketBIOCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO* NewSocketBIO(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrova socket");
    BIO_meth_set_write_ex(m, SocketBIOWrite);
    BIO_meth_set_read_ex(m, SocketBIORead);
    BIO_meth_set_ctrl(m, SocketBIOControl);
    BIO_meth_set_create(m, SocketBIOCreate);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return bio;
}

void TServerStream::AsyncHandshake(std::function<void(const error_code&)> done) {
  error_code ec;
  fSocket.non_blocking(true, ec);
  if (!ec) fSSL = SSL_new(fTLS->native_handle());
  BIO* bio = ec || !fSSL ? nullptr : NewSocketBIO(static_cast<int>(fSocket.native_handle()));
  if (!ec && !bio) ec = LastSSLError();
  // The SSL owns the BIO from here.
  if (bio) SSL_set_bio(fSSL, bio, bio);
  // A write the socket could not take whole is finished by another thread from a moved buffer.
  if (fSSL) SSL_set_mode(fSSL, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record comes in one read of the socket rather than its header and its body in two; every
  // read goes through OpenSSL first, so bytes it holds ahead are never waited for on the socket.
  if (fSSL) SSL_set_read_ahead(fSSL, 1);
  if (ec) return Defer([done, ec](const error_code&, size_t) { done(ec); }, ec, 0);
  Handshake(std::move(done));
}

void TServerStream::AsyncReadSome(const asio::mutable_buffer& buffer, THandler done, bool defer) {
  if (!fSSL) return fSocket.async_read_some(buffer, std::move(done));
  // Nothing held by TLS: the wait comes first, rather than a read that mostly finds the socket
  // empty (the wait's arming reports bytes already there).
  if (defer && !SSL_has_pending(fSSL))
    return Wait(true, [this, buffer, done](const error_code& e) mutable {
      if (e) return done(e, 0);
      AsyncReadSome(buffer, std::move(done), false);
    });
  size_t got = 0;
  ERR_clear_error();
  errno = 0;
  const int r = SSL_read_ex(fSSL, buffer.data(), buffer.size(), &got);
  if (r == 1) return defer ? Defer(std::move(done), {}, got) : done({}, got);
  const int error = SSL_get_error(fSSL, r);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
    return Wait(error == SSL_ERROR_WANT_READ, [this, buffer, done](const error_code& e) mutable {
      if (e) return done(e, 0);
      AsyncReadSome(buffer, std::move(done), false);
    });
  if (!defer) return done(ErrorOf(error), 0);
  Defer(std::move(done), ErrorOf(error), 0);
}

TServerStream::TTry TServerStream::TryRead(char* data, size_t size, size_t& got, error_code& ec) {
  got = 0;
  while (got < size) {
    if (fReadError) {
      ec = fReadError;
      return got > 0 ? TTry::Written : TTry::Failed;
    }
    if (!fSSL) {
      const ssize_t n = ::recv(fSocket.native_handle(), data + got, size - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        fWaitWrite = false;
        return TTry::Blocked;
      }
      fReadError = n == 0 ? error_code(asio::error::eof) : error_code(errno, asio::error::get_system_category());
      continue;
    }
    size_t put = 0;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read_ex(fSSL, data + got, size - got, &put);
    if (r == 1) {
      got += put;
      continue;
    }
    const int error = SSL_get_error(fSSL, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      fWaitWrite = error == SSL_ERROR_WANT_WRITE;
      return TTry::Blocked;
    }
    fReadError = ErrorOf(error);
  }
  return TTry::Written;
}

void TServerStream::Handshake(std::function<void(const error_code&)> done) {
  ERR_clear_error();
  errno = 0;
  const int r = SSL_accept(fSSL);
  if (r == 1) return Defer([done](const error_code&, size_t) { done({}); }, {}, 0);
  const int error = SSL_get_error(fSSL, r);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
    return Wait(error == SSL_ERROR_WANT_READ, [this, done](const error_code& e) {
      if (e) return done(e);
      Handshake(done);
    });
  const error_code ec = ErrorOf(error);
  Defer([done, ec](const error_code&, size_t) { done(ec); }, ec, 0);
}

void TServerStream::WriteFrom(const asio::const_buffer& buffer, size_t at, THandler done) {
  while (at < buffer.size()) {
    size_t put = 0;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_write_ex(fSSL, static_cast<const char*>(buffer.data()) + at, buffer.size() - at, &put);
    if (r == 1) {
      at += put;
      continue;
    }
    const int error = SSL_get_error(fSSL, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
      return Wait(error == SSL_ERROR_WANT_READ, [this, buffer, at, done](const error_code& e) mutable {
        if (e) return done(e, at);
        WriteFrom(buffer, at, std::move(done));
      });
    return Defer(std::move(done), ErrorOf(error), at);
  }
  Defer(std::move(done), {}, at);
}

// Waits until the socket can be read (or written), then calls next.
void TServerStream::Wait(bool read, std::function<void(const error_code&)> next) {
  fSocket.async_wait(read ? tcp::socket::wait_read : tcp::socket::wait_write,
                     [next = std::move(next)](const error_code& e) { next(e); });
}

// Completes an operation through the executor, never inside the call that started it.
inline void TServerStream::Defer(THandler done, const error_code& ec, size_t count) {
  asio::post(fSocket.get_executor(), [done = std::move(done), ec, count] { done(ec, count); });
}

inline error_code TServerStream::ErrorOf(int error) {
  if (error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    return errno != 0 ? error_code(errno, asio::error::get_system_category()) : error_code(ssl::error::stream_truncated);
  return LastSSLError();
}

inline error_code TServerStream::LastSSLError() {
  const unsigned long code = ERR_get_error();
  return code ? error_code(static_cast<int>(code), asio::error::get_ssl_category())
              : error_code(ssl::error::stream_truncated);
}

// ---------------------------------------------------------------------------------------------
// The server's context

void TSocketServer::InitSSL(const std::string& key, const std::string& certificate, const std::string& root) {
  auto resolve = [](const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    return WithDelimiter(Environment().ApplicationDir()) + path;
  };
  std::string keyFile = resolve(key), certificateFile = resolve(certificate);
  const std::string rootFile = resolve(root);
  if (!keyFile.empty() || !certificateFile.empty()) {
    auto state = [](const std::string& path) { return RegularFileExists(path) ? std::string() : std::string("does not exsist"); };
    std::string text = "Initializing SSL: \r\n";
    text += Format("     Key: %s %s", {keyFile, state(keyFile)}) + "\r\n";
    text += Format("    Cert: %s %s", {certificateFile, state(certificateFile)}) + "\r\n";
    if (!rootFile.empty()) text += Format("    Root: %s %s", {rootFile, state(rootFile)});
    Log()->Log(text);
  }
  fImpl->TLS.reset();
  fImpl->ServingCertificate.clear();
  if (keyFile.empty() && certificateFile.empty()) {
    if (fSettings.AllowPlainTCP) return;
    const std::string dir =
        fSettings.SelfSignedCertificateDir.empty() ? Environment().ApplicationDataDir() : fSettings.SelfSignedCertificateDir;
    std::tie(certificateFile, keyFile) = EnsureSelfSignedCertificate(dir);
  } else if (keyFile.empty() || certificateFile.empty() || !RegularFileExists(keyFile) || !RegularFileExists(certificateFile)) {
    // Configured files that are not there: no silent fall-back to plain TCP.
    throw Exception("The server's certificate or key file is missing: " + certificateFile + ", " + keyFile);
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SetTLSDefaults(*context);
  context->set_verify_mode(ssl::verify_none);
  // The server's order of ciphers decides; TLS 1.2 offers only forward-secret exchanges with
  // authenticated encryption (TLS 1.3's suites are all of that kind).
  SSL_CTX_set_options(context->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cipher_list(context->native_handle(), kTLS12Ciphers);
  SSL_CTX_set_ciphersuites(context->native_handle(), kTLS13Suites);
  // Clients connect once and stay: no session cache or tickets to keep or send per connection.
  SSL_CTX_set_session_cache_mode(context->native_handle(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context->native_handle(), 0);
  const std::string password = fCertPassword;
  context->set_password_callback([password](std::size_t, ssl::context::password_purpose) { return password; });
  try {
    context->use_certificate_chain_file(certificateFile);
    context->use_private_key_file(keyFile, ssl::context::pem);
  } catch (const boost::system::system_error& error) {
    throw Exception("The server's certificate cannot be used (" + certificateFile + "): " + TLSErrorText(error.code()));
  }
  fImpl->TLS = context;
  fImpl->ServingCertificate = certificateFile;
}

}  // namespace kestrova
