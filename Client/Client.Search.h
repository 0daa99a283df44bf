// Client.Search.h - module Client.Search: saved searches. A search (TSearch) is a record of the
// system class "SYS$SEARCH", listed by TSearches; its queries (TSearchQueries of TSearchQuery) are
// no fields of the record but its stored definition, compact UTF-8 JSON that the node keeps beside
// the row and that the search sends with its add and edit and reads back on first use and after a
// cancel. Running a query builds a data-record list with the query's condition and limit.
//
// A query keeps and stores its archive flag, sorting, grouping, having condition, offset and
// distinct flag, but a run uses none of them: it reads with the condition and the limit alone.
// A collection owns its queries and a query its sub-queries; the modified flag of a sub-query
// collection reaches the root collection and from there the search's IsModified. Everything runs
// on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.Export.h"
#include "Client.Session.h"
#include "Common.Classes.Persistent.h"
#include "Common.Condition.h"
#include "Common.Grouping.h"
#include "Common.Sorting.h"

namespace kestrova {

class TClassFields;
class TSearch;
class TSearchQueries;
class TSearches;
struct TSearchQueryReader;

//! The kind of a query.
enum class TSearchQueryType : uint8_t {
  qtNormal = 0,        //!< a query of the search itself
  qtSubqry = 1,        //!< a query inside another query's sub-queries
  qtDetailSubqry = 2,  //!< a detail sub-query
};

//! Makes the result list of a query: session, class, denied rights.
using TDataRecordsClass =
    std::function<TRef<TDataRecords>(TSession* session, const TRef<IDataClass>& dataClass, const TRights& deny)>;

//! One query of a saved search.
class KS_CLIENT_API TSearchQuery : public TCollectionItem {
public:
  //! A query of the collection (a TSearchQueries, or none): a new identifier, the name "Query"
  //! and its collection number, qtNormal, limit 0.
  explicit TSearchQuery(TCollection* collection);
  //! A query of no collection over the class, with the class record's session;
  //! EAssertionFailed "Cannot create SearchQuery without a data class!" without one.
  static std::unique_ptr<TSearchQuery> Create(const TRef<IDataClass>& dataClass);
  ~TSearchQuery() override;

  // ---- identity

  const std::string& GetID() const noexcept { return fID; }
  const std::string& GetName() const noexcept { return fName; }
  void SetName(const std::string& name);
  const std::string& GetLabel() const noexcept { return fLabel; }
  void SetLabel(const std::string& label);
  TSearchQueryType GetType() const noexcept { return fType; }
  //! The collection of the query, nil for one of none.
  TSearchQueries* GetQueries() const;
  TSession* GetSession() const noexcept { return fSession; }

  // ---- what it asks

  const std::string& GetDataClassName() const noexcept { return fDataClassName; }
  //! A new name forgets the found class, clears the sub-queries and marks the collection modified.
  void SetDataClassName(const std::string& name);
  //! The class of the name, found once by name in the session's class list; nil when none.
  TRef<IDataClass> GetDataClass();
  //! Takes a class: the default condition of its search fields, the limit 5000, the class's name
  //! and label; the same class again keeps everything; nil forgets the class.
  void SetDataClass(const TRef<IDataClass>& dataClass);
  //! The class's definition, nil without a class.
  TClassDefinition* GetDataClassDefinition();
  //! True while no class is found.
  bool GetReadOnly() { return !GetDataClass(); }
  //! Copies of the class's normalized fields shown in results or in search, built once.
  TClassFields* GetQueryFields();

  bool GetSearchArchive() const noexcept { return fSearchArchive; }
  void SetSearchArchive(bool value);
  int32_t GetLimit() const noexcept { return fLimit; }
  void SetLimit(int32_t value);
  int32_t GetMaxRecordCount() const noexcept { return fLimit; }
  void SetMaxRecordCount(int32_t value) { SetLimit(value); }
  int32_t GetOffset() const noexcept { return fOffset; }
  void SetOffset(int32_t value);
  const std::string& GetHavingCondition() const noexcept { return fHavingCondition; }
  void SetHavingCondition(const std::string& value);
  bool GetDistinct() const noexcept { return fDistinct; }
  void SetDistinct(bool value);

