// Server.Server.Config.cpp - the node's configuration: reading and writing the ".ksc" file, the
// masking of its passwords for the log, and the folders derived from the settings.
#include "Server.Server.Config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.Stream.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Moves a node's settings between the "Server" section of its ".ksc" file and the settings object,
// and works out the node's folders. A read picks the file, checks the node name before the first
// setter runs, then passes each key through a setter with a default and, for some numbers, a lower
// bound. The raw text is loaded beside the parsed keys only so that its masked form can be logged
// at the end. Writing goes the other way and scrambles the database password with the counterpart
// of the reader's call. The folder functions depend on the environment and the SQLite driver's
// settings, not on the settings object.
constexpr const char* kClassName = "TKSServer.TConfiguration";

// The node name becomes a folder below the cache root: one plain segment.
void CheckNodeName(const std::string& name, const std::string& file) {
  // Only the verdict of the path check counts; the confined path is dropped. A name such as "a/b"
  // already fails at the slash test, whatever the path check would say of it.
  std::string confined;
  // The trimmed view serves the blank test alone: the name goes on to the path check, and later
  // into the configuration, with its outer blanks.
  const std::string_view trimmed = TrimChars(name, kWhiteSpace);
  if (!trimmed.empty() && name.find('/') == std::string::npos &&
      TryConfinePath(Environment().CacheRootDirDefault(), name, confined))
    return;
  throw EServerError(kClassName, "ReadConfig", 0, esCritical,
                     "The node name \"" + name + "\" of " + file +
                         " cannot name a folder: it must not be empty, hold \"/\" or be \".\" or \"..\".");
}

// A scrambled password of the file, unscrambled; the key is named when it cannot be.
std::string ReadPassword(const TMemIniFile& ini, const char* key, const std::string& file) {
  // An absent key and an empty value both mean "no password", so empty text never reaches the
  // decryption.
  if (!ini.ValueExists(kServerConfigSection, key)) return {};
  const std::string scrambled = ini.ReadString(kServerConfigSection, key, "");
  if (scrambled.empty()) return {};
  try {
    // A failure is raised again with the key and the file in its text, because several keys come
    // through here and the inner error alone would not tell which one is wrong.
    return DecryptPassword(scrambled);
  } catch (const std::exception& e) {
    throw EServerError(kClassName, "ReadConfig", 0, esCritical,
                       "The value of \"" + std::string(key) + "\" in " + file +
                           " cannot be unscrambled with the deployment's password key (" + SecretsFileName() +
                           ", section [Password]): " + e.what());
  }
}

// Creates the folder and its parents, new ones private to the user.
bool MakeFolder(const std::string& folder) {
  std::error_code ec;
  // A folder that already exists is accepted as it is, its permissions untouched; only one created
  // below gets the owner's rights alone.
  if (fs::is_directory(folder, ec)) return true;
  fs::create_directories(folder, ec);
  if (ec) return false;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  return fs::is_directory(folder, ec);
}

}  // namespace

// Copies the text line by line, replacing only what stands between the "=" and the line end:
// "PeerPassword=abc\r\n" becomes "PeerPassword=****\r\n". Blanks and line ends survive, so the
// logged text keeps the layout of the file.
std::string MaskPasswordsInConfigText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // Lines end where the INI reader ends them: at "\r\n", "\r" or "\n". A file of "\r" alone
    // would otherwise be one line, its keys read by the node and shown whole.
    const size_t end = text.find_first_of("\r\n", pos);
    const size_t stop = end == std::string::npos ? text.size() : end;
    size_t next = stop;
    // Two characters are skipped for "\r\n", one for a lone "\r" or "\n". A last line without an
    // end leaves next at text.size(), which ends the loop.
    if (end != std::string::npos) next += text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    const std::string_view line(text.data() + pos, stop - pos);
    // The first "=" splits the line, so a value that holds "=" itself is masked whole. The key is
    // trimmed before the test, which also catches "Password = x".
    const size_t eq = line.find('=');
    if (eq != std::string::npos && EndsText(TrimChars(line.substr(0, eq), kWhiteSpace), "password")) {
      out.append(line.substr(0, eq + 1));
      out.append("****");
      out.append(text, stop, next - stop);
    } else {
      out.append(text, pos, next - pos);
    }
    pos = next;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// TKSServerConfiguration

