// Socket.Certificate.h - module Socket.Certificate: the self-signed certificate a node makes on
// its first start when it is given no certificate files, so that its own worker processes can
// reach it over TLS by trusting exactly that certificate.
#pragma once

#include <string>
#include <vector>

#include "Socket.Export.h"

namespace kestrova {

//! Makes a self-signed certificate (P-256 key, SHA-256, ten years) for the names (host names or
//! IP addresses, the first one also its common name) and writes it to certificateFile and the
//! unencrypted key to keyFile, mode 0600. Each file is written under a new name and moved into
//! place (ReplaceFileContent), so that a reader never sees half of one. Raises EFCreateError or
//! EWriteError naming the file, or Exception, on failure.
KS_SOCKET_API void MakeSelfSignedCertificate(const std::string& certificateFile, const std::string& keyFile,
                                             const std::vector<std::string>& names);

//! The self-signed certificate and key in dir ("socket-server.crt", "socket-server.key"): made
//! with the names "localhost", the host name and "127.0.0.1" when either file is missing, kept
//! otherwise. Returns the two paths (certificate, key).
KS_SOCKET_API std::pair<std::string, std::string> EnsureSelfSignedCertificate(const std::string& dir);

}  // namespace kestrova
