// Server.Service.DataClass.h - the data-class service (TDataClassService): a data class lives in
// four places, which it keeps in step: its record of SYS$CLASS (written through the document
// service it derives from), its texts in SYS$BINARIES (the definition, type 0; the attributes
// layout, 1; the script, 2), one row of SYS$DEPENDENCY per lookup field, and the node's registry
// of data classes. The tables are those of the primary storage of SYS$CLASS.
//
// The registry follows the database: an add, edit or delete reaches it only once the outermost
// level of the transaction has committed, so a rollback (of this operation or of the caller's
// whole transaction) leaves the node serving what the database holds. The verification of an
// edited class on its storages runs after that commit too; it records its outcome in the
// attachments, and a failure of it is logged (and raised when the edit's own level was the
// outermost one), the edit staying.
//
// Names: a class's name becomes the name of its tables and of files, so an add or a rename takes
// only a plain name (a letter, then letters, digits and "_"; at most kMaxClassNameLength
// characters; no reserved word of SQL); "SYS$" and "LOG$" before it are an administrator's (or
// the node's) alone. The definition is verified before anything is written.
//
// The texts are taken from streams whole, as UTF-8; SetMetadata and SaveScript stamp the class's
// record with the session's time, so that a client's cache of the classes changed after its last
// read sees them.
#pragma once

#include <string>

#include "Server.Service.Document.h"

namespace kestrova {

class TDataClass;

//! The data-class service of one session.
class KS_SERVER_API TDataClassService : public TDocumentService, public IDataClassService {
public:
  //! The longest name of a class: PostgreSQL's 63 characters of an identifier less the two that
  //! name the class's version, file and access tables ("$V", "$F", "$A").
  static constexpr size_t kMaxClassNameLength = 61;
  //! The types of a class's rows of SYS$BINARIES.
  static constexpr int32_t kDefinitionType = 0;
  static constexpr int32_t kLayoutType = 1;
  static constexpr int32_t kScriptType = 2;

  using TDocumentService::TDocumentService;
  ~TDataClassService() override;

  // ---- IDataClassService ------------------------------------------------------------------------
  //! With allClasses every class record, else those the session's grantee may read.
  TRef<IData> DataClassesRead(const TRef<ITransaction>& transaction, bool allClasses) override;
  //! "BASE" (may be empty), "NAME", "LABEL" and "FLAGS" must be given, the name must be a plain
  //! one no registered class has, and the definition must verify: else nothing is written.
  void DataClassAdd(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                    const TRef<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                    TStream* script, const TRef<IFileTransfer>& fileTransfer) override;
  //! An id no registered class has is refused before anything is written; attributes missing keep
  //! the class's values, and "FLAGS" that are no number are 0.
  void DataClassEdit(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                     const std::string& dataClassVersionID, const TRef<IParameters>& attributes, TStream* definition,
                     TStream* attributesLayout, TStream* script, const TRef<IFileTransfer>& fileTransfer) override;
  //! The texts and dependency rows go with the record by the system tables' cascading keys; a class
  //! another class derives from or looks up is refused by them.
  void DataClassDelete(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                       const std::string& dataClassName) override;
  TRef<IClassMetadatas> DataClassGetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             TDateTime modifiedAfter) override;
  //! Three rows, empty texts included; the registry is not touched.
  void DataClassSetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& definition, const std::string& attributesLayout,
                            const std::string& script) override;
  void DataClassSaveScript(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           TStream* script) override;
  //! The rows ordered by "POS", with the given class's side as "CLASS_NAME" and "FIELD_NAME".
  TRef<IData> DataClassDependencysRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       TDataClassTypes::DependencyRelation relation) override;
  void DataClassDependencyEdit(const TRef<ITransaction>& transaction, const std::string& label,
                               const std::string& jsName, const TRef<IDataClass>& dataClass,
                               const std::string& fieldName, const TRef<IDataClass>& refDataClass,
                               const std::string& refFieldName, TDataClassTypes::DependencyType type,
                               TDataClassTypes::DependencyRelation relation, int32_t position) override;

  //! One row per lookup field of the class's definition whose looked-up class is registered (or is
  //! the class itself), label, script name and position taken from the row of oldDependencies of
  //! the same field when there is one (else empty, empty and the lookup's index). No level of the
  //! transaction of its own; the first failing row ends it.
  void DataClassDependenciesEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                 const TRef<IData>& oldDependencies);

private:
  // The registered class SYS$CLASS; raises in the name of method when there is none.
  TRef<IDataClass> ClassesClass(const std::string& method) const;
  // The primary storage of SYS$CLASS alone, where the texts and dependencies are.
  std::vector<TRef<IStorage>> ClassStorage(const TRef<IDataClass>& classes, const std::string& method) const;
  // The class as it will be registered, its definition read and verified, not seen by the node:
  // the dependency rows are written from it before the registry takes it.
  TRef<TDataClass> PendingClass(const std::string& method, const std::string& id, const std::string& base,
                                const std::string& name, const std::string& label, int32_t flags,
                                const std::string& definition) const;
  // Raises unless the name may be given to a class by this session.
  void CheckName(const std::string& method, const std::string& name) const;
  // Inserts the row of SYS$BINARIES of that type.
  void InsertText(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storage,
                  const std::string& id, int32_t type, const Variant& text);
  // Deletes the rows of SYS$BINARIES of the id (of one type; all with type -1).
  void DeleteTexts(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storage,
                   const std::string& id, int32_t type);
  // Stamps the class's record with the session's time.
  void StampChanged(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storage,
                    const std::string& id);
};

}  // namespace kestrova
