// Client.Certificate.h - module Client.Certificate: TCertificate, a record of the system class
// "SYS$CERT" with its two document files "cert" (the certificate) and "key" (its private key), and
// TCertificates, the list of them.
//
// The key's working copy is the user's alone (0600, see TDocumentFile::IsPrivateKey) and is removed
// when the record that fetched it is released; the password "PWD" never reaches a change log.
#pragma once

#include <string>

#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.Export.h"
#include "Common.Rtl.DateTime.h"

namespace kestrova {

//! A certificate: its name, password and expiry, and the files "cert" and "key".
class KS_CLIENT_API TCertificate : public TDataRecord {
public:
  TCertificate(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records);
  //! Removes the working copy of "key" when the record's file list holds it.
  ~TCertificate() override;

  TRef<TRecord> CreateRecord() override;

  // ---- fields (a field the class lacks reads empty)

  std::string GetName() const;
  void SetName(const std::string& name);
  std::string GetPassword() const;
  void SetPassword(const std::string& password);
  //! "EDAT", the null date when unset or missing.
  TDateTime GetExpiresOn() const;
  void SetExpiresOn(TDateTime value);

  // ---- files

  //! The local path of "cert", fetched first; EClientError "Certificate %s does not exist in the
  //! system!" (the certificate's name) without such a file.
  std::string GetCert();
  //! The local path of "key", fetched first; EClientError "Certificate file %s does not exist in
  //! the system!" without such a file.
  std::string GetCertKey();
  //! The file "cert" gets the content at path (replaced, or added when missing); nothing without
  //! a file list.
  void SetCert(const std::string& path);
  void SetCertKey(const std::string& path);

protected:
  //! The server calls with "PWD" shown as "****" in the change log.
  void ServerRecordAdd(const TRef<IParameters>& params, const TRef<ILogAttributes>& log) override;
  void ServerRecordEdit(const TRef<IParameters>& params, bool unlock, bool checkIn,
                        const TRef<ILogAttributes>& log) override;
  void ServerRecordDelete(const TRef<ILogAttributes>& log) override;

private:
  std::string FilePath(const char* file, const char* method, const char* message);
  void SetFile(const char* file, const std::string& path);
};

//! The records of "SYS$CERT" that a query reads; every edit sends all fields.
class KS_CLIENT_API TCertificates : public TDataRecords {
public:
  //! The list of the session's class "SYS$CERT" (the data-record list's assertion without one).
  explicit TCertificates(TSessionBase* session);
  ~TCertificates() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;

  //! The certificate at the index; nil outside the list.
  TCertificate* GetCertificate(int32_t index) const { return Get<TCertificate>(index); }
  //! The first loaded certificate whose "NAME" equals the text exactly; nil when none.
  TCertificate* GetByName(const std::string& name) const;
};

}  // namespace kestrova
