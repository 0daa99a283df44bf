// Client.Remark.h - module Client.Remark: remarks, the short dated notes a user attaches to a data
// record (TRemark), and the remark list of one data record (TRemarks), which reads the record's
// remarks from the server when opened. A new remark gets its identifier, its time (UTC, whole
// milliseconds) and its author when added and goes to the server when saved; a saved remark is
// never changed (the server keeps no edits of remarks), and only its author or an administrator
// deletes it.
//
// Every remark list shares one field list, read from "remarks.fields" in the program's folder.
// The list and its remarks point at their data record without counting it: the record owns the
// list. Everything runs on the main thread. The node checks every request again.
#pragma once

#include <string>

#include "Client.Data.h"
#include "Client.Export.h"
#include "Common.Classes.Base.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Rtl.DateTime.h"

namespace kestrova {

class TDataRecord;
class TSession;

//! One remark.
class KS_CLIENT_API TRemark : public TRecord {
public:
  //! A remark over the remark fields, owned by records, on the data record (nil for a remark kept
  //! here alone).
  TRemark(TSessionBase* session, TClassFields* fields, IRecordOwner* records, TDataRecord* dataRecord);
  ~TRemark() override;

  TRef<TRecord> CreateRecord() override;
  //! "REMARK".
  std::string ObjectType() override;
  //! "ID".
  std::string KeyField() override;

  //! "NOTE" decoded from its UTF-8 bytes (a plain text as it is; no value an empty text).
  std::string GetRemarkAsText() const;
  //! "NOTE" := the text's UTF-8 bytes through the full setter. A remark that is not new cannot be
  //! changed (EClientError): the server keeps no edits of remarks.
  void SetRemarkAsText(const std::string& text);
  //! "DAT", UTC.
  TDateTime GetRemarkDate() const;
  //! The author: the one cached (the logged user for a remark added here); else the user of "CUSR"
  //! in the session's user list (letter case ignored), kept once found; none for an unknown user.
  TRef<IGrantee> GetCreator();
  //! Caches the author.
  void SetCreator(const TRef<IGrantee>& creator) { fCreator = creator; }
  //! The data record, or nil.
  TDataRecord* GetDataRecord() const noexcept { return fDataRecord; }

  //! The data record's cache folder, "Remarks/", "ID" and the identifier as one folder name, "/";
  //! empty without a data record or its cache folder.
  std::string CacheDir() override;

protected:
  //! A new remark of a data record: one remark-add with the record's transaction, class and
  //! identifier, the remark's date and text. A saved remark whose values changed is refused.
  void BeforeSave(bool& proceed) override;
  //! A saved remark of a data record: only its author or an administrator deletes it, with one
  //! remark-delete by its date. A remark without a data record goes here alone.
  void BeforeDelete(bool& proceed, bool& keepAsDeleted) override;

private:
  TSession& RequireSession(const char* operation) const;

  TDataRecord* fDataRecord;
  TRef<IGrantee> fCreator;
};

//! The remarks of one data record.
class KS_CLIENT_API TRemarks : public TRecords {
public:
  //! The list of the data record's remarks (nil: remarks kept here alone) over the shared remark
  //! fields; EClientError naming the file when "remarks.fields" is missing or lacks a field.
  TRemarks(TSessionBase* session, TDataRecord* dataRecord);
  ~TRemarks() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  //! "REMARK".
  std::string ObjectType() override;
  //! "ID".
  std::string KeyField() override;

  //! Reads the data record's remarks once, then the open event; nothing without a data record.
  void Open() override;
  //! Takes a remark list; Exception for any other list.
  void Assign(TRecords* other) override;
  //! The data record's cache folder and "Remarks/"; empty without one.
  std::string CacheDir() override;
  TRemark* GetRemark(int32_t index) const { return Get<TRemark>(index); }
  TDataRecord* GetDataRecord() const noexcept { return fDataRecord; }

  //! The shared remark fields of the program's "remarks.fields", loaded once; EClientError naming
  //! the file when it is missing, unreadable or lacks "ID", "DAT", "CUSR" or "NOTE".
  static TClassFields* RemarkFields();

protected:
  //! A new remark: a fresh identifier, now (UTC, whole milliseconds), the logged user as author
  //! (cached), an empty text.
  void AfterAdd(TRecord* record) override;

private:
  TDataRecord* fDataRecord;
};

}  // namespace kestrova
