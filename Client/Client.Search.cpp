// Client.Search.cpp - saved searches: queries, their collections and stored definition, the search
// record and the search list.
#include "Client.Search.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Client.Icons.h"
#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Exception.h"
#include "Common.Resources.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Types.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// The position of a name is the numeric value of its TSearchQueryType: WriteQuery indexes this
// array with the enum, and the reader turns a found position back into one. The order must follow
// the enum, so qtDetailSubqry, which is 2, has the third name. The reader's loop runs to a fixed
// 3, so a new kind needs an entry here and a higher bound there.
constexpr const char* kQueryTypeNames[] = {"qtNormal", "qtSubqry", "qtDetailSubqry"};
// This is bit 2048 of the record's flags. TSearch::BeforeSave sets or clears it and keeps the
// other bits.
constexpr int32_t kFlagMultipleQueries = 0x800;
// TSearchQuery::Clear applies this limit, not the constructor. A query gets it when SetDataClass
// passes through Clear; one filled by the reader keeps 0 unless its definition has a limit.
constexpr int32_t kDefaultLimit = 5000;

TRef<IDataClass> SessionClass(TSession* session, const std::string& name) {
  return session ? session->GetDataClasses()->GetByName(name) : TRef<IDataClass>();
}

// It has the signature of TDataRecordsClass, so that GetDataRecordsClass can return its address as
// the last choice.
TRef<TDataRecords> PlainRecords(TSession* session, const TRef<IDataClass>& dataClass, const TRights& deny) {
  return MakeRef<TDataRecords>(session, dataClass, deny);
}

