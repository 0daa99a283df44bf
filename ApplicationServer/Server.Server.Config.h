// Server.Server.Config.h - module Server.Server.Config: the settings of one node
// (TKSServerConfiguration, the server object's TKSServer::TConfiguration, behind
// IksServerConfiguration), read from section "Server" of the instance's ".ksc" file and written
// for an installation, and the masking of passwords in configuration texts that are logged.
//
// A node with no configuration file runs on the values of the constructor (port 0, no driver);
// the build installs a "server.ksc" with the section header alone beside the program, so that a
// node with nothing set up runs on the defaults of the file format.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Rtl.StringList.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"

namespace kestrova {

//! The section of the configuration file.
inline constexpr const char* kServerConfigSection = "Server";

//! The text of an INI file with the value of every key whose name ends in "Password" (any letter
//! case) replaced by "****": what a log may show of a configuration.
KS_SERVER_API std::string MaskPasswordsInConfigText(const std::string& text);

//! The settings of one node; owned by its server object. Setters are for the reader and tests;
//! nothing changes them while requests are served.
class KS_SERVER_API TKSServerConfiguration : public TObjectImplements, public IksServerConfiguration {
public:
  //! Empty texts, zero numbers, false flags and an empty header list.
  TKSServerConfiguration();
  ~TKSServerConfiguration() override;

  // ---- IksServerConfiguration -----------------------------------------------------------------
  std::string Name() override { return fName; }
  std::string Type() override { return fType; }
  uint16_t Port() override { return fPort; }
  uint16_t HttpPort() override { return fHttpPort; }
  uint16_t HttpsPort() override { return fHttpsPort; }
  std::string WebRoot() override { return fWebRoot; }
  std::string WebStatic() override { return fWebStatic; }
  std::string Web404() override { return fWeb404; }
  const TStringList& WebResponseHeaders() override { return fWebResponseHeaders; }
  std::string Cert() override { return fCert; }
  std::string CertPassword() override { return fCertPassword; }
  std::string CertKey() override { return fCertKey; }
  std::string RootCert() override { return fRootCert; }
  uint32_t SessionTimeout() override { return fSessionTimeout; }
  std::string LoadBalancing() override { return fLoadBalancing; }
  std::string DataStorageDriver() override { return fDataStorageDriver; }
  std::string DataStorageHost() override { return fDataStorageHost; }
  std::string DataStorageName() override { return fDataStorageName; }
  std::string DataStorageCharset() override { return fDataStorageCharset; }
  std::string DataStorageUserName() override { return fDataStorageUserName; }
  std::string DataStoragePassword() override { return fDataStoragePassword; }
  bool DataStorageUTC() override { return fDataStorageUTC; }
  std::string FileStorageDriver() override { return fFileStorageDriver; }
  std::string FileStorageHost() override { return fFileStorageHost; }
  std::string FileStorageName() override { return fFileStorageName; }
  std::string FileStorageCharset() override { return fFileStorageCharset; }
  bool FileStorageUTC() override { return fFileStorageUTC; }
  std::string FileStorageUserName() override { return fFileStorageUserName; }
  std::string FileStoragePassword() override { return fFileStoragePassword; }
  std::string CommandReadAccess() override { return fCommandReadAccess; }
  std::string CommandWriteAccess() override { return fCommandWriteAccess; }
  bool CommandUseDllHost() override { return fCommandUseDllHost; }
  int32_t MaxLogAgeInDays() override { return fMaxLogAgeInDays; }
  std::string LetsEncrypt() override { return fLetsEncrypt; }
  std::string BindAddress() override { return fBindAddress; }
  std::string PeerUserName() override { return fPeerUserName; }
  std::string PeerPassword() override { return fPeerPassword; }
  std::string PeerCertificates() override { return fPeerCertificates; }
  int32_t PeerQueueLength() override { return fPeerQueueLength; }
  int32_t AppRunTimeLimit() override { return fAppRunTimeLimit; }
  int32_t AppRunsPerSession() override { return fAppRunsPerSession; }
  int32_t AppRunsPerNode() override { return fAppRunsPerNode; }
  int32_t LoginDelayLimit() override { return fLoginDelayLimit; }