  TRef<ICondition> GetQueryCondition() const { return TRef<ICondition>(fQueryCondition.get()); }
  TRef<ISorting> GetSorting() const { return TRef<ISorting>(fSorting.get()); }
  TRef<IGrouping> GetGrouping() const { return TRef<IGrouping>(fGrouping.get()); }
  //! Copy the given items into the query's own and mark the collection modified.
  void SetSorting(const TRef<ISorting>& sorting);
  void SetGrouping(const TRef<IGrouping>& grouping);

  // ---- structure

  //! The sub-queries, made on first use with this query as parent.
  TSearchQueries* GetSubQueries();
  bool GetHasSubQueries() const;
  TSearchQuery* GetParentQuery() const;
  bool GetIsRoot() const { return GetParentQuery() == nullptr; }
  TSearch* GetSearch() const;
  //! The parent's path, "/" and the label; the label for a root query.
  std::string GetDisplayPath() const;
  //! The query's list class, else the search's, else plain data-record lists.
  TDataRecordsClass GetDataRecordsClass() const;
  void SetDataRecordsClass(TDataRecordsClass cls) { fDataRecordsClass = std::move(cls); }

  // ---- values and running

  bool GetConditionNeedsValue();
  bool GetVisibleConditionNeedsValue();
  bool GetMustConditionNeedsValue();
  //! EClientError (esWarning) "A required field in the view condition is missing (<label>)!"
  //! when a must item lacks its value; then the sub-queries.
  void CheckMustConditionNeedsValue();
  //! Runs a root query: a new result list with the query's condition and limit and the search
  //! list's denied rights, checked for must values, opened. A sub-query fails its assertion.
  void Execute(bool flag = false);
  //! The results of the last run; nil for a root query that never ran; a sub-query that never
  //! ran raises Exception.
  TDataRecords* GetRecords();
  //! Forgets the results, empties the condition and the sub-queries, forgets the class and its
  //! fields, and sets the limit to 5000.
  void Clear();
  //! Unless running: the sub-queries' results and this query's.
  void ClearResults();
  //! Takes another query's identity, class name, condition, sorting, grouping, limits and
  //! sub-queries (not the archive flag nor the list class).
  void Assign(TPersistent* source) override;

  void SetModified(bool flag);
  bool GetLoading() const;

private:
  friend class TSearchQueries;
  friend struct TSearchQueryReader;
  void HookItems();
  void FreeRecords();
  void BuildDefaultCondition(IDataClass& dataClass);

  TSession* fSession = nullptr;
  std::string fID;
  std::string fName;
  std::string fLabel;
  std::string fDataClassName;
  bool fSearchArchive = false;
  TSearchQueryType fType = TSearchQueryType::qtNormal;
  std::unique_ptr<TSearchQueries> fSubQueries;
  bool fExecuting = false;
  TDataRecordsClass fDataRecordsClass;
  bool fQueryRecordsInitialized = false;
  TRef<TCondition> fQueryCondition;
  TRef<TSorting> fSorting;
  TRef<TGrouping> fGrouping;
  std::string fHavingCondition;
  int32_t fOffset = 0;
  int32_t fLimit = 0;
  bool fDistinct = false;
  TRef<TDataRecords> fRecords;
  TRef<IDataClass> fDataClass;
  std::unique_ptr<TClassFields> fQueryFields;
};

//! Called around each query a collection runs.
using TSearchQueryExecuteEvent = std::function<void(TSearchQuery* query, TSearchQueries* queries)>;
//! Told of a collection's destruction or clearing.
using TSearchQueriesNotifyEvent = std::function<void(TSearchQueries* queries)>;

//! The queries of a search, or the sub-queries of a query.
class KS_CLIENT_API TSearchQueries : public TCollection, public ISearchQueries {
public:
  //! The root collection of a search (nil: of none).
  TSearchQueries(TSession* session, TSearch* search);
  //! The sub-queries of a query.
  TSearchQueries(TSession* session, TSearch* search, TSearchQuery* parentQuery);
  //! Tells fOnDestroy, then clears.
  ~TSearchQueries() override;

