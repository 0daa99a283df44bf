// Socket.ConnectionInfo.cpp - the connection-information record, this machine's facts and the
// client's side of the handshake.
#include "Socket.ConnectionInfo.h"

#include <sys/utsname.h>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Serialization.h"
#include "Common.SystemInfo.h"
#include "Socket.TCPConnection.h"

namespace kestrova {

// Carries a client's description of itself through JSON and over the wire. FillClientMachineInfo
// puts the local machine's facts into a record, ExchangeConnectionInfo sends it behind the
// greeting and takes in the server's answer. Writing and reading both use the property names
// published here, so renaming one breaks the exchange with a peer that still uses the old name.
// "refused" is marked KeepEmpty and is therefore written even when it is false.
KS_PUBLISH(TConnectionInfo, p) {
  p.Prop("clientConnectionID", &TConnectionInfo::fClientConnectionID);
  p.Prop("serverConnectionID", &TConnectionInfo::fServerConnectionID);
  p.Prop("app", &TConnectionInfo::fApp);
  p.Prop("MACAddress", &TConnectionInfo::fMACAddress);
  p.Prop("computer", &TConnectionInfo::fComputer);
  p.Prop("IPAddress", &TConnectionInfo::fIPAddress);
  p.Prop("os", &TConnectionInfo::fOS);
  p.Prop("reason", &TConnectionInfo::fReason);
  p.DateTime("lastConnected", &TConnectionInfo::fLastConnected);
  p.Prop("refused", &TConnectionInfo::fRefused).KeepEmpty();
  p.Prop("refusedReason", &TConnectionInfo::fRefusedReason);
}

TConnectionInfo::TConnectionInfo() = default;
TConnectionInfo::~TConnectionInfo() = default;

// A null source or one of another class makes the cast give null. A field added to the record
// needs its line here too, since ExchangeConnectionInfo hands the answer to its caller through
// this copy.
void TConnectionInfo::Assign(TPersistent* source) {
  auto* from = dynamic_cast<TConnectionInfo*>(source);
  if (!from || from == this) return;
  fClientConnectionID = from->fClientConnectionID;
  fServerConnectionID = from->fServerConnectionID;
  fApp = from->fApp;
  fMACAddress = from->fMACAddress;
  fComputer = from->fComputer;
  fIPAddress = from->fIPAddress;
  fOS = from->fOS;
  fReason = from->fReason;
  fLastConnected = from->fLastConnected;
  fRefused = from->fRefused;
  fRefusedReason = from->fRefusedReason;
}

std::string TConnectionInfo::ToString() { return TKSPersistent::ToString(kJSONTextOptions); }

void TConnectionInfo::FromString(const std::string& text) {
  try {
    TKSPersistent::FromString(text, kJSONTextReadOptions);
  } catch (const EMalformedInput&) {
    // Caught first and passed on as it is, so that it does not get the prefix put on below.
    throw;
  } catch (const Exception& e) {
    // A value of the wrong kind (an unknown reason, a text for a number): bad input as well.
    throw EMalformedInput("Connection information: " + e.Message());
  }
}

std::string OSDescription() {
  utsname name{};
  if (::uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

void FillClientMachineInfo(TConnectionInfo& info) {
  info.fComputer = Environment().Computer();
  const std::vector<std::string> addresses = LocalIPAddresses();
  info.fIPAddress = addresses.empty() ? std::string() : addresses.back();
  const std::vector<std::string> hardware = GetMACAddresses();
  info.fMACAddress = hardware.empty() ? std::string() : hardware.back();
  info.fOS = OSDescription();
}

void ExchangeConnectionInfo(TTCPConnection& connection, TConnectionInfo& request, TConnectionInfo& reply,
                            const std::string& className) {
  connection.WriteAllString(std::string(kKestrovaMagic) + request.ToString());
  const std::string text = connection.ReadJSONText(kMaxConnectionInfoSize);
  // An empty text counts as no answer in time, which keeps it apart from an answer that cannot be
  // parsed.
  if (text.empty()) throw EIdReadTimeout();
  // Parsed into a local record and copied only at the end: a malformed answer or a refusal leaves
  // by exception before reply is touched.
  TConnectionInfo answer;
  answer.FromString(text);
  if (answer.fRefused) throw EClientError(className, "ExchangeConnectionInfo", -1, esError, answer.fRefusedReason);
  reply.Assign(&answer);
}

}  // namespace kestrova
