// Server.Service.Search.h - the search service (TSearchService): saved searches, records of the
// system class SYS$SEARCH written and read through the record operations of the data service it
// derives from, each with its definition (the queries as text) in the row of SYS$BINARIES of type
// 10 in the primary storage of SYS$SEARCH. Each operation works on a new transaction of the
// session; those that write do it in one run, so that a failure leaves neither record nor
// definition behind.
//
// Only identifiers of saved searches are taken: a search operation given any other record's
// identifier (a class's, whose definition, layout and script are rows of SYS$BINARIES too, or
// that of any system record, whose row in SYS$DATA a search's delete would take) is refused, and
// nothing is read or written. A search's delete takes its definition with it.
#pragma once

#include <string>

#include "Server.Service.Data.h"

namespace kestrova {

//! The search service of one session.
class KS_SERVER_API TSearchService : public TDataService, public ISearchService {
public:
  //! The type of the SYS$BINARIES row that holds a search's definition.
  static constexpr int32_t kDefinitionType = 10;

  using TDataService::TDataService;
  ~TSearchService() override;

  // ---- ISearchService ----------------------------------------------------------------------------
  //! Read with the record rights of the session (the node's own session reads every search).
  TRef<IData> SearchesRead(const std::string& granteeID) override;
  //! The record, its definition and, for a grantee not named "root", full rights on it for its
  //! creator.
  void SearchAdd(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) override;
  //! Without a stream the definition stays as it is; a search without one gets none.
  void SearchEdit(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) override;
  void SearchDelete(const std::string& searchID) override;
  //! Without a stream nothing is written; queries' position is after the definition.
  void SearchGetDefinition(const std::string& searchID, TStream* queries) override;
  //! Without a stream nothing is written.
  void SearchSetDefinition(const std::string& searchID, TStream* queries) override;

private:
  // The registered class SYS$SEARCH; raises in the name of method when there is none.
  TRef<IDataClass> SearchClass(const char* method) const;
  // Raises in the name of method unless id is a record of the search class.
  void CheckSearch(const TRef<ITransaction>& transaction, const TRef<IDataClass>& searches, const std::string& id,
                   const char* method) const;
  // The query on the definitions' table, SYS$BINARIES of the search class's primary storage.
  TRef<IQuery> Definitions(const TRef<ITransaction>& transaction, const TRef<IDataClass>& searches) const;
};

}  // namespace kestrova
