// Socket.ConnectionInfo.h - module Socket.ConnectionInfo: TConnectionInfo, the record a native
// client describes itself with when it connects and that the server answers completed, and the
// client's side of the handshake (the server's side is in Socket.ServerConnection, beside the
// connection records it finds and makes).
//
// Handshake: the client writes the 8 bytes "KESTrOVa" and, right behind them, the UTF-8 JSON of
// its TConnectionInfo, without a count; the server answers with the JSON of the completed record,
// without a count. Messages follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Common.Classes.Persistent.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Serialization.Properties.h"
#include "Socket.Export.h"

namespace kestrova {

class TTCPConnection;

//! Why a client connects.
enum TConnectionReason : uint8_t {
  crConnect = 0,    //!< a first connection
  crReconnect = 1,  //!< a connection again after the TCP connection was lost
};
KS_ENUM_TYPE(TConnectionReason, "crConnect", "crReconnect")

//! The greeting that opens the native protocol, compared byte by byte.
inline constexpr std::string_view kKestrovaMagic = "KESTrOVa";
//! The largest connection-information text either side reads.
inline constexpr size_t kMaxConnectionInfoSize = 65536;

//! A client's description of itself and the server's answer to it. Published, in this order:
//! "clientConnectionID", "serverConnectionID", "app", "MACAddress", "computer", "IPAddress",
//! "os", "reason", "lastConnected", "refused" (always written), "refusedReason".
class KS_SOCKET_API TConnectionInfo : public TKSPersistent {
  KS_PUBLISHED(TConnectionInfo, TKSPersistent)
  //! Reason crConnect, both identifiers 0, empty texts, time 0, not refused.
  TConnectionInfo();
  ~TConnectionInfo() override;

  //! Copies all eleven fields from another TConnectionInfo; any other source is ignored.
  void Assign(TPersistent* source) override;
  using TKSPersistent::FromString;
  using TKSPersistent::ToString;
  //! The JSON text: defaults and empty values left out, except "refused".
  std::string ToString();
  //! Reads the JSON text; bad input raises EMalformedInput and keeps the record as it was.
  void FromString(const std::string& text);

  //! The client's own identifier.
  int64_t fClientConnectionID = 0;
  //! The server-side connection record's identifier; 0 from a client that has none.
  int64_t fServerConnectionID = 0;
  //! The client kind (application type).
  std::string fApp;
  //! A hardware address of the client machine.
  std::string fMACAddress;
  //! The client machine's name.
  std::string fComputer;
  //! An IP address of the client machine.
  std::string fIPAddress;
  //! The client's operating system.
  std::string fOS;
  //! Why the client connects.
  TConnectionReason fReason = crConnect;
  //! Server time (UTC) of the connection.
  TDateTime fLastConnected = 0;
  //! The server refuses the connection.
  bool fRefused = false;
  //! What the client shows on refusal.
  std::string fRefusedReason;
};

//! This machine's facts as a client sends them: computer name, the last local IP address and the
//! last hardware address (each left empty when the machine has none) and the operating system.
KS_SOCKET_API void FillClientMachineInfo(TConnectionInfo& info);

//! The operating system as a client describes it ("Linux 6.1.0-18-amd64 x86_64").
KS_SOCKET_API std::string OSDescription();

//! The client's side of the handshake: writes the greeting and the record in one write, reads
//! the server's answer (within the connection's read time-out) into reply. A refusal raises
//! EClientError (class className, method "ExchangeConnectionInfo", code -1, esError, the refusal
//! reason) and leaves reply as it was; an answer that is not a record raises EMalformedInput,
//! none at all EIdReadTimeout.
KS_SOCKET_API void ExchangeConnectionInfo(TTCPConnection& connection, TConnectionInfo& request,
                                          TConnectionInfo& reply, const std::string& className);

}  // namespace kestrova
