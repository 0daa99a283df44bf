// TestRelay.h - a small TCP relay between a session and its server, on loopback: it counts the
// connections it carries (one per connect or reconnect, so one per handshake) and cuts them all
// on request, as a network that fails between two requests, or each after a count of bytes
// towards the client, as one that fails in the middle of an answer, or towards the target, as one
// that fails in the middle of an upload. TLS passes through it untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrova::test {

struct TRelayImpl;

//! Relays a free loopback port to a target port on 127.0.0.1.
class TTestRelay {
public:
  //! Listening at once, on a port of its own.
  explicit TTestRelay(uint16_t targetPort);
  //! Cuts every connection and stops.
  ~TTestRelay();
  TTestRelay(const TTestRelay&) = delete;
  TTestRelay& operator=(const TTestRelay&) = delete;

  //! The relay's own port.
  uint16_t Port() const;
  //! "127.0.0.1:<port>" of the relay.
  std::string Address() const;
  //! The connections accepted so far.
  int Accepted() const;
  //! Closes every connection carried now (both sides); later ones are relayed again. Returns when
  //! they are closed.
  void CutAll();
  //! From now on every connection, carried now or later, is closed (both sides) once it has
  //! relayed that many more bytes towards the client, as a network that fails in the middle of an
  //! answer; a negative count relays everything again. Returns once it holds.
  void CutAfter(int64_t bytes);
  //! The same towards the target: every connection is closed (both sides) once it has relayed that
  //! many more bytes towards the target, as a network that fails in the middle of an upload; a
  //! negative count relays everything again. Returns once it holds.
  void CutTowardsTargetAfter(int64_t bytes);
  //! The connections closed so far by either count.
  int CutsMade() const;

private:
  std::unique_ptr<TRelayImpl> fImpl;
};

}  // namespace kestrova::test
