// PgTestCluster.cpp - making, starting, stopping and removing the throwaway cluster.
#include "PgTestCluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "LoopbackPort.h"

namespace kestrova::test {

namespace {

// Builds a private PostgreSQL server with initdb and pg_ctl and talks to it through libpq. The
// constructor makes the folder, picks a port, writes the configuration and starts the server, in
// that order, because each step uses what the one before left behind. The command line tools go
// through Run, which turns a failed exit into an exception carrying the tool's output; SQL goes
// through Query, over a new connection for each call. The folder holds the data, the logs and the
// socket, so removing it after Stop clears away the whole cluster.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Closes the connection on every way out of Query, the throwing ones included; libpq wants
// PQfinish even for a connection that failed.
struct TConnection {
  PGconn* Conn;
  ~TConnection() { PQfinish(Conn); }
};

}  // namespace

TPgTestCluster::TPgTestCluster(int maxPreparedTransactions) {
  std::string tmpl = "/tmp/ks-pg-XXXXXX";
  // mkdtemp writes the chosen name over the X characters in place, hence the mutable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  fFolder = tmpl;
  if (geteuid() == 0) {
    // The server refuses to run as root: the cluster belongs to the postgres user.
    passwd* pw = getpwnam("postgres");
    if (!pw) throw std::runtime_error("running as root needs the user postgres (Debian's postgresql package makes it)");
    fAsPostgres = true;
    fUid = pw->pw_uid;
    fGid = pw->pw_gid;
    // mkdtemp makes the folder for its owner alone, so postgres could not enter it while root owns
    // it.
    if (chown(fFolder.c_str(), fUid, fGid) != 0) throw std::runtime_error("cannot give the cluster folder to postgres");
  }
  fPort = FreeLoopbackPort();
  try {
    Run({"initdb", "-D", fFolder + "/data", "-U", Superuser(), "--auth=trust", "--encoding=UTF8",
         "--locale=C.UTF-8", "--no-sync"});
    // The port was free when it was chosen, but another process may bind it (an outgoing
    // connection's own port among them) before the server does: a new one is tried then.
    for (int attempt = 1;; ++attempt) {
      // Inside the loop because the port is part of the configuration, and a retry brings a new
      // one.
      Configure(maxPreparedTransactions);
      try {
        Start();
        break;
      } catch (const std::runtime_error&) {
        // Only a bind failure is worth another port; other errors, and the fifth failed attempt,
        // go to the caller. Start removes the old log first, so the text found here belongs to
        // this attempt.
        if (attempt == 5 || ReadAll(fFolder + "/server.log").find("could not bind") == std::string::npos) throw;
        fPort = FreeLoopbackPort();
      }
    }
    Execute(std::string("CREATE ROLE ") + kPasswordUser + " LOGIN SUPERUSER PASSWORD " +
            [] {
              std::string q = "'";
              // Doubles each single quote for the SQL literal: a'b becomes 'a''b'.
              for (const char* c = kPassword; *c; ++c) q += *c == '\'' ? std::string("''") : std::string(1, *c);
              return q + "'";
            }());
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the server and the
    // folder are cleared away here.
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(fFolder, ec);
    throw;
  }
}

TPgTestCluster::~TPgTestCluster() {
  // An exception leaving a destructor would end the test program.
  try {
    Stop();
  } catch (...) {
  }
  std::error_code ec;
  std::filesystem::remove_all(fFolder, ec);
}

void TPgTestCluster::Run(const std::vector<std::string>& command) const {
  std::string log = fFolder + "/command.log";
  std::string program = std::string(KS_PG_BIN_DIR) + "/" + command[0];
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The groups go first and the user last: after setuid the process no longer has the right to
    // change its groups. The log is opened after that, so it belongs to postgres.
    if (fAsPostgres && (setgroups(0, nullptr) != 0 || setgid(fGid) != 0 || setuid(fUid) != 0)) _exit(126);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv[0] = const_cast<char*>(program.c_str());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied from
    // the test program.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The number in the message is the raw wait status, so an exit code of 1 shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(command[0] + " failed (" + std::to_string(status) + "):\n" + ReadAll(log));
}

void TPgTestCluster::Configure(int maxPreparedTransactions) {
  std::string data = fFolder + "/data";
  // The server reads postgresql.auto.conf after postgresql.conf, so these values win over those
  // initdb wrote.
  std::ofstream conf(data + "/postgresql.auto.conf", std::ios::trunc);
  conf << "listen_addresses = '127.0.0.1'\n"
       << "port = " << fPort << "\n"
       << "unix_socket_directories = '" << fFolder << "'\n"
       << "max_prepared_transactions = " << maxPreparedTransactions << "\n"
       << "max_connections = 60\n"
       << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
  conf.close();
  // The first matching line decides, so the password rule for kPasswordUser must stand before the
  // general trust rule for the same address.
  std::ofstream hba(data + "/pg_hba.conf", std::ios::trunc);
  hba << "local all all trust\n"
      << "host all " << kPasswordUser << " 127.0.0.1/32 scram-sha-256\n"
      << "host all all 127.0.0.1/32 trust\n";
}

void TPgTestCluster::Start() const {
  // Each start's log alone, and in the error when the server does not come up.
  const std::string log = fFolder + "/server.log";
  std::error_code ec;
  std::filesystem::remove(log, ec);
  try {
    Run({"pg_ctl", "-D", fFolder + "/data", "-l", log, "-w", "-t", "60", "start"});
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(e.what() + std::string("server log:\n") + ReadAll(log));
  }
}

void TPgTestCluster::Stop() const {
  // Without a pid file there is nothing to stop, as when initdb failed; pg_ctl would report an
  // error then.
  if (std::filesystem::exists(fFolder + "/data/postmaster.pid"))
    Run({"pg_ctl", "-D", fFolder + "/data", "-m", "fast", "-w", "-t", "60", "stop"});
}

void TPgTestCluster::Restart(int maxPreparedTransactions) {
  Stop();
  Configure(maxPreparedTransactions);
  Start();
}

void TPgTestCluster::Execute(const std::string& sql, const std::string& database) const { Query(sql, database); }

std::string TPgTestCluster::Query(const std::string& sql, const std::string& database) const {
  std::string port = std::to_string(fPort);
  std::string user = Superuser();
  // A host that begins with a slash is a socket folder to libpq, and the port picks the socket
  // file in it.
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const char* values[] = {fFolder.c_str(), port.c_str(), database.c_str(), user.c_str(), nullptr};
  TConnection c{PQconnectdbParams(keys, values, 0)};
  if (PQstatus(c.Conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.Conn));
  std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(c.Conn, sql.c_str()), PQclear);
  ExecStatusType status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
  // A NULL value also comes back as "", so the caller cannot tell it from no row or from an empty
  // text.
  return status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

}  // namespace kestrova::test
