// Server.Server.Config.test.cpp - the node's configuration: which file an instance reads and
// where it is sought, the defaults of a file with the section alone, the values read (time-out
// floor, response headers, passwords), what the log shows of it, the node names refused,
// WriteConfig on new and existing files, and the data folder and archive root derived from it.
#include "Server.Server.Config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Utils.Crypto.h"
#include "NodeEnvironment.h"
#include "Server.Server.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// A node in a private installation, with operations logged.
class ServerConfig : public ::testing::Test {
protected:
  void SetUp() override {
    // The levels belong to TLog itself, not to a server, and outlive the test. They are kept here
    // so that TearDown can put them back for the tests that follow.
    fLevels = TLog::LogLevel();
    TLog::SetLogLevel({llError, llOperation});
  }
  void TearDown() override { TLog::SetLogLevel(fLevels); }

  // Gives back the path of the file written, in the form that ConfigFileName is compared with.
  std::string WriteKsc(const std::string& name, const std::string& text, bool programDir = false) {
    return fEnv.WriteFile(programDir ? fEnv.ProgramDir() : fEnv.ConfigDir(), name, text);
  }
  // The configuration after ReadConfig of an instance whose file holds the text.
  TKSServer::TConfiguration& Read(TKSServer& server, const std::string& text) {
    // The file name is fixed, so this helper fits only servers made with an empty instance name,
    // which read server.ksc. A second call replaces the file and reads it again into the same
    // server. The result refers into the server, which must outlive every use of it.
    WriteKsc("server.ksc", text);
    server.ReadConfig();
    return server.Configuration();
  }

  // The test framework makes a new fixture for each test, so no test sees the files of another.
  TNodeEnvironment fEnv;
  TLogLevels fLevels;
};

TEST_F(ServerConfig, TheInstanceNameSelectsTheFileWithTheExtensionKsc) {
  const struct {
    // An extension in the instance name is replaced, not added to: "node1.cfg" gives node1.ksc and
    // not node1.cfg.ksc.
    std::string Instance, File;
  } cases[] = {{"node1", "node1.ksc"}, {"node1.cfg", "node1.ksc"}, {"", "server.ksc"}, {"embedded", "embedded.ksc"}};
  // Counted up before each use, so the cases get 9001 to 9004. The first two share node1.ksc, and
  // the differing ports show that each read the text written for it.
  int port = 9000;
  for (const auto& c : cases) {
    const std::string path = WriteKsc(c.File, "[Server]\nPort=" + std::to_string(++port) + "\n");
    TKSServer server(c.Instance);
    server.ReadConfig();
    EXPECT_EQ(server.ConfigFileName(), path) << c.Instance;
    EXPECT_EQ(server.Configuration().Port(), port) << c.Instance;
    fs::remove(path);
  }
}

TEST_F(ServerConfig, TheConfigurationDirectoryComesBeforeTheProgramDirectory) {
  // Both directories hold the same file name, and the ports tell them apart: 7001 can come only
  // from the program directory, 7002 only from the configuration directory.
  const std::string inProgram = WriteKsc("node1.ksc", "[Server]\nPort=7001\n", true);
  const std::string inConfig = WriteKsc("node1.ksc", "[Server]\nPort=7002\n");
  TKSServer server("node1");
  server.ReadConfig();
  EXPECT_EQ(server.ConfigFileName(), inConfig);
  EXPECT_EQ(server.Configuration().Port(), 7002);
  // The search starts anew with each ReadConfig. The same server falls back to the other file, and
  // both its file name and its port change.
  fs::remove(inConfig);
  server.ReadConfig();
  EXPECT_EQ(server.ConfigFileName(), inProgram);
  EXPECT_EQ(server.Configuration().Port(), 7001);
}

TEST_F(ServerConfig, AMissingFileIsLoggedAndChangesNothing) {
  TKSServer server("nowhere");
  // Must exist before ReadConfig, because the line checked below is written during that call.
  TLogTail log;
  server.ReadConfig();
  EXPECT_EQ(server.ConfigFileName(), "");
  // Port 0 and an empty driver show that the defaults, 8090 and "kestrova.sqlite", come in only
  // when a file is read.
  EXPECT_EQ(server.Configuration().Port(), 0);
  EXPECT_EQ(server.Configuration().DataStorageDriver(), "");
  // The path named is the one in the program directory, the second of the two places sought.
  EXPECT_NE(log.Text().find("ERROR: Server configuration file " + fEnv.ProgramDir() + "nowhere.ksc does not exist."),
            std::string::npos)
      << log.Text();
}

