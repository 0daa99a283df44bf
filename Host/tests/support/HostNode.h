// HostNode.h - a kestrova.server process in a private installation, for the tests of the host and
// of everything that talks to a node: THostNode copies the built program into a fresh folder
// (with links to the built drivers and a drivers' settings file naming a private data folder),
// writes the instance's configuration with a free loopback port and "BindAddress" 127.0.0.1 below
// a private installation root, starts the program with "--root", waits until it listens, and
// stops it with a signal. It also makes native clients that trust exactly the node's own
// certificate.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrova {

class TSocketClientConnection;

//! The content of a file (empty when it cannot be read).
std::string FileText(const std::string& path);
//! Runs a command line through the shell; its standard output.
std::string ShellOutput(const std::string& command);

//! How a test node is set up.
struct THostOptions {
  //! The instance name given with "--instance" (empty: none, the file is server.ksc).
  std::string Instance = {};
  //! More lines of section [Server] (each ending in "\n"), after Port and BindAddress.
  std::string ExtraConfig = {};
  //! False: no configuration file is written (the node runs on what it finds).
  bool WriteConfig = true;
  //! More arguments of the program.
  std::vector<std::string> Arguments = {};
  //! True: the test build of the program runs, which answers the requests of HostTestHooks.h too.
  bool TestHooks = false;
  //! What the program reads on standard input (nothing: /dev/null).
  std::string StandardInput = {};
  //! False: the drivers' settings name no data folder, so the node takes its default below its root.
  bool DataFolderSetting = true;
  //! True: the built kestrova.command lies beside the program's copy (the test's target depends on
  //! it), as on an installed node.
  bool Command = false;
  //! True: the node's TMPDIR is a folder of its own ("tmp" in its folder) instead of the test's.
  bool PrivateTemp = false;
};

//! One node process. Not copyable; the destructor kills a process still running and removes the
//! folder.
class THostNode {
public:
  explicit THostNode(THostOptions options = {});
  ~THostNode();
  THostNode(const THostNode&) = delete;
  THostNode& operator=(const THostNode&) = delete;

  //! Starts the program and waits (at most 60 s) until its port accepts connections; raises
  //! std::runtime_error with its output when it ends before or never listens.
  void Start();
  //! Starts the program and waits for it to end; its exit code (128 + the signal when killed).
  int Run(std::chrono::milliseconds bound = std::chrono::seconds(60));
  //! Sends the signal to the process.
  void Signal(int signal) const;
  //! Waits for the process to end: its exit code (128 + the signal when killed); raises
  //! std::runtime_error when it is still running after the bound.
  int WaitForExit(std::chrono::milliseconds bound = std::chrono::seconds(60));
  //! Signal, then WaitForExit.
  int Stop(int signal = 15, std::chrono::milliseconds bound = std::chrono::seconds(60));
  //! True while the process runs.
  bool Running();
  pid_t Pid() const noexcept { return fPid; }

  //! The native port (also HTTP), free when the node was made.
  uint16_t Port() const noexcept { return fPort; }
  //! The private folder, the installation root below it ("<folder>/root") and the program.
  const std::string& Folder() const noexcept { return fFolder; }
  std::string Root() const { return fFolder + "/root"; }
  std::string Program() const { return fFolder + "/bin/kestrova.server"; }
  //! The configuration file written ("<root>/etc/kestrova/<instance>.ksc").
  std::string ConfigFile() const;
  //! The node's data folder: the one of the drivers' settings ("<folder>/data/"), else the default
  //! below the root ("<root>/var/lib/kestrova/kestrova.server/").
  std::string DataFolder() const {
    return fOptions.DataFolderSetting ? fFolder + "/data/" : Root() + "/var/lib/kestrova/kestrova.server/";
  }
  //! The node's log file and the self-signed certificate and key it makes.
  std::string LogFile() const { return Root() + "/var/log/kestrova/kestrova.server.log"; }
  std::string CertificateFile() const { return Root() + "/var/run/kestrova/kestrova.server/socket-server.crt"; }
  std::string KeyFile() const { return Root() + "/var/run/kestrova/kestrova.server/socket-server.key"; }
  //! What the process wrote so far.
  std::string LogText() const;
  std::string StandardOutput() const;
  std::string StandardError() const;

  //! A native client of the node, connected, trusting exactly the node's certificate.
  std::unique_ptr<TSocketClientConnection> Connect() const;
  //! Root's password, which the node's first start left in "root.password" of its data folder;
  //! raises std::runtime_error when there is none.
  std::string RootPassword() const;
  //! Connect(), then a login (request 201) as the user with the password in clear; raises
  //! std::runtime_error when the node refuses it.
  std::unique_ptr<TSocketClientConnection> ConnectAs(const std::string& userName, const std::string& password) const;
  //! ConnectAs root with RootPassword().
  std::unique_ptr<TSocketClientConnection> ConnectAsRoot() const { return ConnectAs("root", RootPassword()); }

  //! A TCP port of 127.0.0.1 that nothing listens on now.
  static uint16_t FreePort();
  //! Registers the request table, EServerError, ENotFoundError and EAccessDenied in the test process, once, so that a client
  //! talks to nodes and raises their errors again.
  static void RegisterClientTables();
  //! The built program that nodes copy, and its test build.
  static std::string BuiltProgram();
  static std::string BuiltTestHooksProgram();

private:
  void Launch();
  // The configuration the fixture writes: the node's port on loopback and the extra lines.
  void WriteOwnConfig();

  THostOptions fOptions;
  std::string fFolder;
  uint16_t fPort = 0;
  pid_t fPid = -1;
  int fStatus = 0;
  bool fExited = false;
};

}  // namespace kestrova
