// SlapdTestServer.h - a throwaway OpenLDAP directory for tests: a configuration and a database of
// its own in a fresh temporary folder (loaded with slapadd), slapd listening on a free loopback
// port only, stopped by the PID in its pid file and removed when the object goes. The system's own
// slapd instance is never touched.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrova::test {

class TSlapdTestServer {
public:
  //! The suffix of the directory; people lie in "ou=people," and groups in "ou=groups," below it.
  static constexpr const char* kBaseDn = "dc=kestrova,dc=test";
  //! A service user that may read the directory, and its password.
  static constexpr const char* kReaderDn = "cn=reader,dc=kestrova,dc=test";
  static constexpr const char* kReaderPassword = "reader secret";

  //! Makes the directory with the base entries and the entries of the LDIF text (blank-line
  //! separated, as slapadd reads it), and starts it. With anonymousRead false only bound users
  //! may read. Throws std::runtime_error with the tools' output on failure.
  explicit TSlapdTestServer(const std::string& entries, bool anonymousRead = true);
  //! Stops the server and removes its folder.
  ~TSlapdTestServer();
  TSlapdTestServer(const TSlapdTestServer&) = delete;
  TSlapdTestServer& operator=(const TSlapdTestServer&) = delete;

  //! "ldap://127.0.0.1:<port>/".
  std::string Uri() const;
  int Port() const { return fPort; }
  //! Applies an LDIF change (ldapmodify as the directory's manager); throws with its output.
  void Modify(const std::string& ldif) const;
  //! Stops the server (the directory stays in the folder); Start runs it again on the same port.
  void Stop();
  void Start();
  //! The DN of a user or group below the base: "uid=<name>,ou=people,..." or "cn=<name>,ou=groups,...".
  static std::string UserDn(const std::string& name);
  static std::string GroupDn(const std::string& name);

private:
  void Run(const std::vector<std::string>& command) const;

  std::string fFolder;
  std::string fManagerPassword;
  int fPort = 0;
  pid_t fPid = 0;
};

}  // namespace kestrova::test