  //! A new query over the class (qtSubqry below a parent query); EAssertionFailed "Data class is
  //! not set to a query in (Queries.Add...)!" without one. The storage is not used.
  TSearchQuery* Add(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage = {});
  //! The same over the class of that name in the session's class list.
  TSearchQuery* Add(const std::string& dataClassName, const TRef<IStorage>& storage = {});
  TSearchQuery* Get(int32_t index) const { return static_cast<TSearchQuery*>(GetItem(index)); }
  //! By identifier (GUID comparison), by name (letter case ignored), by class name (exact).
  TSearchQuery* GetByID(const std::string& id) const;
  TSearchQuery* GetByName(const std::string& name) const;
  TSearchQuery* GetByDataClassName(const std::string& name) const;
  TSearchQuery* GetByDataClassName(const TRef<IDataClass>& dataClass) const;

  TSearchQuery* GetParentQuery() const noexcept { return fParentQuery; }
  TSearch* GetSearch() const noexcept { return fSearch; }
  TSession* GetSession() const noexcept { return fSession; }
  bool IsModified() const noexcept { return fIsModified; }
  //! Unless loading: the flag here and in every collection up to the root.
  void SetModified(bool flag);
  bool GetLoading() const;

  //! Checks every query's must values, then runs each with the before and after handlers.
  void Execute();
  void CheckMustConditionNeedsValue();
  void ClearResults();
  //! Tells fOnClear, then removes every query.
  void Clear() override;
  using TCollection::Assign;

  //! The stored definition: "{}" without queries, else a compact JSON array of query objects.
  void SaveToStream(TStream& stream) override;
  //! Replaces the queries by the definition from the stream's position. The text is read whole
  //! first: a definition that does not parse raises EClientError naming the search and leaves the
  //! queries as they were. The collection is unmodified afterwards.
  void LoadFromStream(TStream& stream) override;
  //! The stored definition as text.
  std::string SaveToString();

  void SetOnBeforeQueryExecute(TSearchQueryExecuteEvent e) { fOnBeforeQueryExecute = std::move(e); }
  void SetOnAfterQueryExecute(TSearchQueryExecuteEvent e) { fOnAfterQueryExecute = std::move(e); }
  void SetOnDestroy(TSearchQueriesNotifyEvent e) { fOnDestroy = std::move(e); }
  void SetOnClear(TSearchQueriesNotifyEvent e) { fOnClear = std::move(e); }

private:
  TSearchQuery* fParentQuery = nullptr;
  TSearch* fSearch = nullptr;
  TSearchQueryExecuteEvent fOnBeforeQueryExecute;
  TSearchQueryExecuteEvent fOnAfterQueryExecute;
  bool fIsModified = false;
  bool fLoading = false;
  TSearchQueriesNotifyEvent fOnDestroy;
  TSearchQueriesNotifyEvent fOnClear;
  bool fExecuting = false;
  TSession* fSession;
};

//! A saved search: a record of "SYS$SEARCH" with its queries.
class KS_CLIENT_API TSearch : public TDataRecord {
public:
  TSearch(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records);
  ~TSearch() override;

  TRef<TRecord> CreateRecord() override;
  //! "SEARCH".
  std::string ObjectType() override;

  //! The queries, made on first use and, for a saved search, read from the node.
  TSearchQueries* Queries();
  //! The queries when they exist, else nil (nothing read).
  TSearchQueries* QueriesCreated() const noexcept { return fQueries.get(); }
  //! The search list that owns this search; nil for one that no TSearches holds.
  TSearches* Searches() const;