TKSServerConfiguration::TKSServerConfiguration() {
  // Each item is a whole "Name: value" line. Blanks and commas belong to the value, so only the
  // newline separates items and the colon separates the name.
  fWebResponseHeaders.Delimiter = '\n';
  fWebResponseHeaders.NameValueSeparator = ':';
  fWebResponseHeaders.StrictDelimiter = true;
  fWebResponseHeaders.LineBreak = "\n";
}

TKSServerConfiguration::~TKSServerConfiguration() = default;

void TKSServerConfiguration::SetWebResponseHeaders(const TStringList& value) {
  // The new lines replace the old ones. Only the lines are taken, so the separators set in the
  // constructor stay whatever those of the given list are.
  fWebResponseHeaders.Clear();
  for (int i = 0; i < value.Count(); ++i) fWebResponseHeaders.Add(value[i]);
}

// ---------------------------------------------------------------------------------------------
// Reading and writing the file

std::string ConfigFileNameOfInstance(const std::string& instanceName) {
  if (instanceName.empty()) return "server.ksc";
  // An extension in the instance name is replaced, not extended: "node1" gives "node1.ksc", and
  // "node1.test" gives "node1.ksc" as well.
  return fs::path(instanceName).replace_extension(".ksc").string();
}

// The setters run while the keys are read. A bad node name is raised before the first of them, but
// a password that cannot be unscrambled leaves the settings read before it in place.
std::string ReadServerConfig(const std::string& instanceName, TKSServerConfiguration& c) {
  const std::string name = ConfigFileNameOfInstance(instanceName);
  std::string file = Environment().ConfigDir() + name;
  std::error_code ec;
  // The error_code overload turns an unreadable or missing path into false instead of an
  // exception, so the second folder still gets its turn.
  if (!fs::is_regular_file(file, ec)) file = Environment().ApplicationDir() + name;
  if (!fs::is_regular_file(file, ec)) {
    Log()->LogError("Server configuration file " + file + " does not exist.\r\n", "");
    return {};
  }
  const std::string text = TFileHelper::ReadAllTextEx(file, TTextEncoding::UTF8);
  TMemIniFile ini(file);
  const char* s = kServerConfigSection;

  const std::string nodeName = ini.ReadString(s, "Name", "Kestrova");
  CheckNodeName(nodeName, file);
  c.SetName(nodeName);
  c.SetType(ini.ReadString(s, "Type", "P"));
  c.SetPort(static_cast<uint16_t>(ini.ReadInteger(s, "Port", 8090)));
  c.SetHttpPort(static_cast<uint16_t>(ini.ReadInteger(s, "HttpPort", 0)));
  c.SetHttpsPort(static_cast<uint16_t>(ini.ReadInteger(s, "HttpsPort", 0)));
  c.SetWebRoot(ini.ReadString(s, "WebRoot", ""));
  c.SetWebStatic(ini.ReadString(s, "WebStatic", ""));
  c.SetWeb404(ini.ReadString(s, "Web404", ""));
  // One INI line holds all headers, separated by the two characters backslash and n.
  std::string headers = ini.ReadString(s, "WebResponseHeaders", "");
  // The separator with a blank behind it is replaced first; the other way round the blank would
  // stay and begin the next header. "A: 1\n B: 2", with the two characters backslash and n, gives
  // the lines "A: 1" and "B: 2".
  headers = ReplaceAll(ReplaceAll(std::move(headers), "\\n ", "\n"), "\\n", "\n");
  TStringList lines;
  for (size_t pos = 0; pos < headers.size();) {
    size_t end = headers.find('\n', pos);
    if (end == std::string::npos) end = headers.size();
    // Empty pieces, from doubled or trailing separators, add no header.
    if (end > pos) lines.Add(headers.substr(pos, end - pos));
    pos = end + 1;
  }
  c.SetWebResponseHeaders(lines);
  c.SetCert(ini.ReadString(s, "Cert", ""));
  c.SetCertKey(ini.ReadString(s, "CertKey", ""));
  c.SetCertPassword(ini.ReadString(s, "CertPassword", ""));
  c.SetRootCert(ini.ReadString(s, "RootCert", ""));
  // The bound is applied while the number is still signed: -1 becomes 2, where a bare cast to
  // uint32_t would make it 4294967295.
  c.SetSessionTimeout(static_cast<uint32_t>(std::max<int32_t>(2, ini.ReadInteger(s, "SessionTimeout", 15))));
  c.SetLoadBalancing(ini.ReadString(s, "LoadBalancing", ""));
  // The embedded SQLite database is the default: a node runs with nothing set up.
  c.SetDataStorageDriver(ini.ReadString(s, "DataStorageDriver", "kestrova.sqlite"));
  c.SetDataStorageHost(ini.ReadString(s, "DataStorageHost", "localhost"));
  c.SetDataStorageName(ini.ReadString(s, "DataStorageName", "KSSYSTEM"));
  c.SetDataStorageCharset(ini.ReadString(s, "DataStorageCharset", "utf8"));
  c.SetDataStorageUTC(ini.ReadBool(s, "DataStorageUTC", true));
  // No database user or password is built in: a driver that needs them gets them from here.
  c.SetDataStorageUserName(ini.ReadString(s, "DataStorageUserName", ""));
  c.SetDataStoragePassword(ReadPassword(ini, "DataStoragePassword", file));
  c.SetFileStorageDriver(ini.ReadString(s, "FileStorageDriver", "builtin"));
  c.SetFileStorageHost(ini.ReadString(s, "FileStorageHost", "kestrova.archive"));
  c.SetFileStorageName(ini.ReadString(s, "FileStorageName", "SYSTEM"));
  c.SetFileStorageCharset(ini.ReadString(s, "FileStorageCharset", "utf8"));
  c.SetFileStorageUTC(ini.ReadBool(s, "FileStorageUTC", true));
  c.SetFileStorageUserName(ini.ReadString(s, "FileStorageUserName", ""));
  c.SetFileStoragePassword(ReadPassword(ini, "FileStoragePassword", file));
  c.SetCommandReadAccess(ini.ReadString(s, "CommandReadAccess", ""));
  c.SetCommandWriteAccess(ini.ReadString(s, "CommandWriteAccess", ""));
  c.SetCommandUseDllHost(ini.ReadBool(s, "CommandUseDllHost", false));
  c.SetMaxLogAgeInDays(ini.ReadInteger(s, "MaxLogAge", 0));
  c.SetLetsEncrypt(ini.ReadString(s, "LetsEncrypt", ""));
  c.SetBindAddress(std::string(TrimChars(ini.ReadString(s, "BindAddress", ""), kWhiteSpace)));
  c.SetPeerUserName(ini.ReadString(s, "PeerUserName", ""));
  c.SetPeerPassword(ReadPassword(ini, "PeerPassword", file));
  c.SetPeerCertificates(ini.ReadString(s, "PeerCertificates", ""));
  // At least one place in the queue: the server casts this number to size_t for its forwarder,
  // where a negative one would turn huge.
  c.SetPeerQueueLength(std::max<int32_t>(1, ini.ReadInteger(s, "PeerQueueLength", 1000)));
  c.SetAppRunTimeLimit(std::max<int32_t>(1, ini.ReadInteger(s, "AppRunTimeLimit", 300)));
  c.SetAppRunsPerSession(std::max<int32_t>(1, ini.ReadInteger(s, "AppRunsPerSession", 4)));
  c.SetAppRunsPerNode(std::max<int32_t>(1, ini.ReadInteger(s, "AppRunsPerNode", 16)));
  // Zero is allowed here, unlike the limits above, which start at 1.
  c.SetLoginDelayLimit(std::max<int32_t>(0, ini.ReadInteger(s, "LoginDelayLimit", 30000)));

  Log()->LogOperation("Server configuration:\r\n" + MaskPasswordsInConfigText(text));
  return file;
}