TEST_F(ServerConfig, TheSectionAloneGivesTheDefaults) {
  TKSServer server("");
  TKSServer::TConfiguration& c = Read(server, "[Server]\n");
  EXPECT_EQ(c.Name(), "Kestrova");
  EXPECT_EQ(server.GetSystemName(), "Kestrova");
  EXPECT_EQ(c.Type(), "P");
  EXPECT_EQ(c.Port(), 8090);
  EXPECT_EQ(c.HttpPort(), 0);
  EXPECT_EQ(c.HttpsPort(), 0);
  EXPECT_EQ(c.SessionTimeout(), 15u);
  EXPECT_EQ(c.WebResponseHeaders().Count(), 0);
  EXPECT_EQ(c.Cert(), "");
  EXPECT_EQ(c.CertKey(), "");
  EXPECT_EQ(c.DataStorageDriver(), "kestrova.sqlite");
  EXPECT_EQ(c.DataStorageHost(), "localhost");
  EXPECT_EQ(c.DataStorageName(), "KSSYSTEM");
  EXPECT_EQ(c.DataStorageCharset(), "utf8");
  EXPECT_TRUE(c.DataStorageUTC());
  // No database user or password is built in.
  EXPECT_EQ(c.DataStorageUserName(), "");
  EXPECT_EQ(c.DataStoragePassword(), "");
  EXPECT_EQ(c.FileStorageDriver(), "builtin");
  // A relative host: ArchiveRootDir places it below the data folder, as the NodeFolders tests
  // show.
  EXPECT_EQ(c.FileStorageHost(), "kestrova.archive");
  EXPECT_EQ(c.FileStorageName(), "SYSTEM");
  EXPECT_EQ(c.FileStorageCharset(), "utf8");
  EXPECT_TRUE(c.FileStorageUTC());
  EXPECT_EQ(c.FileStoragePassword(), "");
  EXPECT_FALSE(c.CommandUseDllHost());
  EXPECT_EQ(c.MaxLogAgeInDays(), 0);
  EXPECT_EQ(c.BindAddress(), "");
  // No peer account: the node forwards no server messages.
  EXPECT_EQ(c.PeerUserName(), "");
  EXPECT_EQ(c.PeerPassword(), "");
  EXPECT_EQ(c.PeerCertificates(), "");
  EXPECT_EQ(c.PeerQueueLength(), 1000);
}

TEST_F(ServerConfig, ThePeerAccountsPasswordIsUnscrambledAndMaskedAndTheQueueHoldsOneAtLeast) {
  TKSServer server("");
  TLogTail log;
  TKSServer::TConfiguration& c =
      Read(server, "[Server]\nPeerUserName=peer\nPeerPassword=" + CryptPassword("peersecret") +
                       "\nPeerCertificates=/etc/a.crt;/etc/b.crt\nPeerQueueLength=0\n");
  EXPECT_EQ(c.PeerUserName(), "peer");
  EXPECT_EQ(c.PeerPassword(), "peersecret");
  EXPECT_EQ(c.PeerCertificates(), "/etc/a.crt;/etc/b.crt");
  // A queue length of 0 in the file is raised to 1. It does not fall back to 1000, which stands
  // for a missing key only.
  EXPECT_EQ(c.PeerQueueLength(), 1);
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("PeerPassword=****"), std::string::npos) << logged;
  // The file holds the scrambled form, so that is what an unmasked listing would show.
  EXPECT_EQ(logged.find(CryptPassword("peersecret")), std::string::npos) << logged;
  EXPECT_EQ(Read(server, "[Server]\nPeerQueueLength=25\n").PeerQueueLength(), 25);
}

TEST_F(ServerConfig, TheBoundsOfApplicationRunsHaveDefaultsAndAreAtLeastOne) {
  TKSServer server("");
  const struct {
    const char* Text;
    int32_t TimeLimit, PerSession, PerNode;
  } cases[] = {
      {"[Server]\n", 300, 4, 16},
      {"[Server]\nAppRunTimeLimit=20\nAppRunsPerSession=2\nAppRunsPerNode=7\n", 20, 2, 7},
      {"[Server]\nAppRunTimeLimit=0\nAppRunsPerSession=-3\nAppRunsPerNode=0\n", 1, 1, 1},
  };
  // One server reads the three files in turn, so each set of values has to replace the one before.
  // In the last case 0, -3 and 0 each become 1 and nothing is left of 20, 2 and 7.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TKSServer::TConfiguration& config = Read(server, c.Text);
    EXPECT_EQ(config.AppRunTimeLimit(), c.TimeLimit);
    EXPECT_EQ(config.AppRunsPerSession(), c.PerSession);
    EXPECT_EQ(config.AppRunsPerNode(), c.PerNode);
  }
}