//! Sets a flag for the scope of a call, also when it fails.
class TFlagScope {
public:
  // The destructor sets the flag to false and does not restore an earlier value. Test the flag
  // before opening a scope: a nested scope would clear it while the outer call still runs.
  explicit TFlagScope(bool& flag) : fFlag(flag) { fFlag = true; }
  ~TFlagScope() { fFlag = false; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

private:
  // The flag must outlive the scope; here it is a member of the object whose Execute is running.
  bool& fFlag;
};

// ---- the stored definition

using TJSONWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// With omitEmpty an empty text writes no key at all, and the reader then leaves that field as the
// constructor set it.
void WriteText(TJSONWriter& w, const char* key, const std::string& value, bool omitEmpty) {
  if (omitEmpty && value.empty()) return;
  w.Key(key);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// The text must already be one complete JSON array: RawValue copies it as it is and does not check
// it. The reader insists on an array for the same keys.
void WriteRaw(TJSONWriter& w, const char* key, const std::string& json) {
  w.Key(key);
  w.RawValue(json.data(), json.size(), rapidjson::kArrayType);
}

// Declared ahead because WriteQueries and WriteQuery call each other, which writes sub-queries to
// any depth.
void WriteQuery(TJSONWriter& w, TSearchQuery& query);

void WriteQueries(TJSONWriter& w, TSearchQueries& queries) {
  w.StartArray();
  for (int32_t i = 0; i < queries.Count(); ++i) WriteQuery(w, *queries.Get(i));
  w.EndArray();
}

void WriteQuery(TJSONWriter& w, TSearchQuery& query) {
  w.StartObject();
  WriteText(w, "Type", kQueryTypeNames[static_cast<int>(query.GetType())], false);
  WriteText(w, "ID", query.GetID(), false);
  WriteText(w, "Name", query.GetName(), true);
  WriteText(w, "Label", query.GetLabel(), true);
  WriteText(w, "DataClassName", query.GetDataClassName(), true);
  w.Key("SearchArchive");
  w.Bool(query.GetSearchArchive());
  // An empty condition, sorting or grouping is left out, and the reader then leaves the empty one
  // of a new query untouched.
  if (query.GetQueryCondition()->Count() > 0) WriteRaw(w, "Condition", query.GetQueryCondition()->ToString());
  if (query.GetHasSubQueries()) {
    w.Key("SubQueries");
    WriteQueries(w, *query.GetSubQueries());
  }
  // The same limit goes out under two keys. The reader takes either one into the same field, and
  // the later one in the text wins.
  w.Key("MaxRecordCount");
  w.Int(query.GetLimit());
  w.Key("Limit");
  w.Int(query.GetLimit());
  w.Key("Offset");
  w.Int(query.GetOffset());
  if (query.GetSorting()->Count() > 0) WriteRaw(w, "Sorting", query.GetSorting()->ToString());
  if (query.GetGrouping()->Count() > 0) {
    // The grouping is saved to a stream, so a memory stream collects its text before it goes in
    // raw.
    TMemoryStream grouping;
    query.GetGrouping()->SaveToStream(&grouping);
    WriteRaw(w, "Grouping", grouping.Bytes());
  }
  WriteText(w, "HavingCondition", query.GetHavingCondition(), true);
  w.Key("Distinct");
  w.Bool(query.GetDistinct());
  w.EndObject();
}

//! A definition that does not read; the caller names the search.
class EDefinition : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The condition, the sorting and the grouping parse their own text, so a value that is already
// parsed is written back to compact JSON for them.
std::string JSONText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  TJSONWriter writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The result is a reference to the caller's buffer, which the next call with that buffer
// overwrites: copy it at once, as the reader's assignments do.
const std::string& Checked(const rapidjson::Value& value, const char* key, std::string& out) {
  if (!value.IsString()) throw EDefinition(std::string("\"") + key + "\" is no text");
  out.assign(value.GetString(), value.GetStringLength());
  return out;
}

int32_t CheckedInt(const rapidjson::Value& value, const char* key) {
  if (!value.IsInt()) throw EDefinition(std::string("\"") + key + "\" is no 32-bit integer");
  return value.GetInt();
}

bool CheckedBool(const rapidjson::Value& value, const char* key) {
  if (!value.IsBool()) throw EDefinition(std::string("\"") + key + "\" is no Boolean");
  return value.GetBool();
}

// Call it before GetArray, which asserts the type in rapidjson instead of raising an error that
// the load could report.
void CheckArray(const rapidjson::Value& value, const char* key) {
  if (!value.IsArray()) throw EDefinition(std::string("\"") + key + "\" is no array");
}

}  // namespace

// =============================================================================================
// TSearchQuery

TSearchQuery::TSearchQuery(TCollection* collection)
    : TCollectionItem(collection),
      fID(NewGuid()),
      fQueryCondition(MakeRef<TCondition>()),
      fSorting(MakeRef<TSorting>()),
      fGrouping(MakeRef<TGrouping>()) {
  // ID() is the number of the collection item, not the GUID text in fID: item 3 is named "Query3".
  fName = "Query" + std::to_string(ID());
  // A query without a collection gets no session here; Create sets it from the class afterwards.
  if (TSearchQueries* queries = GetQueries()) fSession = queries->GetSession();
  HookItems();
}

std::unique_ptr<TSearchQuery> TSearchQuery::Create(const TRef<IDataClass>& dataClass) {
  KS_ASSERT(dataClass, "Cannot create SearchQuery without a data class!");
  auto query = std::make_unique<TSearchQuery>(nullptr);
  // The session can be taken only from a class object that is also a record. Otherwise it stays
  // null, and a later lookup of a class by name finds nothing.
  if (auto* record = dynamic_cast<TRecord*>(dataClass.get()))
    query->fSession = dynamic_cast<TSession*>(record->GetSession());
  query->SetDataClass(dataClass);
  return query;
}

TSearchQuery::~TSearchQuery() {
  fExecuting = false;
  FreeRecords();
  // The items outlive the query when someone else holds them: they must not call back.
  fQueryCondition->SetOnChange(nullptr);
  fSorting->SetOnChange(nullptr);
  fGrouping->SetOnChange(nullptr);
}

// One handler serves all three items, so a change inside any of them marks the collection
// modified. It captures the bare this pointer, which is why the destructor has to unhook it. The
// item objects must stay the same for the life of the query: change them by Assign or Clear, since
// a new object would have no handler.
void TSearchQuery::HookItems() {
  const TNotifyEvent changed = [this](TObject*) { SetModified(true); };
  fQueryCondition->SetOnChange(changed);
  fSorting->SetOnChange(changed);
  fGrouping->SetOnChange(changed);
}

// The cast is not checked: a query must sit in a TSearchQueries or in no collection.
TSearchQueries* TSearchQuery::GetQueries() const { return static_cast<TSearchQueries*>(Collection()); }

// The query has no flag of its own; without a collection the call does nothing.
void TSearchQuery::SetModified(bool flag) {
  if (TSearchQueries* queries = GetQueries()) queries->SetModified(flag);
}

// The collection asks its parent query in turn, so a load at the root silences the queries at
// every depth.
bool TSearchQuery::GetLoading() const {
  TSearchQueries* queries = GetQueries();
  return queries && queries->GetLoading();
}

namespace {
// Setting the value a field already has leaves the collection unmodified: SetLimit(5000) on a
// limit of 5000 does nothing.
template <class T>
void ChangeValue(TSearchQuery& query, T& field, const T& value) {
  if (field == value) return;
  field = value;
  query.SetModified(true);
}
}  // namespace

void TSearchQuery::SetName(const std::string& name) { ChangeValue(*this, fName, name); }
void TSearchQuery::SetLabel(const std::string& label) { ChangeValue(*this, fLabel, label); }
void TSearchQuery::SetSearchArchive(bool value) { ChangeValue(*this, fSearchArchive, value); }
void TSearchQuery::SetLimit(int32_t value) { ChangeValue(*this, fLimit, value); }
void TSearchQuery::SetOffset(int32_t value) { ChangeValue(*this, fOffset, value); }
void TSearchQuery::SetHavingCondition(const std::string& value) { ChangeValue(*this, fHavingCondition, value); }
void TSearchQuery::SetDistinct(bool value) { ChangeValue(*this, fDistinct, value); }

// The content is copied into the existing object, which keeps its change handler. Unlike the plain
// setters this marks the collection modified even when nothing differs.
void TSearchQuery::SetSorting(const TRef<ISorting>& sorting) {
  fSorting->Assign(sorting);
  SetModified(true);
}

void TSearchQuery::SetGrouping(const TRef<IGrouping>& grouping) {
  fGrouping->Assign(grouping);
  SetModified(true);
}

void TSearchQuery::SetDataClassName(const std::string& name) {
  if (name == fDataClassName) return;
  // Dropping the found class makes GetDataClass look up the new name. The condition, the name, the
  // label and the limit stay, unlike in SetDataClass.
  fDataClass = nullptr;
  fDataClassName = name;
  if (fSubQueries) fSubQueries->Clear();
  SetModified(true);
}

// Only a successful lookup is kept. While the session does not know the name, each call searches
// again, so a class that turns up later is still found.
TRef<IDataClass> TSearchQuery::GetDataClass() {
  if (!fDataClass && !fDataClassName.empty()) fDataClass = SessionClass(fSession, fDataClassName);
  return fDataClass;
}

void TSearchQuery::SetDataClass(const TRef<IDataClass>& dataClass) {
  if (fSubQueries) fSubQueries->Clear();
  if (!dataClass) {
    fDataClass = nullptr;
    fDataClassName.clear();
    return;
  }
  // Compared by name, so another object for the same class counts as the same class.
  if (fDataClass && fDataClass->GetName() == dataClass->GetName()) return;
  // Clear must come first: it resets fDataClass, which is set below, and it empties the condition,
  // to which BuildDefaultCondition only appends. It also sets the limit to 5000.
  Clear();
  fDataClassName = dataClass->GetName();
  SetName(dataClass->GetName());
  SetLabel(dataClass->GetLabel());
  fDataClass = dataClass;
  // Only a root query renames its search, and only while the search is being edited and its label
  // still contains "New Search". A class labelled "Customer" gives "New Search on Customer"; that
  // still contains the words, so choosing another class renames the search again, until the user
  // enters a label without them.
  TSearch* search = GetSearch();
  if (search && GetIsRoot() && search->GetLabel().find("New Search") != std::string::npos && search->IsEditing())
    search->SetLabel("New Search on " + fLabel);
  BuildDefaultCondition(*dataClass);
}

// Appends one item for each field that is not a system field and is visible in search, joined by
// And. A dtVarString field is compared with coContaining, a field that is not text with coEqual.
// The values start as Null, to be filled in later.
void TSearchQuery::BuildDefaultCondition(IDataClass& dataClass) {
  TClassFields* fields = dataClass.GetNormalizedFields();
  if (!fields) return;
  using D = TDataClassField::DataType;
  for (int32_t i = 0; i < fields->Count(); ++i) {
    TClassField* field = fields->Get(i);
    if (field->IsSystem() || !field->GetVisibilityFlags().Contains(TDataClassField::VisibilityFlag::inSearch)) continue;
    const D type = field->GetDataType();
    const bool text = type == D::dtFixString || type == D::dtVarString;
    fQueryCondition->And();
    fQueryCondition->Where(field->GetName(), text ? coContaining : coEqual, Variant::Null(), false);
    // Where has just appended the item, so it is the last one.
    fQueryCondition->Get(fQueryCondition->Count() - 1)->SetLabel(field->GetLabel());
  }
}

// The definition belongs to the class. GetDataClass keeps what it finds in fDataClass, so the
// class is still held when the local reference goes.
TClassDefinition* TSearchQuery::GetDataClassDefinition() {
  TRef<IDataClass> dataClass = GetDataClass();
  return dataClass ? dataClass->GetDefinition() : nullptr;
}

// The list is kept until Clear drops it. Without a class it is empty, never null, so callers need
// no test.
TClassFields* TSearchQuery::GetQueryFields() {
  if (fQueryFields) return fQueryFields.get();
  TRef<IDataClass> dataClass = GetDataClass();
  fQueryFields = std::make_unique<TClassFields>(dataClass ? dataClass->GetName() : fDataClassName, false);
  TClassFields* fields = dataClass ? dataClass->GetNormalizedFields() : nullptr;
  for (int32_t i = 0; fields && i < fields->Count(); ++i) {
    TClassField* field = fields->Get(i);
    const auto flags = field->GetVisibilityFlags();
    // One of the two flags is enough, and system fields are not left out here as they are in the
    // default condition.
    if (flags.Contains(TDataClassField::VisibilityFlag::inResult) ||
        flags.Contains(TDataClassField::VisibilityFlag::inSearch))
      fQueryFields->Add(field);
  }
  return fQueryFields.get();
}

// Passing this query as parent is what carries the modified flag up and the loading state down.
// Use GetHasSubQueries for a mere test, since this call creates the collection.
TSearchQueries* TSearchQuery::GetSubQueries() {
  if (!fSubQueries) {
    TSearchQueries* queries = GetQueries();
    fSubQueries = std::make_unique<TSearchQueries>(fSession, queries ? queries->GetSearch() : nullptr, this);
  }
  return fSubQueries.get();
}

bool TSearchQuery::GetHasSubQueries() const { return fSubQueries && fSubQueries->Count() > 0; }

TSearchQuery* TSearchQuery::GetParentQuery() const {
  TSearchQueries* queries = GetQueries();
  return queries ? queries->GetParentQuery() : nullptr;
}

// Each sub-query collection receives the search of the collection above it, so a query at any
// depth answers with the same search.
TSearch* TSearchQuery::GetSearch() const {
  TSearchQueries* queries = GetQueries();
  return queries ? queries->GetSearch() : nullptr;
}

// It recurses up to the root: "Orders" below "Customers" gives "Customers/Orders".
std::string TSearchQuery::GetDisplayPath() const {
  TSearchQuery* parent = GetParentQuery();
  return parent ? parent->GetDisplayPath() + "/" + fLabel : fLabel;
}

// PlainRecords ends the chain, so the result is never an empty function and Execute calls it
// without a test.
TDataRecordsClass TSearchQuery::GetDataRecordsClass() const {
  if (fDataRecordsClass) return fDataRecordsClass;
  if (TSearch* search = GetSearch(); search && search->GetDataRecordsClass()) return search->GetDataRecordsClass();
  return &PlainRecords;
}

// Asks this query's own condition only, not the sub-queries; an empty condition gives false.
bool TSearchQuery::GetConditionNeedsValue() {
  for (int32_t i = 0; i < fQueryCondition->Count(); ++i)
    if (fQueryCondition->Get(i)->ConditionNeedsValue()) return true;
  return false;
}

bool TSearchQuery::GetVisibleConditionNeedsValue() {
  for (int32_t i = 0; i < fQueryCondition->Count(); ++i)
    if (fQueryCondition->Get(i)->VisibleConditionNeedsValue()) return true;
  return false;
}

bool TSearchQuery::GetMustConditionNeedsValue() { return fQueryCondition->MustConditionNeedsValue(); }

// The query's own condition comes first, then the sub-queries depth first. The first missing value
// throws, so one message names one query.
void TSearchQuery::CheckMustConditionNeedsValue() {
  if (GetMustConditionNeedsValue())
    throw EClientError(fDataClassName, "CheckMustConditionNeedsValue", -1, esWarning,
                       "A required field in the view condition is missing (%s)!", {Variant(fLabel)});
  if (fSubQueries) fSubQueries->CheckMustConditionNeedsValue();
}

// Others may still hold a reference to the list, so it is closed and emptied before this one is
// released. A second call finds null and does nothing.
void TSearchQuery::FreeRecords() {
  if (!fRecords) return;
  fRecords->Close();
  fRecords->GetCondition()->Clear();
  fRecords->GetSorting()->Clear();
  fRecords = nullptr;
}

void TSearchQuery::Execute(bool) {
  // A call from inside a running Execute, such as from a handler, returns without an error and
  // leaves the outer run alone.
  if (fExecuting) return;
  KS_ASSERT(fType == TSearchQueryType::qtNormal, "TSearchQuery.Execute must NOT be called on sub or detail queries!!!");
  TFlagScope running(fExecuting);
  // ClearResults would do nothing here, because fExecuting is already set; the old list has to be
  // freed directly.
  FreeRecords();
  // Without a class no list is made: GetRecords then gives null, but the check for required values
  // still runs.
  if (TRef<IDataClass> dataClass = GetDataClass()) {
    TRights deny;
    // The rights come from the list that holds the search. A query without a search, or a search
    // in no list, passes the default rights.
    if (TSearch* search = GetSearch(); search && search->GetDataRecords())
      deny = search->GetDataRecords()->DataDenyRights();
    fRecords = GetDataRecordsClass()(fSession, dataClass, deny);
    fRecords->SetName(fName);
    fRecords->SetLabel(fLabel);
    fRecords->GetOptions()->SetMaxRecordCount(fLimit);
    fRecords->SetCondition(TRef<ICondition>(fQueryCondition.get()));
  }
  fQueryRecordsInitialized = true;
  // The check stands before Open, so a missing value throws before anything is read. The scope
  // object still clears the running flag, and the query can be run again.
  CheckMustConditionNeedsValue();
  if (fRecords) fRecords->Open();
}

// The query keeps ownership. The next Execute, ClearResults or Clear releases the list, so do not
// store the pointer beyond that.
TDataRecords* TSearchQuery::GetRecords() {
  if (!fRecords && fType != TSearchQueryType::qtNormal)
    throw Exception(
        "TSearchQuery.Records on sub or detail queries are initialized only after calling Execute method!!!");
  return fRecords.get();
}

void TSearchQuery::ClearResults() {
  // While the query runs, its list is in use and must stay.
  if (fExecuting) return;
  if (fSubQueries) fSubQueries->ClearResults();
  FreeRecords();
}

// The class name, the name and the label stay, as do sorting, grouping, offset and the distinct
// flag. GetDataClass can therefore find the class again by its name.
void TSearchQuery::Clear() {
  ClearResults();
  fQueryCondition->Clear();
  if (fSubQueries) fSubQueries->Clear();
  fQueryFields.reset();
  fDataClass = nullptr;
  fLimit = kDefaultLimit;
}

void TSearchQuery::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TSearchQuery*>(source);
  // Any other source, null included, is left to the base class.
  if (!other) {
    TCollectionItem::Assign(source);
    return;
  }
  // The identifier is copied too, so the copy answers to the same ID as its source.
  fID = other->fID;
  fName = other->fName;
  fLabel = other->fLabel;
  fType = other->fType;
  fDataClassName = other->fDataClassName;
  // The session is not taken over, so the class is looked up again by name in this query's own
  // session.
  fDataClass = nullptr;
  // The content is copied, not the reference: both queries keep separate items, and the handlers
  // set by HookItems stay in place.
  fQueryCondition->Assign(TRef<ICondition>(other->fQueryCondition.get()));
  fSorting->Assign(TRef<ISorting>(other->fSorting.get()));
  fGrouping->Assign(TRef<IGrouping>(other->fGrouping.get()));
  fHavingCondition = other->fHavingCondition;
  fLimit = other->fLimit;
  fOffset = other->fOffset;
  fDistinct = other->fDistinct;
  // Sub-queries are copied into a collection whose parent is this query; a source without any
  // removes those that were here.
  if (other->GetHasSubQueries()) GetSubQueries()->Assign(other->fSubQueries.get());
  else fSubQueries.reset();
  SetModified(true);
}