void WriteServerConfig(const std::string& instanceName, const std::string& name, uint16_t port, uint16_t httpPort,
                       uint16_t httpsPort, const std::string& databaseKind, const std::string& databaseHost,
                       const std::string& databaseName, const std::string& databaseUser,
                       const std::string& databasePassword, const std::string& archiveFolder,
                       const std::string& loadBalancing, const std::string& commandReadAccess,
                       const std::string& commandWriteAccess) {
  const std::string file = Environment().ConfigDir() + ConfigFileNameOfInstance(instanceName);
  fs::create_directories(fs::path(file).parent_path());
  TMemIniFile ini(file);
  const char* s = kServerConfigSection;
  // The identifier is made once; writing the file again keeps the one it holds.
  if (ini.ReadString(s, "ID", "").empty()) ini.WriteString(s, "ID", NewGuid());
  ini.WriteString(s, "Name", name);
  ini.WriteInteger(s, "Port", port);
  ini.WriteInteger(s, "HttpPort", httpPort);
  ini.WriteInteger(s, "HttpsPort", httpsPort);
  // No certificate files are named: a node without them makes its own on first start.
  ini.WriteString(s, "Cert", "");
  ini.WriteString(s, "CertKey", "");
  ini.WriteString(s, "CertPassword", "");
  ini.WriteInteger(s, "SessionTimeout", 15);
  // "SQLite" becomes "kestrova.sqlite", the driver name by which EnsureSystemDatabase recognises
  // the embedded database.
  ini.WriteString(s, "DataStorageDriver", "kestrova." + LowerAscii(databaseKind));
  ini.WriteString(s, "DataStorageHost", databaseHost);
  ini.WriteString(s, "DataStorageName", databaseName);
  ini.WriteString(s, "DataStorageUserName", databaseUser);
  ini.WriteString(s, "DataStoragePassword", CryptPassword(databasePassword));
  ini.WriteString(s, "FileStorageDriver", "builtin");
  ini.WriteString(s, "FileStorageHost", archiveFolder);
  ini.WriteString(s, "LoadBalancing", loadBalancing);
  ini.WriteString(s, "CommandReadAccess", commandReadAccess);
  ini.WriteString(s, "CommandWriteAccess", commandWriteAccess);
  ini.UpdateFile();
  // An absolute name is a database file whose folder must exist; a plain one such as "KSSYSTEM"
  // creates nothing here. The archive below is itself a folder, so its whole path is made.
  if (fs::path(databaseName).is_absolute()) fs::create_directories(fs::path(databaseName).parent_path());
  if (fs::path(archiveFolder).is_absolute()) fs::create_directories(archiveFolder);
}

