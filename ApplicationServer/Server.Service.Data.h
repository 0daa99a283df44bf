// Server.Service.Data.h - the data service (TDataService): the records of data classes, read with
// one query of the common query model over the class's storages; the document, data-class and
// search services derive from it and reach its operations directly.
//
// Rights are the session's to check, before or after a read; a read with the security flag
// returns only the rows the session's grantee may read (the query joins the rights view).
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

  //! Appends the columns a read of the class returns: those of its base classes first, then its
  //! own fields in definition order without the calculated ones, each lookup followed by its
  //! display columns.
  void RecordsRead_ProcessSelect(std::vector<TQuerySelect>& selects, const TRef<IDataClass>& dataClass);
};

}  // namespace kestrova