// =============================================================================================
// TSearchQueries

TSearchQueries::TSearchQueries(TSession* session, TSearch* search)
    : TCollection(CollectionItemClassOf<TSearchQuery>()), fSearch(search), fSession(session) {}

TSearchQueries::TSearchQueries(TSession* session, TSearch* search, TSearchQuery* parentQuery)
    : TCollection(CollectionItemClassOf<TSearchQuery>()),
      fParentQuery(parentQuery),
      fSearch(search),
      fSession(session) {}

TSearchQueries::~TSearchQueries() {
  // The handler is told while the queries still exist. fOnClear is then dropped, so that Clear
  // does not report the same end a second time.
  if (fOnDestroy) fOnDestroy(this);
  fOnClear = nullptr;
  fLoading = true;  // the items go: nothing is modified any more
  Clear();
}

TSearchQuery* TSearchQueries::Add(const TRef<IDataClass>& dataClass, const TRef<IStorage>&) {
  KS_ASSERT(dataClass, "Data class is not set to a query in (Queries.Add...)!");
  auto* query = static_cast<TSearchQuery*>(TCollection::Add());
  // The constructor made the query qtNormal. The type must change below a parent, because Execute
  // accepts normal queries only. The reader does not pass here and takes the type from the
  // definition.
  query->fType = fParentQuery ? TSearchQueryType::qtSubqry : TSearchQueryType::qtNormal;
  query->SetDataClass(dataClass);
  SetModified(true);
  return query;
}

