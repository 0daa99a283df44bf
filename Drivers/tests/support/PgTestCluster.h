// PgTestCluster.h - a throwaway PostgreSQL cluster for tests and benchmarks: made by initdb in a
// fresh temporary folder (as the unprivileged user postgres when the process runs as root),
// listening on a free loopback port and on a socket in that folder, stopped and removed when the
// object goes. Local socket connections are trusted; TCP ones from the user kspass need its
// password, so that password logins can be tested too.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrova::test {

class TPgTestCluster {
public:
  //! The user whose logins over TCP need a password, and that password.
  static constexpr const char* kPasswordUser = "kspass";
  static constexpr const char* kPassword = "p@ss w0rd;'\"x";

  //! Makes and starts the cluster; throws std::runtime_error with the tools' output on failure.
  explicit TPgTestCluster(int maxPreparedTransactions = 10);
  //! Stops the cluster and removes its folder.
  ~TPgTestCluster();
  TPgTestCluster(const TPgTestCluster&) = delete;
  TPgTestCluster& operator=(const TPgTestCluster&) = delete;

  //! Stops the server and starts it again with another max_prepared_transactions.
  void Restart(int maxPreparedTransactions);
  //! The folder of the cluster (the socket lies in it).
  const std::string& Folder() const { return fFolder; }
  //! The loopback port.
  int Port() const { return fPort; }
  //! The socket folder and the port, as a storage's host text.
  std::string SocketHost() const { return fFolder + ":" + std::to_string(fPort); }
  //! The loopback address and the port, as a storage's host text.
  std::string TcpHost() const { return "127.0.0.1:" + std::to_string(fPort); }
  //! The superuser, reached over the socket without password.
  static std::string Superuser() { return "postgres"; }
  //! Runs statements as the superuser; throws with the server's message.
  void Execute(const std::string& sql, const std::string& database = "postgres") const;
  //! The first value of a query run as the superuser ("" when it has no row).
  std::string Query(const std::string& sql, const std::string& database = "postgres") const;

private:
  void Run(const std::vector<std::string>& command) const;
  void Configure(int maxPreparedTransactions);
  void Start() const;
  void Stop() const;

  std::string fFolder;
  int fPort = 0;
  bool fAsPostgres = false;
  uid_t fUid = 0;
  gid_t fGid = 0;
};

}  // namespace kestrova::test
