// Server.Messages.cpp - the delivery of server messages on this node, the peer list and its
// addresses.
#include "Server.Messages.h"

#include <charconv>
#include <exception>

#include "Common.Exception.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Log.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Text.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TKSServer";

[[noreturn]] void RaiseAddress(const std::string& address, const std::string& why) {
  throw EServerError(kClassName, "ParsePeerAddress", 0, esError,
                     "The peer address \"" + address + "\" cannot be used: " + why);
}

// True when the session is one the message names.
bool Selected(IServerSession& session, int64_t targetSessionId, const std::string& granteeName,
              const std::string& computer) {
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
  const bool hasCaller = static_cast<bool>(caller);
  const int64_t callerId = hasCaller ? caller->ID() : 0;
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

  if (targetSessionId == -1 || (hasCaller && targetSessionId == callerId) || message->Type() != kEndSessionMessageType)
    return;
  sessions.Lock(false);
  try {
    sessions.Delete(targetSessionId);
  } catch (...) {
    sessions.Unlock(false);
    throw;
  }
  sessions.Unlock(false);
}

}  // namespace kestrova