TSearchQuery* TSearchQueries::Add(const std::string& dataClassName, const TRef<IStorage>& storage) {
  // An unknown name gives a null class, which fails the assertion in the other Add.
  return Add(SessionClass(fSession, dataClassName), storage);
}

TSearchQuery* TSearchQueries::GetByID(const std::string& id) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (IsGuidEqual(Get(i)->GetID(), id)) return Get(i);
  return nullptr;
}

// Names need not be unique; the first match in collection order is returned.
TSearchQuery* TSearchQueries::GetByName(const std::string& name) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (SameText(Get(i)->GetName(), name)) return Get(i);
  return nullptr;
}

TSearchQuery* TSearchQueries::GetByDataClassName(const std::string& name) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (Get(i)->GetDataClassName() == name) return Get(i);
  return nullptr;
}

TSearchQuery* TSearchQueries::GetByDataClassName(const TRef<IDataClass>& dataClass) const {
  return dataClass ? GetByDataClassName(dataClass->GetName()) : nullptr;
}

// The flag travels upwards only, and false travels like true. During a load the call is ignored
// altogether, so filling a collection does not mark it.
void TSearchQueries::SetModified(bool flag) {
  if (GetLoading()) return;
  fIsModified = flag;
  if (fParentQuery) fParentQuery->SetModified(flag);
}

