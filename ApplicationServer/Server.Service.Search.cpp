// Server.Service.Search.cpp - the search service: saved searches and their definitions.
#include "Server.Service.Search.h"

#include "Common.Condition.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Stream.h"
#include "Common.Sorting.h"
#include "Common.Utils.h"

namespace kestrova {

namespace {

// Stores a saved search in two parts: a record of the search class and a definition row in
// SYS$BINARIES under the same identifier, both reached through the class's primary storage. Each
// writing method takes one transaction from the session and runs its steps inside Bracket, so both
// parts are handled together. Methods that work on an existing search call CheckSearch first, and
// Definitions gives them the bare query that they narrow to the one row.
constexpr const char* kSearchClass = "SYS$SEARCH";

}  // namespace

TSearchService::~TSearchService() = default;

// Callers use the result without testing it: a missing class list or class ends in Error, which
// names the calling method.
TRef<IDataClass> TSearchService::SearchClass(const char* method) const {
  TRef<IServerDataClasses> classes = fServer->GetDataClasses();
  TRef<IDataClass> searches = classes ? classes->GetByName(kSearchClass) : TRef<IDataClass>();
  if (!searches) Error(method, std::string("The data class ") + kSearchClass + " is not registered");
  return searches;
}

// Turns an unknown identifier into an error. Without it, an update or delete whose conditions
// match no row would pass as if it had worked.
void TSearchService::CheckSearch(const TRef<ITransaction>& transaction, const TRef<IDataClass>& searches,
                                 const std::string& id, const char* method) const {
  // The class's own table holds exactly the searches, whatever its base classes hold.
  TRef<IStorage> primary = searches->GetPrimaryStorage();
  TRef<IData> found = primary ? IDataArrayHelper::First(transaction->Query({primary}, searches->GetName(), "", true)
                                                            ->Where("ID", coEqual, Variant(id), {})
                                                            ->Limit(1)
                                                            ->Select(std::vector<std::string>{"ID"}))
                              : TRef<IData>();
  // A class without a primary storage ends here too, with the same message as a search that does
  // not exist.
  if (!found || found->GetRecordsCount() == 0)
    Error(std::string(method) + " " + searches->GetName(), "There is no saved search " + id);
}

// The query comes back without conditions. Before an update, delete or select the caller must add
// both ID and TYP, or it reaches rows that are not this search's definition.
TRef<IQuery> TSearchService::Definitions(const TRef<ITransaction>& transaction,
                                         const TRef<IDataClass>& searches) const {
  TRef<IStorage> primary = searches->GetPrimaryStorage();
  return transaction->Query(primary ? std::vector<TRef<IStorage>>{primary} : std::vector<TRef<IStorage>>(),
                            "SYS$BINARIES", "", true);
}

// The parameter has no name because it is not used.
TRef<IData> TSearchService::SearchesRead(const std::string&) {
  // Which searches come back is the record rights' answer alone, whoever is asked for.
  TRef<IDataClass> searches = SearchClass("SearchesRead");
  return IDataArrayHelper::First(RecordsRead(fSession->AcquireTransaction(), searches, nullptr, false, nullptr,
                                             nullptr, -1, !ActsForNode()));
}

// The record comes first, then its definition, then the creator's right, all on the same
// transaction.
void TSearchService::SearchAdd(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) {
  TRef<IDataClass> searches = SearchClass("SearchAdd");
  // Missing attributes become an empty list, so RecordAdd is still called and the search is
  // created.
  const TRef<IParameters> values = attributes ? attributes : TRef<IParameters>(MakeRef<TParameters>().get());
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  Bracket(transaction, [&] {
    RecordAdd(transaction, searches, searchID, values);
    // The pair of identifier and type written here is what the other methods filter on to find the
    // definition again.
    Definitions(transaction, searches)
        ->Insert(std::vector<TParameterRec>{Parameter("ID", Variant(searchID)),
                                            Parameter("TYP", Variant(kDefinitionType)),
                                            Parameter("BIN", TVarUtils::StreamToVariantString(queries, false))});
    const std::string name = fSession->Grantee()->GetName();
    // The creator is given a right on the new search, labelled with the name: a user "anna" passes
    // "anna:Full". The user "root", compared exactly, gets no such entry.
    if (name != "root")
      fSession->Service()->New()->SecurityManagementService()->RightsOnObjectGrant(transaction, searches, searchID,
                                                                                   GranteeID(), name + ":Full");
  });
}

void TSearchService::SearchEdit(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) {
  TRef<IDataClass> searches = SearchClass("SearchEdit");
  const TRef<IParameters> values = attributes ? attributes : TRef<IParameters>(MakeRef<TParameters>().get());
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  Bracket(transaction, [&] {
    CheckSearch(transaction, searches, searchID, "SearchEdit");
    RecordEdit(transaction, searches, searchID, values);
    // A null stream changes the attributes only. The return leaves just the lambda, so Bracket
    // still completes the edit made above.
    if (!queries) return;
    Definitions(transaction, searches)
        ->Where("ID", coEqual, Variant(searchID), {})
        ->And("TYP", coEqual, Variant(kDefinitionType), {})
        ->Update(std::vector<TParameterRec>{Parameter("BIN", TVarUtils::StreamToVariantString(queries, false))});
  });
}

// The existence check must come first, since both deletes below remove what it looks for or
// depends on.
void TSearchService::SearchDelete(const std::string& searchID) {
  TRef<IDataClass> searches = SearchClass("SearchDelete");
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  Bracket(transaction, [&] {
    CheckSearch(transaction, searches, searchID, "SearchDelete");
    // Explicitly: a storage whose definitions' table has no cascading key would keep it.
    Definitions(transaction, searches)
        ->Where("ID", coEqual, Variant(searchID), {})
        ->And("TYP", coEqual, Variant(kDefinitionType), {})
        ->Delete();
    // The record goes last, after the definition that shares its identifier, so no definition row
    // is left pointing at a deleted record.
    RecordDelete(transaction, searches, searchID);
  });
}

// The stream is replaced, not appended to. For an unknown search the check raises before the
// stream is touched, so its old content stays.
void TSearchService::SearchGetDefinition(const std::string& searchID, TStream* queries) {
  TRef<IDataClass> searches = SearchClass("SearchGetDefinition");
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  Bracket(transaction, [&] {
    CheckSearch(transaction, searches, searchID, "SearchGetDefinition");
    TRef<IData> rows = IDataArrayHelper::First(Definitions(transaction, searches)
                                                   ->Where("ID", coEqual, Variant(searchID), {})
                                                   ->And("TYP", coEqual, Variant(kDefinitionType), {})
                                                   ->Select(std::vector<std::string>{"TYP", "BIN"}));
    // With no stream to fill, the call still serves as a check that the search exists.
    if (!queries) return;
    // Emptied before any row is copied, so a search without a definition gives an empty stream and
    // not the caller's earlier content.
    queries->SetSize(0);
    queries->SetPosition(0);
    // The type is tested again on each row; -1 is the fallback for a value that does not convert,
    // and missing rows count as none.
    for (int32_t r = 0, n = rows ? rows->GetRecordsCount() : 0; r < n; ++r)
      if (V2Int(rows->GetValueByName(r, "TYP"), -1) == kDefinitionType)
        TVarUtils::VariantToStream(rows->GetValueByName(r, "BIN"), *queries, false);
  });
}

// Replaces the definition by deleting and inserting, so it works whether or not a definition row
// exists. The record and its attributes are not changed.
void TSearchService::SearchSetDefinition(const std::string& searchID, TStream* queries) {
  TRef<IDataClass> searches = SearchClass("SearchSetDefinition");
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  Bracket(transaction, [&] {
    CheckSearch(transaction, searches, searchID, "SearchSetDefinition");
    // A null stream leaves the stored definition as it is; this must stand before the delete, or
    // the definition would be lost.
    if (!queries) return;
    // The definition row alone: the other rows of an id are no search's.
    Definitions(transaction, searches)
        ->Where("ID", coEqual, Variant(searchID), {})
        ->And("TYP", coEqual, Variant(kDefinitionType), {})
        ->Delete();
    // Runs on the same transaction as the delete above, and leaves one definition row even if
    // there were several.
    Definitions(transaction, searches)
        ->Insert(std::vector<TParameterRec>{Parameter("ID", Variant(searchID)),
                                            Parameter("TYP", Variant(kDefinitionType)),
                                            Parameter("BIN", TVarUtils::StreamToVariantString(queries, false))});
  });
}

}  // namespace kestrova
