// Client.Certificate.cpp - certificates and the certificate list.
#include "Client.Certificate.h"

#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.h"
#include "Common.Attributes.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

//! The session's class of certificates, nil when its classes hold none.
TRef<IDataClass> CertificateClass(TSessionBase* session) {
  // A session that isn't a TSession gives a nil class, the same result as a session without the
  // class.
  auto* client = dynamic_cast<TSession*>(session);
  return client ? client->GetDataClasses()->GetByName("SYS$CERT") : TRef<IDataClass>();
}

//! The password is a secret: a change log names its change, never its value.
void MaskPassword(const TRef<ILogAttributes>& log) {
  if (!log) return;
  if (TRef<IAttribute> password = log->Get("PWD")) {
    // Both values are masked, because a changed password would otherwise leave the former one
    // readable in the log.
    password->SetValue(Variant(std::string("****")));
    password->SetOldValue(Variant(std::string("****")));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TCertificate

TCertificate::TCertificate(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records)
    : TDataRecord(session, dataClass, records) {}

TCertificate::~TCertificate() {
  // The private key's working copy lives no longer than the record that fetched it.
  try {
    // A record whose file list was never made has fetched no key, and it ends here before Files is
    // called.
    if (!FilesCreated()) return;
    TDocumentFiles* files = Files();
    TDocumentFile* key = files ? files->GetByName("key", false) : nullptr;
    // An error while deleting is swallowed below, since an exception that leaves a destructor ends
    // the program.
    if (key && key->Document()) TDocumentFile::PathDelete(key->Path());
  } catch (...) {
  }
}

TRef<TRecord> TCertificate::CreateRecord() {
  return MakeRef<TCertificate>(GetSession(), GetDataClass(), Records());
}

std::string TCertificate::GetName() const {
  // The field's index is tested first, so a class without "NAME" gives an empty text and the value
  // is never asked for. GetPassword and GetExpiresOn keep the same order.
  return IndexOfField("NAME") < 0 || IsValueNull("NAME") ? std::string() : V2Str(GetValueByName("NAME"));
}
void TCertificate::SetName(const std::string& name) { SetValueByName("NAME", Variant(name)); }

std::string TCertificate::GetPassword() const {
  return IndexOfField("PWD") < 0 || IsValueNull("PWD") ? std::string() : V2Str(GetValueByName("PWD"));
}
void TCertificate::SetPassword(const std::string& password) { SetValueByName("PWD", Variant(password)); }

TDateTime TCertificate::GetExpiresOn() const {
  return IndexOfField("EDAT") < 0 || IsValueNull("EDAT") ? NullDate : V2DateTime(GetValueByName("EDAT"));
}
void TCertificate::SetExpiresOn(TDateTime value) { SetValueByName("EDAT", Variant::FromDate(value)); }

// Does the work of GetCert and GetCertKey. The method and message arguments serve just the error,
// where the certificate's name takes the place of %s.
std::string TCertificate::FilePath(const char* file, const char* method, const char* message) {
  TDocumentFiles* files = Files();
  TDocumentFile* entry = files ? files->GetByName(file, false) : nullptr;
  if (!entry) throw EClientError(ClassName(), method, -1, esError, message, {Variant(GetName())});
  // Must come before Path is read, so that the caller gets the path of a file that has been
  // fetched.
  entry->Retrieve();
  return entry->Path();
}

std::string TCertificate::GetCert() {
  return FilePath("cert", "GetCert", "Certificate %s does not exist in the system!");
}

std::string TCertificate::GetCertKey() {
  return FilePath("key", "GetCertKey", "Certificate file %s does not exist in the system!");
}

void TCertificate::SetFile(const char* file, const std::string& path) {
  TDocumentFiles* files = Files();
  // Without a file list the call does nothing and reports nothing, unlike FilePath, which throws
  // in that case.
  if (!files) return;
  TDocumentFile* entry = files->GetByName(file, false);
  if (entry) entry->ReplaceFile(path);
  else entry = files->Add(file, path);
  // A replacement takes the source's extension; the certificate's files keep their names.
  if (entry && entry->GetName() != file) entry->SetName(file);
}

void TCertificate::SetCert(const std::string& path) { SetFile("cert", path); }
void TCertificate::SetCertKey(const std::string& path) { SetFile("key", path); }

void TCertificate::ServerRecordAdd(const TRef<IParameters>& params, const TRef<ILogAttributes>& log) {
  // The mask has to be set before the base class receives the log. Only the log is altered: params
  // goes on as it came, so the real password still reaches the server call. The edit below works
  // the same way.
  MaskPassword(log);
  TDataRecord::ServerRecordAdd(params, log);
}

void TCertificate::ServerRecordEdit(const TRef<IParameters>& params, bool unlock, bool checkIn,
                                    const TRef<ILogAttributes>& log) {
  MaskPassword(log);
  TDataRecord::ServerRecordEdit(params, unlock, checkIn, log);
}

void TCertificate::ServerRecordDelete(const TRef<ILogAttributes>& log) {
  // A deletion is masked as well, because its log can carry the password of the record being
  // removed.
  MaskPassword(log);
  TDataRecord::ServerRecordDelete(log);
}

// ---------------------------------------------------------------------------------------------
// TCertificates

TCertificates::TCertificates(TSessionBase* session) : TDataRecords(session, CertificateClass(session), false) {
  GetOptions()->SetForceAllFieldsUpdate(true);
}

TCertificates::~TCertificates() = default;

TRef<TRecords> TCertificates::CreateRecords() { return MakeRef<TCertificates>(GetSession()); }

// Passing this makes the list the owner of the new record. TCertificate::CreateRecord hands the
// same owner on to a record made from it.
TRef<TRecord> TCertificates::CreateRecord() { return MakeRef<TCertificate>(GetSession(), GetDataClass(), this); }

// Searches from the start, so the first of several equal names wins, and upper and lower case
// differ. An unset name reads as empty, so an empty text finds the first certificate without a
// name. The pointer returned holds no reference to the record.
TCertificate* TCertificates::GetByName(const std::string& name) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (TCertificate* certificate = GetCertificate(i); certificate && certificate->GetName() == name)
      return certificate;
  return nullptr;
}

}  // namespace kestrova