bool TSearchQueries::GetLoading() const { return fLoading || (fParentQuery && fParentQuery->GetLoading()); }

void TSearchQueries::Execute() {
  if (fExecuting) return;
  TFlagScope running(fExecuting);
  // Every query is checked before the first one runs, so a value missing in the last query stops
  // the run before any list is opened.
  CheckMustConditionNeedsValue();
  for (int32_t i = 0; i < Count(); ++i) {
    TSearchQuery* query = Get(i);
    if (fOnBeforeQueryExecute) fOnBeforeQueryExecute(query, this);
    // If this throws, the after handler is not called for the query and the remaining queries do
    // not run.
    query->Execute();
    if (fOnAfterQueryExecute) fOnAfterQueryExecute(query, this);
  }
}

void TSearchQueries::CheckMustConditionNeedsValue() {
  for (int32_t i = 0; i < Count(); ++i) Get(i)->CheckMustConditionNeedsValue();
}

// While the collection runs, results already read by earlier queries are kept too.
void TSearchQueries::ClearResults() {
  if (fExecuting) return;
  for (int32_t i = 0; i < Count(); ++i) Get(i)->ClearResults();
}

void TSearchQueries::Clear() {
  // The handler is told before the removal and can still look at the queries.
  if (fOnClear) fOnClear(this);
  TCollection::Clear();
}

