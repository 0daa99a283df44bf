// Server.Messages.h - module Server.Messages: server messages to the sessions of this node and to
// its peer nodes, and the peer list that also serves load balancing. The server object's
// ProcessServerMessage delivers through DeliverServerMessage and hands what it forwards to its
// peers' queues (TServerMessageForwarder), whose threads post each message to its peer through a
// short-lived client connection (TServerMessagePropagator) logged in with the peer account;
// LoadBalancingRedirect walks the node list (TLoadBalancingNodes).
//
// Locks: the delivery scans the session list under its reader side and calls no listener while
// it holds it; the end of a session takes the writer side alone. The node list has its own lock,
// held only for a scan or a refill; a node's load is an atomic count outside it. The forwarder's
// queues have one lock, never held while a message is posted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.Messages.h"
#include "Common.Rtl.ThreadList.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"

namespace kestrova {

//! The type of the message that ends the sessions it names.
inline constexpr uint32_t kEndSessionMessageType = 100001;
//! The port of a peer address that names none.
inline constexpr uint16_t kDefaultPeerPort = 8090;

//! One peer node of the setting "LoadBalancing".
class KS_SERVER_API TLoadBalancingNode : public TObject {
public:
  explicit TLoadBalancingNode(std::string host) : Host(std::move(host)) {}
  ~TLoadBalancingNode() override;

  //! The peer's address as the setting writes it: a host, or a host, ":" and a port.
  const std::string Host;
  //! The redirects handed to this peer since the node started; only ever increased.
  std::atomic<int32_t> Load{0};
};

//! The peer nodes of a node, in the order of the setting; the list owns them.
class KS_SERVER_API TLoadBalancingNodes {
public:
  TLoadBalancingNodes();
  ~TLoadBalancingNodes();
  TLoadBalancingNodes(const TLoadBalancingNodes&) = delete;
  TLoadBalancingNodes& operator=(const TLoadBalancingNodes&) = delete;

  //! Empties the list and fills it from the setting: each item between ";" is a node with load 0,
  //! empty items included and nothing trimmed; an empty setting gives no nodes.
  void Refill(const std::string& setting);
  //! Empties the list.
  void Clear();
  //! The peers' addresses, in order.
  std::vector<std::string> Hosts() const;
  int32_t Count() const;
  //! The address of the node with the smallest load (the first among equals), whose load grows by
  //! one; empty when there are no nodes. Two redirects at once may pick the same node.
  std::string Redirect();

private:
  TThreadObjectList<TLoadBalancingNode> fNodes;
};

//! The items of a "LoadBalancing" setting: n separators give n + 1 items; empty gives none.
KS_SERVER_API std::vector<std::string> LoadBalancingHosts(const std::string& setting);

//! A peer address taken apart.
struct TPeerAddress {
  std::string Host;
  uint16_t Port = kDefaultPeerPort;
};

//! "host", "host:port", "[v6]" or "[v6]:port"; without a port, 8090. An empty host, a port that is
//! not a number from 1 to 65535, or an unclosed bracket raises EServerError.
KS_SERVER_API TPeerAddress ParsePeerAddress(const std::string& address);

//! The delivery on this node: the message goes, in the list's order, to every session other than
//! the caller's id that the target id (-1: any), the grantee name (empty: any; a user or a group
//! of the user, letter case ignored for the user) and the computer (empty: any; the grantee's
//! computer or the session's address, letter case ignored) select. A delivery that fails is
//! logged and the others go on. An end-session message for another session's id then removes the
//! sessions of that id. The caller may be none (the node itself posts).
KS_SERVER_API void DeliverServerMessage(IServerSessions& sessions, const TRef<IServerSession>& caller,
                                        int64_t targetSessionId, const std::string& granteeName,
                                        const std::string& computer, const TRef<IServerMessage>& message);

class TSocketClientConnection;

//! Posts one server message to one peer node: connects, logs in with the peer account of the
//! node's configuration (as a server node, never redirected), posts the message as request 10000
//! and disconnects. The peer's certificate must be one of "PeerCertificates", or, without that
//! setting, pass the check of its chain and host name. Every failure is raised.
class KS_SERVER_API TServerMessagePropagator {
public:
  //! A propagator of the server (which outlives it) for the peer address.
  TServerMessagePropagator(IksServer* server, std::string host);
  ~TServerMessagePropagator();
  TServerMessagePropagator(const TServerMessagePropagator&) = delete;
  TServerMessagePropagator& operator=(const TServerMessagePropagator&) = delete;

  //! Connects and logs in; a peer that cannot be reached, is not trusted or refuses the login
  //! raises EServerError or the connection's error.
  void Connect();
  //! Connect, the message as request 10000, Disconnect (also when the request fails).
  void PropagateMessage(int64_t sessionId, const std::string& granteeName, const std::string& computer,
                        const TRef<IServerMessage>& message, bool propagated);
  //! Disconnects and frees the connection; nothing when there is none.
  void Disconnect();

private:
  IksServer* fServer;
  std::string fHost;
  std::unique_ptr<TSocketClientConnection> fSocketConnection;
};

//! A message on its way to the peers.
struct TForwardedMessage {
  int64_t SessionId = -1;
  std::string GranteeName = {};
  std::string Computer = {};
  //! The message's JSON text.
  std::string Message = {};
};

//! Posts a forwarded message to one peer address; raises when it could not.
using TPeerSend = std::function<void(const std::string& host, const TForwardedMessage& message)>;

//! The queues of the messages forwarded to the peers: one queue and one thread ("Peer Messages")
//! per peer, so that a slow or unreachable peer delays only its own messages. A queue holds at
//! most queueLength messages; one more is dropped with an error line. A failed post is logged with
//! "Error propagating server message to worker nodes." and the thread goes on with the next.
class KS_SERVER_API TServerMessageForwarder {
public:
  //! Starts a thread per peer address (in order; an address may repeat or be empty).
  TServerMessageForwarder(std::vector<std::string> hosts, size_t queueLength, TPeerSend send);
  //! Stops.
  ~TServerMessageForwarder();
  TServerMessageForwarder(const TServerMessageForwarder&) = delete;
  TServerMessageForwarder& operator=(const TServerMessageForwarder&) = delete;

  //! Queues the message for every peer; returns at once.
  void Forward(const TForwardedMessage& message);
  //! Ends every thread after the post in hand and joins it; what still waits is dropped.
  void Stop();
  //! Waits (bounded) until every queue is empty and no post is in hand; true when it is so.
  bool WaitIdle(std::chrono::milliseconds bound);

private:
  struct TPeer {
    std::string Host;
    std::deque<TForwardedMessage> Queue;
    bool Busy = false;
    std::thread Thread;
  };
  void Run(TPeer& peer);

  const size_t fQueueLength;
  const TPeerSend fSend;
  std::mutex fLock;
  std::condition_variable fChanged;
  bool fStopping = false;
  std::vector<std::unique_ptr<TPeer>> fPeers;
};

//! The way the node posts to a peer: a TServerMessagePropagator of the server, with the
//! propagated flag set.
KS_SERVER_API TPeerSend PropagatorSend(IksServer* server);

//! The detail of every error line of a failed forwarding.
inline constexpr const char* kPropagationErrorDetail = "Error propagating server message to worker nodes.";

}  // namespace kestrova