TEST_F(ServerConfig, TheLoginDelayLimitHasADefaultAndIsNeverNegative) {
  const struct {
    const char* Text;
    int32_t Limit;
  } cases[] = {{"[Server]\n", 30000},
               {"[Server]\nLoginDelayLimit=750\n", 750},
               {"[Server]\nLoginDelayLimit=0\n", 0},
               {"[Server]\nLoginDelayLimit=-20\n", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // A new server for each case, so that a limit of 0 cannot be left over from the case before.
    // The floor here is 0, not 1: a 0 in the file stays as it is, and -20 becomes 0.
    TKSServer server("");
    EXPECT_EQ(Read(server, c.Text).LoginDelayLimit(), c.Limit);
  }
}

TEST_F(ServerConfig, TheSessionTimeOutIsAtLeastTwoMinutes) {
  const struct {
    const char* Value;
    uint32_t Minutes;
  } cases[] = {{"0", 2}, {"1", 2}, {"-5", 2}, {"2", 2}, {"45", 45}, {"many", 15}};
  // The floor applies to numbers, the default to text that is none: "1" gives 2, but "many" gives
  // 15. The minutes are unsigned, so -5 has to meet the floor while still signed; converted first
  // it would be 4294967291 and pass as a long time-out.
  for (const auto& c : cases) {
    TKSServer server("");
    EXPECT_EQ(Read(server, std::string("[Server]\nSessionTimeout=") + c.Value + "\n").SessionTimeout(), c.Minutes)
        << c.Value;
  }
}

TEST_F(ServerConfig, ResponseHeadersAreSplitAtBackslashN) {
  // In the file the joint is two characters, a backslash and an n, since an INI value cannot run
  // over a line end. A blank after it does not become part of the next header's name.
  for (const char* joint : {"\\n", "\\n "}) {
    TKSServer server("");
    const TStringList& headers =
        Read(server, std::string("[Server]\nWebResponseHeaders=X-Frame-Options:DENY") + joint +
                         "Content-Security-Policy:default-src 'self'; img-src https://a.example:8443\n")
            .WebResponseHeaders();
    ASSERT_EQ(headers.Count(), 2) << joint;
    EXPECT_EQ(headers.Names(0), "X-Frame-Options");
    EXPECT_EQ(headers.ValueFromIndex(0), "DENY");
    EXPECT_EQ(headers.Names(1), "Content-Security-Policy");
    // Only the first colon parts name and value. The later ones, in "https:" and before 8443, stay
    // in the value, and the semicolon does not split it either.
    EXPECT_EQ(headers.ValueFromIndex(1), "default-src 'self'; img-src https://a.example:8443");
  }
}

TEST_F(ServerConfig, PasswordsAreUnscrambledAndTheLogShowsNoneOfThem) {
  const std::string text = "[Server]\nName=node1\nCertPassword=keypass\nDataStorageUserName=kestrova\n"
                           "DataStoragePassword=" +
                           CryptPassword("dbsecret") + "\nfilestoragepassword=" + CryptPassword("fssecret") +
                           "\nPort=8100\n";
  TKSServer server("");
  TLogTail log;
  TKSServer::TConfiguration& c = Read(server, text);
  // The certificate's password stands in the file as plain text and is read as it is, unlike the
  // two storage passwords, which are unscrambled.
  EXPECT_EQ(c.CertPassword(), "keypass");
  EXPECT_EQ(c.DataStorageUserName(), "kestrova");
  EXPECT_EQ(c.DataStoragePassword(), "dbsecret");
  EXPECT_EQ(c.FileStoragePassword(), "fssecret");
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("Server configuration:"), std::string::npos) << logged;
  EXPECT_NE(logged.find("CertPassword=****"), std::string::npos) << logged;
  EXPECT_NE(logged.find("DataStoragePassword=****"), std::string::npos) << logged;
  // The key is found and masked whatever its letter case, and the log keeps the file's own
  // spelling of it.
  EXPECT_NE(logged.find("filestoragepassword=****"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Port=8100"), std::string::npos) << logged;
  for (const std::string& secret : {std::string("keypass"), CryptPassword("dbsecret"), CryptPassword("fssecret")})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST_F(ServerConfig, AValueThatDoesNotUnscrambleFailsWithTheKeyNamed) {
  // Each key stands alone in its file, so the key named in the error must be the one whose value
  // failed.
  for (const char* key : {"DataStoragePassword", "FileStoragePassword", "PeerPassword"}) {
    TKSServer server("");
    // Encrypted with a key and an initialization vector of the test's own (32 and 16 bytes), so
    // the node cannot unscramble it.
    const std::string foreign = Encrypt("secret", std::string(32, 'k'), std::string(16, 'v'));
    WriteKsc("server.ksc", std::string("[Server]\n") + key + "=" + foreign + "\n");
    try {
      server.ReadConfig();
      ADD_FAILURE() << key << ": no error";
    } catch (const EServerError& e) {
      EXPECT_NE(e.Message().find(std::string("\"") + key + "\""), std::string::npos) << e.Message();
      // The error names the key but must not repeat the stored value.
      EXPECT_EQ(e.Message().find(foreign), std::string::npos) << e.Message();
    }
  }
}

TEST_F(ServerConfig, ANodeNameThatCannotBeAFolderIsRefused) {
  // The name of blanks is refused as well; it does not fall back to the default name.
  for (const char* name : {"a/b", "/abs", ".", "..", "   "}) {
    TKSServer server("");
    WriteKsc("server.ksc", std::string("[Server]\nName=") + name + "\n");
    try {
      server.ReadConfig();
      ADD_FAILURE() << name << ": no error";
    } catch (const EServerError& e) {
      EXPECT_NE(e.Message().find("cannot name a folder"), std::string::npos) << e.Message();
    }
  }
  TKSServer server("");
  // Two dots inside a name are allowed; only the names "." and ".." as a whole are refused.
  EXPECT_EQ(Read(server, "[Server]\nName=node..one\n").Name(), "node..one");
}

TEST_F(ServerConfig, MaskingCoversEveryKeyEndingInPassword) {
  // The key alone decides, in any letter case. "Passwords" ends in an s and "x=Password" has the
  // word in its value, so both stay. In "MyPASSWORD = c" the blank before the equals sign is kept,
  // and everything after the sign up to the line end is replaced.
  EXPECT_EQ(MaskPasswordsInConfigText("[Server]\r\nCertPassword=a\r\nName=b\r\nMyPASSWORD = c\nPasswords=d\nx=Password"),
            "[Server]\r\nCertPassword=****\r\nName=b\r\nMyPASSWORD =****\nPasswords=d\nx=Password");
  // The INI reader ends a line at a lone "\r" too: such a file's keys are masked line by line.
  EXPECT_EQ(MaskPasswordsInConfigText("[Server]\rPort=1\rPeerPassword=AbC=\rName=b\r"),
            "[Server]\rPort=1\rPeerPassword=****\rName=b\r");
  // Mixed line ends come out as they went in, the empty line and the lone "\r" at the end
  // included.
  EXPECT_EQ(MaskPasswordsInConfigText("a=1\r\n\r\nDataStoragePassword=x\r"), "a=1\r\n\r\nDataStoragePassword=****\r");
}

TEST_F(ServerConfig, WriteConfigKeepsTheIdentifierAndTheKeysItDoesNotWrite) {
  const std::string file =
      WriteKsc("node1.ksc", "[Server]\nID=0123456789ABCDEF0123456789ABCDEF\nWebRoot=/srv/web\nPort=1\n");
  // Both paths are absolute and their folders do not exist yet, so that the checks below can tell
  // what WriteConfig creates.
  const std::string database = fEnv.Folder() + "/db/system.db";
  const std::string archive = fEnv.Folder() + "/archive/root";
  TKSServer server("node1");
  server.WriteConfig("node1", 8095, 8080, 0, "FireBird", "dbhost", database, "dbuser", "dbsecret", archive,
                     "peer1;peer2", "/read", "/write");
  // The file is read directly here, without the server, to see the stored text before anything is
  // unscrambled or defaulted.
  TMemIniFile ini(file);
  EXPECT_EQ(ini.ReadString("Server", "ID", ""), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(ini.ReadString("Server", "WebRoot", ""), "/srv/web");
  EXPECT_EQ(ini.ReadString("Server", "DataStorageDriver", ""), "kestrova.firebird");
  // The fallback "x" tells a key written with an empty value from a key that is absent, which
  // would give "x".
  EXPECT_EQ(ini.ReadString("Server", "Cert", "x"), "");
  EXPECT_EQ(ini.ReadString("Server", "CertKey", "x"), "");
  EXPECT_EQ(ini.ReadString("Server", "DataStoragePassword", "").find("dbsecret"), std::string::npos);
  // The database is a file, so only its parent folder is made; the archive is a folder and is made
  // itself.
  EXPECT_TRUE(fs::is_directory(fEnv.Folder() + "/db"));
  EXPECT_TRUE(fs::is_directory(archive));

  // What was written reads back.
  server.ReadConfig();
  TKSServer::TConfiguration& c = server.Configuration();
  EXPECT_EQ(c.Name(), "node1");
  EXPECT_EQ(c.Port(), 8095);
  EXPECT_EQ(c.HttpPort(), 8080);
  EXPECT_EQ(c.SessionTimeout(), 15u);
  EXPECT_EQ(c.DataStorageHost(), "dbhost");
  EXPECT_EQ(c.DataStorageName(), database);
  EXPECT_EQ(c.DataStorageUserName(), "dbuser");
  EXPECT_EQ(c.DataStoragePassword(), "dbsecret");
  EXPECT_EQ(c.FileStorageDriver(), "builtin");
  EXPECT_EQ(c.FileStorageHost(), archive);
  EXPECT_EQ(c.LoadBalancing(), "peer1;peer2");
  EXPECT_EQ(c.CommandReadAccess(), "/read");
  EXPECT_EQ(c.CommandWriteAccess(), "/write");
}

TEST_F(ServerConfig, WriteConfigGivesANewFileAnIdentifierAndTheDriverInLowerCase) {
  for (const char* kind : {"SQLite", "sqlite", "SQLITE"}) {
    TKSServer server("fresh");
    server.WriteConfig("fresh", 8090, 0, 0, kind, "", "KSSYSTEM", "", "", "kestrova.archive", "", "", "");
    TMemIniFile ini(fEnv.ConfigDir() + "fresh.ksc");
    const std::string id = ini.ReadString("Server", "ID", "");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(ini.ReadString("Server", "DataStorageDriver", ""), "kestrova.sqlite") << kind;
    // Relative names create nothing.
    EXPECT_FALSE(fs::exists(fEnv.ConfigDir() + "kestrova.archive"));
    // Without this the next spelling would meet an existing file, whose identifier is kept, and no
    // new one would be made.
    fs::remove(fEnv.ConfigDir() + "fresh.ksc");
  }
}

// ---- the folders derived from the configuration ---------------------------------------------------

class NodeFolders : public ::testing::Test {
protected:
  void WriteDriverSettings(const std::string& text) { fEnv.WriteFile(fEnv.ProgramDir() + "drivers/", "kestrova.ini", text); }

  TNodeEnvironment fEnv;
};

TEST_F(NodeFolders, TheDataFolderIsTheSQLiteDriversAndIsMadeWhenMissing) {
  const std::string data = fEnv.Folder() + "/var/data";
  // The other section comes first and has the same key, so a reader that ignored sections would
  // return /elsewhere.
  WriteDriverSettings("[PostgreSQL]\nDataFolder=/elsewhere\n[SQLite]\nDataFolder=" + data + "\n");
  // The setting has no slash at its end and the result has one, so callers can append a name
  // directly.
  EXPECT_EQ(NodeDataDir(), data + "/");
  EXPECT_TRUE(fs::is_directory(data));
}

TEST_F(NodeFolders, WithoutASettingTheDataFolderLiesBelowTheInstallationRoot) {
  // The section is there but lacks the DataFolder key, which counts as no setting.
  WriteDriverSettings("[SQLite]\nBusyTimeout=100\n");
  const std::string data = fEnv.Folder() + "/root/var/lib/kestrova/" + Environment().ApplicationName() + "/";
  EXPECT_EQ(DefaultNodeDataDir(), data);
  EXPECT_EQ(NodeDataDir(), data);
  EXPECT_TRUE(fs::is_directory(data));
}

TEST_F(NodeFolders, TheArchiveRootIsAnAbsoluteHostOrAHostBelowTheDataFolder) {
  const std::string data = fEnv.Folder() + "/data";
  // This setting already ends in a slash, and the expected roots show that it is not doubled.
  WriteDriverSettings("[SQLite]\nDataFolder=" + data + "/\n");
  const struct {
    std::string Host, Root;
  } cases[] = {
      {"kestrova.archive", data + "/kestrova.archive/"},
      {"archives/./one/", data + "/archives/one/"},
      {"/srv/archive", "/srv/archive/"},
      {"/srv/old/../archive/", "/srv/archive/"},
  };
  // The path is tidied as text: "archives/./one/" loses its dot, and "/srv/old/../archive/"
  // becomes "/srv/archive/". An absolute host ignores the data folder.
  for (const auto& c : cases) EXPECT_EQ(ArchiveRootDir(c.Host), c.Root) << c.Host;
  // Unlike NodeDataDir, ArchiveRootDir only works out the path and does not make the folder.
  EXPECT_FALSE(fs::exists(data + "/kestrova.archive"));
}

}  // namespace
}  // namespace kestrova