std::string TSearchQueries::SaveToString() {
  // LoadFromStream accepts exactly this empty object as a definition without queries.
  if (Count() == 0) return "{}";
  rapidjson::StringBuffer buffer;
  TJSONWriter writer(buffer);
  WriteQueries(writer, *this);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void TSearchQueries::SaveToStream(TStream& stream) {
  const std::string text = SaveToString();
  // No length and no terminator is written: LoadFromStream takes everything up to the end of the
  // stream.
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

//! Fills queries from the stored definition; raises EDefinition for what does not read.
struct TSearchQueryReader {
  static void ReadQueries(TSearchQueries& queries, const rapidjson::Value& array) {
    for (const rapidjson::Value& item : array.GetArray()) {
      if (!item.IsObject()) throw EDefinition("a query is no object");
      // The cast reaches the Add of the base class, since the overloads here hide it and require a
      // data class. The new query has only its constructor values and no default condition.
      auto* query = static_cast<TSearchQuery*>(static_cast<TCollection&>(queries).Add());
      Read(*query, item);
    }
  }
  static void Read(TSearchQuery& query, const rapidjson::Value& object);
};

// Values go straight into the fields, so the order of the keys does not matter: SetDataClassName
// would clear sub-queries read before it. A missing key leaves the constructor's value and an
// unknown key is skipped.
void TSearchQueryReader::Read(TSearchQuery& query, const rapidjson::Value& object) {
  std::string text;
  for (const auto& member : object.GetObject()) {
    const std::string_view key(member.name.GetString(), member.name.GetStringLength());
    const rapidjson::Value& value = member.value;
    if (key == "Type") {
      Checked(value, "Type", text);
      // -1 stands for no match. The comparison is exact: "qtSubqry" gives 1, another letter case
      // raises EDefinition.
      int type = -1;
      for (int i = 0; i < 3; ++i)
        if (text == kQueryTypeNames[i]) type = i;
      if (type < 0) throw EDefinition("unknown query type \"" + text + "\"");
      query.fType = static_cast<TSearchQueryType>(type);
    } else if (key == "ID") {
      query.fID = Checked(value, "ID", text);
    } else if (key == "Name") {
      query.fName = Checked(value, "Name", text);
    } else if (key == "Label") {
      query.fLabel = Checked(value, "Label", text);
    } else if (key == "DataClassName") {
      query.fDataClassName = Checked(value, "DataClassName", text);
    } else if (key == "SearchArchive") {
      query.fSearchArchive = CheckedBool(value, "SearchArchive");
    } else if (key == "Condition") {
      CheckArray(value, "Condition");
      query.fQueryCondition->FromString(JSONText(value));
    } else if (key == "SubQueries") {
      CheckArray(value, "SubQueries");
      // Recurses for nested queries. Their collections have this query as parent and so count as
      // loading as well.
      ReadQueries(*query.GetSubQueries(), value);
    } else if (key == "MaxRecordCount" || key == "Limit") {
      query.fLimit = CheckedInt(value, "Limit");
    } else if (key == "Offset") {
      query.fOffset = CheckedInt(value, "Offset");
    } else if (key == "Sorting") {
      CheckArray(value, "Sorting");
      query.fSorting->FromString(JSONText(value));
    } else if (key == "Grouping") {
      CheckArray(value, "Grouping");
      TMemoryStream grouping(JSONText(value));
      query.fGrouping->LoadFromStream(&grouping);
    } else if (key == "HavingCondition") {
      query.fHavingCondition = Checked(value, "HavingCondition", text);
    } else if (key == "Distinct") {
      query.fDistinct = CheckedBool(value, "Distinct");
    }
  }
}

void TSearchQueries::LoadFromStream(TStream& stream) {
  // Reading starts at the current position, not at the start of the stream. With nothing left the
  // text is empty, which is a parse error; a definition without queries has to be "{}".
  const int64_t size = stream.GetSize() - stream.GetPosition();
  std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (!text.empty()) stream.ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
  // Read whole into a collection of its own first, so that a bad definition changes nothing here.
  TSearchQueries read(fSession, fSearch, fParentQuery);
  // Set by hand, since changes made while reading must not pass through fParentQuery and mark the
  // real collections above.
  read.fLoading = true;
  try {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError())
      throw EDefinition("malformed JSON at byte " + std::to_string(document.GetErrorOffset()));
    if (document.IsArray()) TSearchQueryReader::ReadQueries(read, document);
    else if (!document.IsObject() || document.MemberCount() != 0)
      throw EDefinition("the definition is neither an array of queries nor an empty object");
  } catch (const std::exception& e) {
    // A search without a name is reported by its ID; a collection of no search leaves the place
    // empty.
    const std::string search = fSearch ? fSearch->GetName() : std::string();
    throw EClientError(
        "TSearchQueries", "LoadFromStream", -1, esError, "The stored definition of the search %s cannot be read: %s",
        {Variant(search.empty() && fSearch ? fSearch->GetID() : search), Variant(std::string(e.what()))});
  }
  // The old value is put back at the end, because this collection may already be loading.
  const bool loading = fLoading;
  fLoading = true;
  // The base Clear is called on purpose of the swap alone: fOnClear is not told. Then the first
  // query of the temporary collection moves over again and again; each move makes that collection
  // one shorter, which ends the loop.
  TCollection::Clear();
  while (read.Count() > 0) read.Get(0)->SetCollection(this);
  fLoading = loading;
  // Set directly, because SetModified would also clear the flags of the collections above.
  fIsModified = false;
}

// =============================================================================================
// TSearch

TSearch::TSearch(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records)
    : TDataRecord(session, dataClass, records) {}

TSearch::~TSearch() = default;

TRef<TRecord> TSearch::CreateRecord() { return MakeRef<TSearch>(GetSession(), GetDataClass(), Records()); }

std::string TSearch::ObjectType() { return "SEARCH"; }

// The method name goes into the error, so each caller passes the name under which it should be
// reported.
TSession& TSearch::RequireSession(const char* method) const {
  TSession* session = ClientSession();
  if (!session) throw EClientError("TSearch", method, -1, esError, "The search has no client session");
  return *session;
}

// fQueries must exist already: the session fills that collection, and nothing here creates it.
void TSearch::ReadDefinition() {
  RequireSession("Queries").SearchGetDefinition(GetID(), *fQueries);
  // An empty definition empties the queries without reading anything: they are as read all the same.
  fQueries->SetModified(false);
}

TSearches* TSearch::Searches() const { return dynamic_cast<TSearches*>(Records()); }

TSearchQueries* TSearch::Queries() {
  if (!fQueries) {
    fQueries = std::make_unique<TSearchQueries>(ClientSession(), this);
    // A new search has no definition at the node yet, so its collection starts empty.
    if (!IsNew()) ReadDefinition();
  }
  return fQueries.get();
}

std::string TSearch::Text(const char* field) const {
  const Variant value = GetValueByName(field);
  return VarHasValue(value) ? VarToStr(value) : std::string();
}

int32_t TSearch::GetMonitorTime() const {
  const Variant value = GetValueByName("MON");
  return VarHasValue(value) ? static_cast<int32_t>(VarToInt64(value)) : 0;
}

TRef<IIcon> TSearch::GetIcon() {
  if (fIcon) return fIcon;
  TSession* session = ClientSession();
  TRef<TIcons> icons = session ? session->GetIcons() : TRef<TIcons>();
  // An icon that is not found is not remembered, so the next call looks again.
  if (icons) fIcon = TRef<IIcon>(icons->GetByName(Text("ICON")));
  return fIcon;
}

void TSearch::SetIcon(const TRef<IIcon>& icon) {
  // Keeping the object spares GetIcon the lookup by name.
  fIcon = icon;
  SetValueByName("ICON", icon ? Variant(icon->Name()) : Variant::Null());
}

namespace {
// Stops at the first query that answers true; without queries the answer is false. Sub-queries are
// not visited.
template <class Test>
bool AnyQuery(TSearchQueries* queries, Test test) {
  for (int32_t i = 0; i < queries->Count(); ++i)
    if (test(*queries->Get(i))) return true;
  return false;
}
}  // namespace

// Queries() may read the definition from the node on this first use, so the question can cost a
// request or raise an error.
bool TSearch::ConditionNeedsValue() {
  return AnyQuery(Queries(), [](TSearchQuery& q) { return q.GetConditionNeedsValue(); });
}
bool TSearch::VisibleConditionNeedsValue() {
  return AnyQuery(Queries(), [](TSearchQuery& q) { return q.GetVisibleConditionNeedsValue(); });
}
bool TSearch::MustConditionNeedsValue() {
  return AnyQuery(Queries(), [](TSearchQuery& q) { return q.GetMustConditionNeedsValue(); });
}

// Uses fQueries and not Queries(), so asking does not read the definition; queries never read
// cannot have changed.
bool TSearch::IsModified() { return TDataRecord::IsModified() || (fQueries && fQueries->IsModified()); }

bool TSearch::IsChanged() { return TDataRecord::IsChanged() || (fQueries && fQueries->IsModified()); }

TDateTime TSearch::GetLastAccessTime() { AssertionFailed("DO NOT use TSearch.GetLastAccessTime", __FILE__, __LINE__); }

void TSearch::SetLastAccessTime(TDateTime) {
  AssertionFailed("DO NOT use TSearch.SetLastAccessTime", __FILE__, __LINE__);
}

void TSearch::Assign(TRecord* source) {
  auto* other = dynamic_cast<TSearch*>(source);
  if (!other) throw Exception(std::string(source ? source->ClassName() : "nil") + " cannot be assigned to TSearch");
  fDataRecordsClass = other->fDataRecordsClass;
  TDataRecord::Assign(source);
  // The source has no queries in memory, so none are copied. The old ones go, and Queries() makes
  // the collection on its next use.
  if (!other->fQueries) {
    fQueries.reset();
    return;
  }
  // A fresh collection ties the copies to this search and its session, not to those of the source.
  fQueries = std::make_unique<TSearchQueries>(ClientSession(), this);
  fQueries->Assign(other->fQueries.get());
}

void TSearch::BeforeSave(bool& proceed) {
  if (proceed) {
    const int32_t index = SystemFieldIndex(TSystemField::Flags);
    // The index is negative when the class has no flags field; the bit is then skipped.
    if (index >= 0) {
      const Variant old = GetValueByIndex(index);
      const int32_t flags = VarHasValue(old) ? static_cast<int32_t>(VarToInt64(old)) : 0;
      // With flags 5, three queries give 5 + 2048 = 2053; back at one query the result is 5 again.
      // Queries() may read the definition here, because the count has to be known.
      const int32_t value = Queries()->Count() >= 2 ? (flags | kFlagMultipleQueries) : (flags & ~kFlagMultipleQueries);
      // An empty field is written even when the result is 0; otherwise an unchanged value is not
      // touched.
      if (value != flags || !VarHasValue(old)) {
        InternalSetValueByIndex(index, Variant(value), false);
        // Not a change of the user's, but the edit must carry it to the node.
        if (!IsNew()) SetValueIsChangedByIndex(index, true);
      }
    }
  }
  TDataRecord::BeforeSave(proceed);
}

void TSearch::ServerRecordAdd(const TRef<IParameters>& params, const TRef<ILogAttributes>&) {
  // Queries() creates the collection if needed, which is why fQueries can be used directly on the
  // next line. When the request throws, that line is not reached and the queries still count as
  // modified.
  RequireSession("ServerRecordAdd").SearchAdd(GetID(), params, *Queries());
  fQueries->SetModified(false);
}

void TSearch::ServerRecordEdit(const TRef<IParameters>& params, bool, bool, const TRef<ILogAttributes>&) {
  RequireSession("ServerRecordEdit").SearchEdit(GetID(), params, *Queries());
  fQueries->SetModified(false);
}

void TSearch::ServerRecordDelete(const TRef<ILogAttributes>&) {
  RequireSession("ServerRecordDelete").SearchDelete(GetID());
}

void TSearch::Cancel() {
  // The record's cancel stops early for a record without changes of its own.
  const bool queriesOnly = !IsNew() && GetStatus() == usUnmodified && fQueries && fQueries->IsModified();
  TDataRecord::Cancel();
  // In the other cases AfterCancel takes care of the queries, so the definition is not read twice.
  if (!queriesOnly) return;
  fQueries->Clear();
  ReadDefinition();
}

void TSearch::AfterCancel() {
  TDataRecord::AfterCancel();
  // A new search has nothing stored to return to, and queries that were never read will be read on
  // first use.
  if (IsNew() || !fQueries) return;
  // Clear tells fOnClear, which the load itself does not do.
  fQueries->Clear();
  ReadDefinition();
}

// =============================================================================================
// TSearches

TSearches::TSearches(TSessionBase* session)
    : TDataRecords(session, SessionClass(dynamic_cast<TSession*>(session), "SYS$SEARCH"), false) {}

TSearches::~TSearches() = default;

TRef<TRecords> TSearches::CreateRecords() { return MakeRef<TSearches>(GetSession()); }

TRef<TRecord> TSearches::CreateRecord() { return MakeRef<TSearch>(GetSession(), GetDataClass(), this); }

std::string TSearches::ObjectType() { return "SEARCH"; }

TSearch* TSearches::GetByID(const std::string& id) { return Find<TSearch>("ID", Variant(id), false); }

TSearch* TSearches::GetByName(const std::string& name) { return Find<TSearch>("NAME", Variant(name), false); }

void TSearches::Assign(TRecords* other) {
  if (!dynamic_cast<TSearches*>(other))
    throw Exception(std::string(other ? other->ClassName() : "nil") + " cannot be assigned to TSearches");
  TDataRecords::Assign(other);
}

void TSearches::AfterAdd(TRecord* record) {
  TDataRecords::AfterAdd(record);
  auto* search = dynamic_cast<TSearch*>(record);
  if (!search) return;
  const int32_t name = search->IndexOfField("NAME");
  const int32_t label = search->IndexOfField("LABEL");
  // The format pads nothing: 14:07:09 becomes 14:7:9 at the end of the name.
  if (name >= 0) search->InternalSetValueByIndex(name, Variant(FormatDateTime("d-m-yy:h:n:s", NowUTC())), false);
  // The label is read from the record just added: "Open orders" becomes "Open orders (copy)".
  if (label >= 0) search->InternalSetValueByIndex(label, Variant(search->GetLabel() + " (copy)"), false);
}

}  // namespace kestrova