// ---------------------------------------------------------------------------------------------
// Folders

std::string DefaultNodeDataDir() { return Environment().DataDir() + Environment().ApplicationName() + "/"; }

// The same rule as the SQLite driver's, which gets DefaultNodeDataDir from the engine, so that a
// relative archive lies beside the relative databases of the node.
std::string NodeDataDir() {
  const std::string settings = Environment().StorageDriverDir() + "kestrova.ini";
  std::error_code ec;
  if (fs::is_regular_file(settings, ec)) {
    TMemIniFile ini(settings);
    std::string folder = ini.ReadString("SQLite", "DataFolder", "");
    // A configured folder wins outright: it is returned even if it could not be made, with no fall
    // back to the folders below.
    if (!folder.empty()) {
      MakeFolder(folder);
      return WithDelimiter(folder);
    }
  }
  const std::string program = Environment().ApplicationName();
  std::string folder = DefaultNodeDataDir();
  // The default folder may exist and still belong to another user, so write access is asked as
  // well; without it the data goes below the home folder.
  if (MakeFolder(folder) && ::access(folder.c_str(), W_OK) == 0) return WithDelimiter(folder);
  const char* home = std::getenv("HOME");
  std::string base = home && *home ? home : Environment().MyDocuments();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  folder = base + "/Kestrova/" + program + "/data";
  MakeFolder(folder);
  return WithDelimiter(folder);
}

std::string ArchiveRootDir(const std::string& fileStorageHost) {
  fs::path path(fileStorageHost);
  // An absolute archive path is kept. A relative one such as "kestrova.archive" is joined to the
  // data folder, and "." and ".." are resolved on the text alone, without following links on the
  // disk.
  if (path.is_relative()) path = fs::path(NodeDataDir()) / path;
  return WithDelimiter(path.lexically_normal().string());
}

}  // namespace kestrova
