// Server.Service.Data.h - the data service (TDataService): the records of data classes, read with
// one query of the common query model over the class's storages and written to every working
// storage of the class in one level of the caller's transaction; the document, data-class and
// search services derive from it and reach its operations directly.
//
// Rights are the session's to check, before or after a read or a write; a read with the security
// flag returns only the rows the session's grantee may read (the query joins the rights view).
// A write stamps the system columns the class's root has (owner, creator, modifier, times,
// class, status and version) with the session's grantee and time. An edit never takes the
// columns that only the document and finalize operations write from its caller (the identifier,
// the creator, the class, the versions, the checked-out and finalized bits of the status): a
// holder of the change right alone could otherwise unfinalize a record or take over another
// user's check-out. The node's own session writes them as given.
#pragma once

#include <string>
#include <vector>

#include "Server.Service.h"

namespace kestrova {

//! The data service of one session.
class KS_SERVER_API TDataService : public TBaseService, public IDataService {
public:
  using TBaseService::TBaseService;
  ~TDataService() override;

  // ---- IDataService -----------------------------------------------------------------------------
  std::vector<TRef<IData>> RecordsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, bool searchArchive,
                                       const TRef<ICondition>& condition, const TRef<ISorting>& sorting,
                                       int32_t maxRecordCount, bool checkSecurity) override;
  TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const TRef<IStorage>& storage, const std::string& id) override;
  TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IStorage>& storage, const std::string& id,
                         TRef<IDataClass>& dataClass) override;
  TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, bool searchArchive,
                         const std::string& id) override;

  //! Raises when the class has no working storage (before anything is written); the attributes
  //! missing of "ID" and of the root's system columns are added to attributes.
  void RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                 const TRef<IParameters>& attributes) override;
  //! Raises when the class has no working storage; "MUSR" and "MDAT" are added to attributes
  //! when missing, and the columns a client may not write are taken out of them.
  void RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                  const TRef<IParameters>& attributes) override;
  //! Raises when the class has no working storage. The root's row goes; the rows of the levels
  //! below it and of its access table go with it by their cascading keys.
  void RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                    const std::string& id) override;
  void RecordReplace(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                     const std::string& newID, bool takeOverDetails) override;
  void RecordMarkAsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                        const std::string& id, TDateTime accessDate) override;
  //! Status 8 and the modification time now, on the root's table of every working storage; no
  //! level of the transaction of its own.
  void RecordFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                      const std::string& id) override;

  //! Appends the columns a read of the class returns: those of its base classes first, then its
  //! own fields in definition order without the calculated ones, each lookup followed by its
  //! display columns.
  void RecordsRead_ProcessSelect(std::vector<TQuerySelect>& selects, const TRef<IDataClass>& dataClass);

private:
  // Whether a read of one record filters by row security: not for an administrator's session.
  bool ReadsWithRowSecurity() const;
  // The working storages of the class; raises in the name of the operation when there are none.
  std::vector<TRef<IStorage>> WorkingStoragesFor(const TRef<IDataClass>& dataClass, const char* operation,
                                                 const char* refusal) const;
  // The access time of a record written: the attributes' "MDAT", else now.
  TDateTime AccessTimeOf(const TRef<IParameters>& attributes) const;
  // Takes out of an edit's attributes what a client may not write (see the header).
  void KeepClientColumns(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const std::string& id, const TRef<IParameters>& attributes);
};

}  // namespace kestrova
