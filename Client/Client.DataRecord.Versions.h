// Client.DataRecord.Versions.h - module Client.DataRecord.Versions: three small families of
// system records. The stored versions of a document (TDataRecordVersion of "SYS$VERSION", listed
// per document by TDataRecordVersions), which are read-only; the change log of a record
// (TLogChange of the class's log class, listed newest first by TLogChanges, at most 15 for a
// record or the detail entries of an entry); and the OCR templates of "SYS$OCR" (TOCRTemplates),
// the session's list of all of them and each data class's view of those whose "DCLS" names it.
//
// A version list and its versions point at their document without counting it: the document owns
// the list. A class's template list holds the records of the session's list without owning them,
// so each template keeps one owning list, the session's. Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.Export.h"
#include "Common.Interfaces.Attributes.h"
#include "Common.Rtl.DateTime.h"

namespace kestrova {

class IUser;
class TLogChanges;
class TDataRecordVersions;

//! One stored version of a document.
class KS_CLIENT_API TDataRecordVersion : public TDataRecord {
public:
  TDataRecordVersion(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records,
                     TDataRecord* document = nullptr);
  ~TDataRecordVersion() override;

  TRef<TRecord> CreateRecord() override;
  //! "VERSION".
  std::string ObjectType() override;
  //! The document's version folder: its list's folder, "VER<major>.<minor>/".
  std::string CacheDir() override;

  //! The document the version belongs to, nil when none.
  TDataRecord* GetDocument() const noexcept { return fDocument; }
  //! "VERD".
  TDateTime GetVersionCompletitionDate() const;
  //! "CMNT".
  std::string GetVersionComment() const;
  //! Makes this version the document's current content. Refused (EClientError, esWarning) for the
  //! document's current version (its working version while the logged user holds the check-out),
  //! a finalized document and one checked out by another user; nothing happens when the version
  //! or the document has no file list (no file-access right). Otherwise a document nobody has
  //! checked out is checked out, its files revert to the version's, it is saved and, when the
  //! check-out was made here, checked in (-1, -1, no comment); a later failure then cancels the
  //! edit and undoes that check-out before it passes on.
  void RevertToThisVersion();

protected:
  //! A version is never edited nor deleted: the silent EAbort.
  void BeforeEdit() override;
  void BeforeDelete(bool& proceed, bool& keepAsDeleted) override;

private:
  TDataRecord* fDocument;
};

//! The versions of one document.
class KS_CLIENT_API TDataRecordVersions : public TDataRecords {
public:
  //! The list of "SYS$VERSION" of the session's class list for the document; the class gets the
  //! document-class bit in memory (no change of the class record), so versions have file lists.
  TDataRecordVersions(TSessionBase* session, TDataRecord* document);
  ~TDataRecordVersions() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  //! "VERSION".
  std::string ObjectType() override;
  //! The temporary directory and the document's identifier as one folder; EClientError for an
  //! identifier that is no safe folder name.
  std::string CacheDir() override;

  //! Reads the document's versions once: nothing while open or for a new document; each result
  //! set of the answer is loaded, and an answer without any leaves the list closed.
  void Open() override;
  TDataRecordVersion* GetVersion(int32_t index) const { return Get<TDataRecordVersion>(index); }
  TDataRecord* GetDocument() const noexcept { return fDocument; }

protected:
  //! Nothing is added to a version list: the silent EAbort.
  void BeforeAdd() override;

private:
  TDataRecord* fDocument;
};

//! One entry of a change log.
class KS_CLIENT_API TLogChange : public TDataRecord {
public:
  TLogChange(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records);
  ~TLogChange() override;

  TRef<TRecord> CreateRecord() override;

  //! "ACTION", "LABEL", "RCLS", "RID" as text.
  std::string ChangeAction() const;
  std::string Label() const;
  std::string DataDataClass() const;
  std::string DataID() const;
  //! "DAT".
  TDateTime ChangeTime() const;
  //! The user of the session's user list named exactly by "USR"; nil when none.
  TRef<IUser> ChangedBy();
  //! The changed attributes of "RATTRS", parsed on the first call and kept.
  TRef<ILogAttributes> ChangedAttributes();
  //! The detail entries of this entry, made and opened on the first call.
  TLogChanges* DetailChanges();

private:
  TRef<ILogAttributes> fAttributes;
  TRef<TRecords> fDetailChanges;
};

//! The newest entries of one record's change log, or the detail entries of one entry.
class KS_CLIENT_API TLogChanges : public TDataRecords {
public:
  //! The change log of the record (its class's log class), at most 15 entries.
  TLogChanges(TSessionBase* session, TDataRecord* record);
  //! The detail entries of the entry, at most 15.
  TLogChanges(TSessionBase* session, TLogChange* entry);
  //! The generic list of a log class (scripts, the record model): no filter, no limit.
  TLogChanges(TSessionBase* session, const TRef<IDataClass>& dataClass, bool searchArchive);
  ~TLogChanges() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  void Assign(TRecords* other) override;
  TLogChange* GetLogChange(int32_t index) const { return Get<TLogChange>(index); }
  TDataRecord* GetRecord() const noexcept { return fRecord; }
  TLogChange* GetEntry() const noexcept { return fLogChange; }

protected:
  //! "RID" = the record's identifier, or "MID" = the entry's, joined by and; then "DAT" descending
  //! behind the list's own sorting.
  void BeforeOpen(TRef<ICondition>& condition, TRef<ISorting>& sorting) override;

private:
  TDataRecord* fRecord = nullptr;
  TLogChange* fLogChange = nullptr;
};

//! OCR templates: all of the session's, or those of one data class.
class KS_CLIENT_API TOCRTemplates : public TDataRecords {
public:
  //! The list of "SYS$OCR" of the session's class list, for the class (nil: every template).
  TOCRTemplates(TSessionBase* session, IDataClass* targetDataClass);
  ~TOCRTemplates() override;

  TRef<TRecords> CreateRecords() override;
  //! Without a class, the node's templates; with one, no request: the templates of the session's
  //! list whose "DCLS" is the class's identifier, in that list's order (not owned here).
  void Open() override;
  //! With a class: a new template of the session's list (which owns it), appended here too, its
  //! "DCLS" the class's identifier.
  TRef<TRecord> Add() override;
  using TDataRecords::Add;
  IDataClass* GetTargetDataClass() const noexcept { return fTargetDataClass; }

private:
  IDataClass* fTargetDataClass;
};

}  // namespace kestrova
