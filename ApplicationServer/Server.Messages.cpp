// Server.Messages.cpp - the delivery of server messages on this node, the peer list and its
// addresses.
#include "Server.Messages.h"

#include <charconv>
#include <chrono>
#include <exception>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.ServerMessage.h"
#include "Common.Types.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Text.h"
#include "Socket.ClientConnection.h"

namespace kestrova {

namespace {

// Picks the sessions a server message names, hands it to them and passes copies on to peer nodes,
// and keeps the peer list that redirects are spread over. Local delivery collects its targets
// under the session list's lock and dispatches after releasing it. For the peers, a forwarder
// queues the message once per address, and each peer's thread takes it off and calls the send
// function, which builds a propagator that connects, logs in, posts and disconnects. The
// forwarder's mutex guards the queues, busy flags and stop flag, and one condition variable wakes
// both the threads and anyone waiting for idleness.
constexpr const char* kClassName = "TKSServer";

[[noreturn]] void RaiseAddress(const std::string& address, const std::string& why) {
  throw EServerError(kClassName, "ParsePeerAddress", 0, esError,
                     "The peer address \"" + address + "\" cannot be used: " + why);
}

// True when the session is one the message names.
bool Selected(IServerSession& session, int64_t targetSessionId, const std::string& granteeName,
              const std::string& computer) {
  // The three conditions are joined by "and"; -1 or an empty text switches its own condition off.
  // Session 7 of a user in group "Sales" is therefore selected by (-1, "Sales", "") but not by (8,
  // "Sales", "").
  if (targetSessionId != -1 && session.ID() != targetSessionId) return false;
  TRef<ISessionGrantee> grantee = session.Grantee();
  if (!granteeName.empty() && !SameText(grantee->GetName(), granteeName) && !grantee->IsMemberOf(granteeName))
    return false;
  if (!computer.empty() && !SameText(grantee->ISessionGrantee_GetGranteeComputer(), computer) &&
      !SameText(session.GetIPAddress(), computer))
    return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The peer list

TLoadBalancingNode::~TLoadBalancingNode() = default;

TLoadBalancingNodes::TLoadBalancingNodes() : fNodes(true) {}

TLoadBalancingNodes::~TLoadBalancingNodes() = default;

std::vector<std::string> LoadBalancingHosts(const std::string& setting) { return SplitString(setting, U';'); }

// The writer side is held over the emptying and all the additions, so a redirect or a listing sees
// the old list or the new one, never a half-filled one. The nodes are created anew, so their loads
// start again at 0.
void TLoadBalancingNodes::Refill(const std::string& setting) {
  fNodes.Lock(false);
  try {
    fNodes.Clear();
    for (const std::string& host : LoadBalancingHosts(setting)) fNodes.Add(new TLoadBalancingNode(host));
  } catch (...) {
    fNodes.Unlock(false);
    throw;
  }
  fNodes.Unlock(false);
}

void TLoadBalancingNodes::Clear() { fNodes.Clear(); }

std::vector<std::string> TLoadBalancingNodes::Hosts() const {
  std::vector<std::string> hosts;
  fNodes.ForEach([&](TLoadBalancingNode* const& node, int32_t) { hosts.push_back(node->Host); });
  return hosts;
}

int32_t TLoadBalancingNodes::Count() const { return fNodes.GetCount(); }

// The reader side suffices because the list itself is not changed and the load is atomic. The
// strict "<" keeps the earliest of equals: loads 2, 1, 1 pick the second node and become 2, 2, 1,
// so the next call picks the third.
std::string TLoadBalancingNodes::Redirect() {
  TLoadBalancingNode* chosen = nullptr;
  std::string host;
  fNodes.Lock(true);
  for (TLoadBalancingNode* node : fNodes)
    if (!chosen || node->Load.load() < chosen->Load.load()) chosen = node;
  // The node lives as long as the list's items; the text is taken while the lock is held, so that
  // a refill meanwhile frees nothing that is read.
  if (chosen) {
    host = chosen->Host;
    chosen->Load.fetch_add(1);
  }
  fNodes.Unlock(true);
  return host;
}

// Without brackets the first ":" ends the host, so an IPv6 address has to be bracketed: "fe80::1"
// is split into "fe80" and ":1" and refused for its port, while "[fe80::1]:9000" gives host
// "fe80::1" and port 9000.
TPeerAddress ParsePeerAddress(const std::string& address) {
  TPeerAddress result;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos) RaiseAddress(address, "the bracket is not closed");
    result.Host = address.substr(1, close - 1);
    const std::string rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') RaiseAddress(address, "only \":\" and a port may follow the bracket");
      port = rest.substr(1);
      // A bare ":" has to be refused here, since an empty port text further down means that no
      // port was given and leaves the default in place.
      if (port.empty()) RaiseAddress(address, "the port is missing after \":\"");
    }
  } else {
    const size_t colon = address.find(':');
    result.Host = address.substr(0, colon);
    if (colon != std::string::npos) {
      port = address.substr(colon + 1);
      if (port.empty()) RaiseAddress(address, "the port is missing after \":\"");
    }
  }
  if (result.Host.empty()) RaiseAddress(address, "it names no host");
  if (!port.empty()) {
    unsigned value = 0;
    // The end pointer is compared as well because from_chars stops without an error at the first
    // character that is no digit: "80a" would otherwise pass as 80. A sign or a blank in front
    // fails outright, and 70000 fails the range.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
      RaiseAddress(address, "the port is not a number from 1 to 65535");
    result.Port = static_cast<uint16_t>(value);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The delivery on this node

void DeliverServerMessage(IServerSessions& sessions, const TRef<IServerSession>& caller, int64_t targetSessionId,
                          const std::string& granteeName, const std::string& computer,
                          const TRef<IServerMessage>& message) {
  // The flag is kept apart from the id, because the 0 that stands in when there is no caller must
  // not exclude a session whose id happens to be 0.
  const bool hasCaller = static_cast<bool>(caller);
  const int64_t callerId = hasCaller ? caller->ID() : 0;
  // Holds references to the chosen sessions, so that the dispatch below can work from this list
  // after the lock is released instead of walking a session list that may be changing.
  std::vector<TRef<IServerSession>> selected;
  sessions.Lock(true);
  try {
    for (int32_t i = 0; i < sessions.Count(); ++i) {
      TRef<IServerSession> session = sessions.Get(i);
      if (!session || (hasCaller && session->ID() == callerId)) continue;
      if (Selected(*session, targetSessionId, granteeName, computer)) selected.push_back(session);
    }
  } catch (...) {
    sessions.Unlock(true);
    throw;
  }
  sessions.Unlock(true);

  // No lock is held while the listeners run; one that fails does not keep the message from the
  // others, nor the end of the session, nor the peers.
  for (const TRef<IServerSession>& session : selected) {
    try {
      session->DispatchServerMessage(message);
    } catch (const std::exception& e) {
      Log()->LogError("The server message could not be delivered to session " + std::to_string(session->ID()),
                      e.what());
    }
  }

  // Removal needs a definite target other than the caller and the end-session type; a broadcast to
  // -1 removes nothing, whatever its type. It comes after the dispatch, so that the session is
  // handed the message before it leaves the list.
  if (targetSessionId == -1 || (hasCaller && targetSessionId == callerId) || message->Type() != kEndSessionMessageType)
    return;
  // The reader side was released long before this point; the writer side is taken only now because
  // Delete changes the list.
  sessions.Lock(false);
  try {
    sessions.Delete(targetSessionId);
  } catch (...) {
    sessions.Unlock(false);
    throw;
  }
  sessions.Unlock(false);
}

// ---------------------------------------------------------------------------------------------
// TServerMessagePropagator

TServerMessagePropagator::TServerMessagePropagator(IksServer* server, std::string host)
    : fServer(server), fHost(std::move(host)) {}

TServerMessagePropagator::~TServerMessagePropagator() {
  try {
    Disconnect();
  } catch (...) {
    // A destructor reports nothing; the connection goes with the propagator.
  }
}

// The address is parsed before the connection object is made, so a malformed one raises with
// nothing to close. When a later step raises, the connection stays in the member until Disconnect
// or the destructor takes it down.
void TServerMessagePropagator::Connect() {
  TRef<IksServerConfiguration> config = fServer ? fServer->GetConfiguration() : TRef<IksServerConfiguration>();
  if (!config) throw EServerError("TServerMessagePropagator", "Connect", 0, esError, "The node has no configuration.");
  const TPeerAddress address = ParsePeerAddress(fHost);
  fSocketConnection = std::make_unique<TSocketClientConnection>();
  fSocketConnection->SetHost(address.Host);
  fSocketConnection->SetPort(address.Port);
  fSocketConnection->SetApplicationType(std::string(EnvApplicationType::ApplicationServer));
  std::vector<std::string> trusted;
  // Empty items, such as the one after a trailing ";", are left out, so that a setting of
  // separators alone gives an empty list and not a list of nameless files.
  for (const std::string& file : SplitString(config->PeerCertificates(), U';'))
    if (!file.empty()) trusted.push_back(file);
  fSocketConnection->SetTrustedCertificates(std::move(trusted));
  fSocketConnection->Connect();

  TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
  params->Add("serverHost", Variant(fHost));
  params->Add("username", Variant(config->PeerUserName()));
  params->Add("password", Variant(CryptPassword(config->PeerPassword())));
  params->Add("COMPUTER_NAME", Variant(Environment().Computer()));
  params->Add("COMPUTER_UID", Variant(Environment().GetComputerUID()));
  params->Add("APP_TYP", Variant(std::string(EnvApplicationType::ApplicationServer)));
  params->Add("loginRedirect", Variant(false));
  fSocketConnection->PostRequest(TRequests::Login, params.get(), results.get(), nullptr, false, 0, true, true);
  // An answer without "loginSuccess" counts as a refusal, as the default is false.
  if (!VarToBool(results->Value("loginSuccess", Variant(false))))
    throw EServerError("TServerMessagePropagator", "Connect", 0, esError, "The peer node %s refused the login of %s",
                       {Variant(fHost), Variant(config->PeerUserName())});
}

void TServerMessagePropagator::PropagateMessage(int64_t sessionId, const std::string& granteeName,
                                                const std::string& computer, const TRef<IServerMessage>& message,
                                                bool propagated) {
  // Stands outside the try block: when connecting or the login fails, the destructor closes what
  // was opened. From here on the connection is closed on both ways out, so each call makes its own
  // connection and login.
  Connect();
  try {
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add("session", Variant(sessionId));
    params->Add("user", Variant(granteeName));
    params->Add("host", Variant(computer));
    params->Add("message", Variant(message ? message->ToString() : std::string()));
    params->Add("propagated", Variant(propagated));
    fSocketConnection->PostRequest(TRequests::Message, params.get(), nullptr, nullptr, false, 0, true);
  } catch (...) {
    Disconnect();
    throw;
  }
  Disconnect();
}

void TServerMessagePropagator::Disconnect() {
  if (!fSocketConnection) return;
  // The member is emptied before the call, so that if Disconnect raises, the local pointer still
  // frees the connection and a second call, such as the destructor's, finds nothing to do.
  std::unique_ptr<TSocketClientConnection> connection = std::move(fSocketConnection);
  connection->Disconnect();
}

// The returned function keeps the bare server pointer, so the server has to outlive it and any
// forwarder that holds it. Each call rebuilds the message from its text and uses a propagator of
// its own, so peer threads calling at once share no connection.
TPeerSend PropagatorSend(IksServer* server) {
  return [server](const std::string& host, const TForwardedMessage& forwarded) {
    TRef<TServerMessage> message = MakeRef<TServerMessage>();
    message->FromString(forwarded.Message);
    TServerMessagePropagator propagator(server, host);
    propagator.PropagateMessage(forwarded.SessionId, forwarded.GranteeName, forwarded.Computer,
                                TRef<IServerMessage>(message.get()), true);
  };
}

// ---------------------------------------------------------------------------------------------
// TServerMessageForwarder

TServerMessageForwarder::TServerMessageForwarder(std::vector<std::string> hosts, size_t queueLength, TPeerSend send)
    : fQueueLength(queueLength < 1 ? 1 : queueLength), fSend(std::move(send)) {
  // A length of 0 was raised to 1 above, as it would drop every message. Each peer sits behind its
  // own pointer, so the address its thread receives stays valid; the threads start only once the
  // peer list is complete.
  for (std::string& host : hosts) {
    auto peer = std::make_unique<TPeer>();
    peer->Host = std::move(host);
    fPeers.push_back(std::move(peer));
  }
  for (auto& peer : fPeers) peer->Thread = std::thread([this, p = peer.get()] { Run(*p); });
}

TServerMessageForwarder::~TServerMessageForwarder() { Stop(); }

// A full queue costs only its own peer the message. With a length of 2 and two messages waiting,
// the third is dropped there and still queued for the others; the one being posted has left the
// queue and does not count. After Stop the call does nothing.
void TServerMessageForwarder::Forward(const TForwardedMessage& message) {
  std::vector<std::string> dropped;
  {
    std::lock_guard<std::mutex> lock(fLock);
    if (fStopping) return;
    for (auto& peer : fPeers) {
      if (peer->Queue.size() >= fQueueLength) {
        dropped.push_back(peer->Host);
        continue;
      }
      peer->Queue.push_back(message);
    }
  }
  // All are woken because every peer's thread waits on the same condition; a single wake-up could
  // reach one whose queue is empty. The drops are logged after the lock is released, so that
  // logging holds up no queue.
  fChanged.notify_all();
  for (const std::string& host : dropped)
    Log()->LogError("The server message for the peer node \"" + host + "\" is dropped: " +
                        std::to_string(fQueueLength) + " messages wait for it already",
                    kPropagationErrorDetail);
}

void TServerMessageForwarder::Run(TPeer& peer) {
  SetThreadName("Peer Messages");
  std::unique_lock<std::mutex> lock(fLock);
  for (;;) {
    fChanged.wait(lock, [&] { return fStopping || !peer.Queue.empty(); });
    if (fStopping) return;
    TForwardedMessage message = std::move(peer.Queue.front());
    peer.Queue.pop_front();
    // Set under the same lock as the removal from the queue, so that WaitIdle cannot find the
    // queue empty and the peer idle while this message is still to be posted.
    peer.Busy = true;
    lock.unlock();
    try {
      fSend(peer.Host, message);
    } catch (const std::exception& e) {
      Log()->LogError(e.what(), kPropagationErrorDetail);
    } catch (...) {
      // Nothing may leave this function: an exception escaping a thread ends the whole process.
      Log()->LogError("An error of no known kind", kPropagationErrorDetail);
    }
    lock.lock();
    peer.Busy = false;
    // Wakes WaitIdle, which may have been waiting for just this post to finish.
    fChanged.notify_all();
  }
}

// Blocks for as long as the posts in hand take. A second call, such as the destructor's after an
// explicit one, finds no joinable thread and returns. It must not run on a peer's thread, which
// would then have to join itself.
void TServerMessageForwarder::Stop() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fStopping = true;
    for (auto& peer : fPeers) peer->Queue.clear();
  }
  fChanged.notify_all();
  for (auto& peer : fPeers)
    if (peer->Thread.joinable()) peer->Thread.join();
}

bool TServerMessageForwarder::WaitIdle(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(fLock);
  // The condition is tested under the lock, first at once and then after each wake-up, so a bound
  // of 0 simply asks for the present state. False means that the bound passed with work left.
  return fChanged.wait_for(lock, bound, [&] {
    for (auto& peer : fPeers)
      if (peer->Busy || !peer->Queue.empty()) return false;
    return true;
  });
}

}  // namespace kestrova
