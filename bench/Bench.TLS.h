// Bench.TLS.h - the raw library's round trip the benchmarks of the native protocol compare with:
// a TLS ping-pong over Boost.Asio and OpenSSL on one loopback connection in this process, of as
// many bytes each way as one exchange of the protocol puts on the wire, no protocol of its own.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <string>
#include <thread>

namespace kestrova::bench {

//! Round trips per second of the ping-pong for seconds, the server's side on a thread of its own
//! with the certificate and key given.
inline double RawTLSRoundTrips(const std::string& certificate, const std::string& key, size_t requestBytes,
                               size_t answerBytes, double seconds) {
  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  using tcp = asio::ip::tcp;
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  ssl::context serverContext(ssl::context::tls_server), clientContext(ssl::context::tls_client);
  serverContext.use_certificate_chain_file(certificate);
  serverContext.use_private_key_file(key, ssl::context::pem);
  clientContext.set_verify_mode(ssl::verify_none);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread server([&] {
    asio::io_context sio;
    ssl::stream<tcp::socket> stream(sio, serverContext);
    acceptor.accept(stream.next_layer());
    stream.next_layer().set_option(tcp::no_delay(true));
    stream.handshake(ssl::stream_base::server);
    std::string in(requestBytes, '\0'), out(answerBytes, 'a');
    boost::system::error_code ec;
    while (!ec) {
      asio::read(stream, asio::buffer(in), ec);
      if (!ec) asio::write(stream, asio::buffer(out), ec);
    }
  });
  ssl::stream<tcp::socket> stream(io, clientContext);
  stream.next_layer().connect(acceptor.local_endpoint());
  stream.next_layer().set_option(tcp::no_delay(true));
  stream.handshake(ssl::stream_base::client);
  std::string out(requestBytes, 'r'), in(answerBytes, '\0');
  int64_t count = 0;
  const auto began = Clock::now();
  const auto stop = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < stop) {
    asio::write(stream, asio::buffer(out));
    asio::read(stream, asio::buffer(in));
    ++count;
  }
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  boost::system::error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.next_layer().close(ignored);
  server.join();
  return static_cast<double>(count) / took;
}

}  // namespace kestrova::bench