  // ---- setters --------------------------------------------------------------------------------
  void SetName(const std::string& value) { fName = value; }
  void SetType(const std::string& value) { fType = value; }
  void SetPort(uint16_t value) { fPort = value; }
  void SetHttpPort(uint16_t value) { fHttpPort = value; }
  void SetHttpsPort(uint16_t value) { fHttpsPort = value; }
  void SetWebRoot(const std::string& value) { fWebRoot = value; }
  void SetWebStatic(const std::string& value) { fWebStatic = value; }
  void SetWeb404(const std::string& value) { fWeb404 = value; }
  //! Copies the lines of the list.
  void SetWebResponseHeaders(const TStringList& value);
  void SetCert(const std::string& value) { fCert = value; }
  void SetRootCert(const std::string& value) { fRootCert = value; }
  void SetCertKey(const std::string& value) { fCertKey = value; }
  void SetCertPassword(const std::string& value) { fCertPassword = value; }
  void SetSessionTimeout(uint32_t value) { fSessionTimeout = value; }
  void SetLoadBalancing(const std::string& value) { fLoadBalancing = value; }
  void SetDataStorageDriver(const std::string& value) { fDataStorageDriver = value; }
  void SetDataStorageHost(const std::string& value) { fDataStorageHost = value; }
  void SetDataStorageCharset(const std::string& value) { fDataStorageCharset = value; }
  void SetDataStorageUTC(bool value) { fDataStorageUTC = value; }
  void SetDataStorageName(const std::string& value) { fDataStorageName = value; }
  void SetDataStorageUserName(const std::string& value) { fDataStorageUserName = value; }
  void SetDataStoragePassword(const std::string& value) { fDataStoragePassword = value; }
  void SetFileStorageDriver(const std::string& value) { fFileStorageDriver = value; }
  void SetFileStorageHost(const std::string& value) { fFileStorageHost = value; }
  void SetFileStorageCharset(const std::string& value) { fFileStorageCharset = value; }
  void SetFileStorageUTC(bool value) { fFileStorageUTC = value; }
  void SetFileStorageName(const std::string& value) { fFileStorageName = value; }
  void SetFileStorageUserName(const std::string& value) { fFileStorageUserName = value; }
  void SetFileStoragePassword(const std::string& value) { fFileStoragePassword = value; }
  void SetCommandReadAccess(const std::string& value) { fCommandReadAccess = value; }
  void SetCommandWriteAccess(const std::string& value) { fCommandWriteAccess = value; }
  void SetCommandUseDllHost(bool value) { fCommandUseDllHost = value; }
  void SetMaxLogAgeInDays(int32_t value) { fMaxLogAgeInDays = value; }
  void SetLetsEncrypt(const std::string& value) { fLetsEncrypt = value; }
  void SetBindAddress(const std::string& value) { fBindAddress = value; }
  void SetPeerUserName(const std::string& value) { fPeerUserName = value; }
  void SetPeerPassword(const std::string& value) { fPeerPassword = value; }
  void SetPeerCertificates(const std::string& value) { fPeerCertificates = value; }
  void SetPeerQueueLength(int32_t value) { fPeerQueueLength = value; }
  void SetAppRunTimeLimit(int32_t value) { fAppRunTimeLimit = value; }
  void SetAppRunsPerSession(int32_t value) { fAppRunsPerSession = value; }
  void SetAppRunsPerNode(int32_t value) { fAppRunsPerNode = value; }
  void SetLoginDelayLimit(int32_t value) { fLoginDelayLimit = value; }

private:
  std::string fName;
  std::string fType;
  uint16_t fPort = 0;
  uint16_t fHttpPort = 0;
  uint16_t fHttpsPort = 0;
  std::string fWebRoot;
  std::string fWebStatic;
  std::string fWeb404;
  TStringList fWebResponseHeaders;
  std::string fCert;
  std::string fRootCert;
  std::string fCertKey;
  std::string fCertPassword;
  uint32_t fSessionTimeout = 0;
  std::string fLoadBalancing;
  std::string fDataStorageDriver;
  std::string fDataStorageHost;
  std::string fDataStorageCharset;
  bool fDataStorageUTC = false;
  std::string fDataStorageName;
  std::string fDataStorageUserName;
  std::string fDataStoragePassword;
  std::string fFileStorageDriver;
  std::string fFileStorageHost;
  std::string fFileStorageCharset;
  bool fFileStorageUTC = false;
  std::string fFileStorageName;
  std::string fFileStorageUserName;
  std::string fFileStoragePassword;
  std::string fCommandReadAccess;
  std::string fCommandWriteAccess;
  bool fCommandUseDllHost = false;
  int32_t fMaxLogAgeInDays = 0;
  std::string fLetsEncrypt;
  std::string fBindAddress;
  std::string fPeerUserName;
  std::string fPeerPassword;
  std::string fPeerCertificates;
  int32_t fPeerQueueLength = 1000;
  int32_t fAppRunTimeLimit = 300;
  int32_t fAppRunsPerSession = 4;
  int32_t fAppRunsPerNode = 16;
  int32_t fLoginDelayLimit = 30000;
};

//! The configuration file of an instance: its name with the extension ".ksc" ("server.ksc" for
//! no name).
KS_SERVER_API std::string ConfigFileNameOfInstance(const std::string& instanceName);

//! Finds the instance's file (the configuration directory first, then the program's) and reads
//! section "Server" into the configuration, logging its text with the passwords masked. A missing
//! file is logged and changes nothing; the result is the file read, or empty. A node name that
//! cannot be a folder, or a password that cannot be unscrambled, raises EServerError.
KS_SERVER_API std::string ReadServerConfig(const std::string& instanceName, TKSServerConfiguration& configuration);

//! Writes a new or updated configuration file of the instance in the configuration directory;
//! keys it does not write survive. Folder and file errors propagate.
KS_SERVER_API void WriteServerConfig(const std::string& instanceName, const std::string& name, uint16_t port,
                                     uint16_t httpPort, uint16_t httpsPort, const std::string& databaseKind,
                                     const std::string& databaseHost, const std::string& databaseName,
                                     const std::string& databaseUser, const std::string& databasePassword,
                                     const std::string& archiveFolder, const std::string& loadBalancing,
                                     const std::string& commandReadAccess, const std::string& commandWriteAccess);

}  // namespace kestrova