  std::string GetName() const { return Text("NAME"); }
  void SetName(const std::string& value) { SetValueByName("NAME", Variant(value)); }
  std::string GetLabel() const { return Text("LABEL"); }
  void SetLabel(const std::string& value) { SetValueByName("LABEL", Variant(value)); }
  std::string GetDescription() const { return Text("DESCRIPTION"); }
  void SetDescription(const std::string& value) { SetValueByName("DESCRIPTION", Variant(value)); }
  std::string GetCategory() const { return Text("CAT"); }
  void SetCategory(const std::string& value) { SetValueByName("CAT", Variant(value)); }
  //! "MON", 0 when empty.
  int32_t GetMonitorTime() const;
  void SetMonitorTime(int32_t value) { SetValueByName("MON", Variant(value)); }
  //! The icon named by "ICON" in the session's icons, found once.
  TRef<IIcon> GetIcon();
  //! Caches the icon and writes its name into "ICON" (nil clears it).
  void SetIcon(const TRef<IIcon>& icon);

  TDataRecordsClass GetDataRecordsClass() const { return fDataRecordsClass; }
  void SetDataRecordsClass(TDataRecordsClass cls) { fDataRecordsClass = std::move(cls); }

  bool ConditionNeedsValue();
  bool VisibleConditionNeedsValue();
  bool MustConditionNeedsValue();
  //! The record's own modification or its queries'.
  bool IsModified() override;
  //! The same: a save sends a search whose queries alone changed.
  bool IsChanged() override;
  //! Not offered: EAssertionFailed "DO NOT use TSearch.GetLastAccessTime" (SetLastAccessTime).
  [[noreturn]] TDateTime GetLastAccessTime();
  [[noreturn]] void SetLastAccessTime(TDateTime value);

  //! The record's cancel; a saved search whose queries alone changed reads its definition again.
  void Cancel() override;
  //! Takes another search (its list class, the record, copies of its queries); Exception for any
  //! other record.
  void Assign(TRecord* source) override;

  //! SearchAdd with the definition; the queries are then unmodified.
  void ServerRecordAdd(const TRef<IParameters>& params, const TRef<ILogAttributes>& log) override;
  //! SearchEdit with the definition; the queries are then unmodified.
  void ServerRecordEdit(const TRef<IParameters>& params, bool unlock, bool checkIn,
                        const TRef<ILogAttributes>& log) override;
  //! SearchDelete, the one delete request of a search.
  void ServerRecordDelete(const TRef<ILogAttributes>& log) override;

protected:
  //! Bit 2048 of the flags set for two or more queries, cleared otherwise, then the save.
  void BeforeSave(bool& proceed) override;
  //! A saved search with queries reads its definition again.
  void AfterCancel() override;

private:
  std::string Text(const char* field) const;
  TSession& RequireSession(const char* method) const;
  void ReadDefinition();

  std::unique_ptr<TSearchQueries> fQueries;
  TDataRecordsClass fDataRecordsClass;
  TRef<IIcon> fIcon;
};

//! The saved searches the node lets the user read.
class KS_CLIENT_API TSearches : public TDataRecords {
public:
  //! The list of the class "SYS$SEARCH" of the session's class list (archives not read).
  explicit TSearches(TSessionBase* session);
  ~TSearches() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  //! "SEARCH".
  std::string ObjectType() override;

  TSearch* Get(int32_t index) const { return TRecords::Get<TSearch>(index); }
  TSearch* GetByID(const std::string& id);
  TSearch* GetByName(const std::string& name);
  //! Takes searches; Exception "<class> cannot be assigned to TSearches" for another list.
  void Assign(TRecords* other) override;

protected:
  //! The new search is named by the UTC time "d-m-yy:h:n:s" and labelled "<label> (copy)",
  //! neither a user change.
  void AfterAdd(TRecord* record) override;
};

}  // namespace kestrova
