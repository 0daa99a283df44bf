// Server.Session.Rights.cpp - the rights checks of a session.
#include "Server.Session.Rights.h"

#include <set>
#include <vector>

#include "Common.Exception.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Security.h"
#include "Common.Utils.Variants.h"
#include "Server.Storage.FileStorage.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova {

namespace {

// Decides whether a session's grantee may do what a request asks, and raises when he may not. The
// raising checks return at once for a session without security, then refuse a missing class, and
// otherwise rest on a silent check or on a query of the class's tables. The silent checks first
// let Settled answer and ask a new security-management service only when it gives -1. The
// document, check-out and remark checks look up the owning rows first. CheckQuery works on the
// parsed query instead: it classifies the tables, tests the joins, then calls the same class-level
// checks.
constexpr const char* kClassName = "TServerSession";

// Being noreturn, it lets callers go on without a return: a null class handed to DenyUnknown is
// never dereferenced on the lines below it.
[[noreturn]] void Deny(const char* method, const std::string& text) {
  throw EAccessDenied(kClassName, method, 0, esError, text);
}

[[noreturn]] void DenyUnknown(const char* method, const std::string& dataClassID) {
  Deny(method, dataClassID.empty() ? std::string("Unknown data class") : "Unknown data class " + dataClassID);
}

std::string Refused(const std::string& rights, const TRef<IDataClass>& dataClass) {
  return "You do not have '" + rights + "' right granted on " + dataClass->GetLabel();
}

// The distinct values of the first column of a result set, in order.
std::vector<std::string> FirstColumn(const TRef<IData>& rows) {
  std::vector<std::string> values;
  std::set<std::string> seen;
  // A missing result set counts as zero rows. Empty texts are dropped and repeats keep their first
  // place, so the rows A, B, A, empty give A, B.
  for (int32_t r = 0, n = rows ? rows->GetRecordsCount() : 0; r < n; ++r) {
    std::string value = V2Str(rows->GetValue(r, 0));
    if (!value.empty() && seen.insert(value).second) values.push_back(std::move(value));
  }
  return values;
}

}  // namespace

// The security switch is read before the grantee, so a session without security passes even with a
// null class. The class is tested before the administrator, which is why an administrator is
// refused an unknown one too.
int TSessionRights::Settled(const TRef<IDataClass>& dataClass) {
  if (!fSession.GetEnableSecurity()) return 1;
  // An unknown class is refused to everyone but a session without security.
  if (!dataClass) return 0;
  if (fSession.Grantee()->IsAdministrator()) return 1;
  return -1;
}

// A session without a server or a server without a registry ends like an unknown identifier, so
// what is returned is never null. The method name given is the one the exception reports.
TRef<IDataClass> TSessionRights::Registered(const std::string& dataClassID, const char* method) {
  IksServer* server = fSession.GetServer();
  TRef<IServerDataClasses> registry = server ? server->GetDataClasses() : TRef<IServerDataClasses>();
  TRef<IDataClass> dataClass = registry ? registry->GetByID(dataClassID) : TRef<IDataClass>();
  if (!dataClass) DenyUnknown(method, dataClassID);
  return dataClass;
}

// With no transaction given, each call acquires another one. A check that asks several things
// should call this once and pass the result on, as CheckDocumentPart does.
TRef<ITransaction> TSessionRights::TransactionFor(const TRef<ITransaction>& transaction) {
  return transaction ? transaction : fSession.AcquireTransaction();
}

bool TSessionRights::CheckRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& objectID, const std::string& right, bool ignoreUnknownRights) {
  // Settled gives 1 or 0 for a final answer, and both leave here; only -1 goes on to the service.
  // Past this line the class is not null and the grantee is no administrator.
  if (const int settled = Settled(dataClass); settled >= 0) return settled == 1;
  // This question takes the grantee's groups by name, while CheckAccessRightSilent passes them by
  // ID; the two lists are not interchangeable.
  const bool granted = fSession.Service()->New()->SecurityManagementService()->CheckRight(
      TransactionFor(transaction), fSession.Grantee(), fSession.GetGranteeMemberOfNames(), dataClass, objectID, right);
  if (granted) return true;
  // A right the class does not offer is not refused when the caller says so.
  return ignoreUnknownRights && !dataClass->AvailableRights()->GetByRight(right);
}

void TSessionRights::CheckRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& objectID, const std::string& right, bool ignoreUnknownRights) {
  if (!fSession.GetEnableSecurity()) return;
  if (!dataClass) DenyUnknown("CheckRight", {});
  if (CheckRightSilent(transaction, dataClass, objectID, right, ignoreUnknownRights)) return;
  // The refusal is already certain here; the lookup only chooses the message. A right the class
  // defines is named by its label, and the last line is reached only for an undefined right that
  // the caller did not allow.
  if (const TRightInfo* info = dataClass->AvailableRights()->GetByRight(right))
    Deny("CheckRight", Refused(info->Label(), dataClass));
  Deny("CheckRight", "Right '" + right + "' is not defined for " + dataClass->GetLabel());
}

void TSessionRights::CheckRight(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                const std::string& objectID, const std::string& right, bool ignoreUnknownRights) {
  // Tested before Registered, because the lookup raises for an unknown identifier and a session
  // without security must pass even then.
  if (!fSession.GetEnableSecurity()) return;
  CheckRight(transaction, Registered(dataClassID, "CheckRight"), objectID, right, ignoreUnknownRights);
}

bool TSessionRights::CheckAnyRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                         const std::string& objectID, const std::vector<std::string>& rights,
                                         bool ignoreUnknownRights) {
  // Settling before the loop matters for an empty list: an administrator still passes, while
  // another grantee falls through to false.
  if (const int settled = Settled(dataClass); settled >= 0) return settled == 1;
  // The first right held ends the loop. With ignoreUnknownRights, a single right the class does
  // not define is enough to pass.
  for (const std::string& right : rights)
    if (CheckRightSilent(transaction, dataClass, objectID, right, ignoreUnknownRights)) return true;
  return false;
}

void TSessionRights::CheckAnyRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                   const std::string& objectID, const std::vector<std::string>& rights,
                                   bool ignoreUnknownRights) {
  if (!fSession.GetEnableSecurity()) return;
  if (!dataClass) DenyUnknown("CheckAnyRight", {});
  if (CheckAnyRightSilent(transaction, dataClass, objectID, rights, ignoreUnknownRights)) return;
  std::string labels;
  for (const std::string& right : rights) {
    const TRightInfo* info = dataClass->AvailableRights()->GetByRight(right);
    // An undefined right is shown by its own name. Each part brings a separator, so two rights
    // labelled Read and Write give "Read, Write, ", and the loop below cuts the tail to "Read,
    // Write".
    labels += (info ? info->Label() : right) + ", ";
  }
  while (!labels.empty() && (labels.back() == ',' || labels.back() == ' ')) labels.pop_back();
  Deny("CheckAnyRight", Refused(labels, dataClass));
}

void TSessionRights::CheckAnyRight(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                   const std::string& objectID, const std::vector<std::string>& rights,
                                   bool ignoreUnknownRights) {
  if (!fSession.GetEnableSecurity()) return;
  CheckAnyRight(transaction, Registered(dataClassID, "CheckAnyRight"), objectID, rights, ignoreUnknownRights);
}

// The object is passed on as given. Replacing it by the class-level ID for a class without
// record-level security is left to the caller, as CheckAccessRight and CheckDocumentPart do.
bool TSessionRights::CheckAccessRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                            const std::string& objectID) {
  if (const int settled = Settled(dataClass); settled >= 0) return settled == 1;
  return fSession.Service()->New()->SecurityManagementService()->CheckAccessRight(
      TransactionFor(transaction), fSession.Grantee(), fSession.GetGranteeMemberOfIDs(), dataClass, objectID);
}

void TSessionRights::CheckAccessRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& objectID) {
  if (!fSession.GetEnableSecurity()) return;
  if (!dataClass) DenyUnknown("CheckAccessRight", {});
  if (fSession.Grantee()->IsAdministrator()) return;
  // Without record-level security only the class as a whole has rights to ask for.
  const std::string asked = dataClass->HasSecurity() ? objectID : std::string(kClassLevelObjectID);
  if (!CheckAccessRightSilent(transaction, dataClass, asked))
    Deny("CheckAccessRight", "You do not have 'Access' right granted on " + dataClass->GetLabel());
}

void TSessionRights::CheckAccessRight(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                      const std::string& objectID) {
  if (!fSession.GetEnableSecurity()) return;
  CheckAccessRight(transaction, Registered(dataClassID, "CheckAccessRight"), objectID);
}

void TSessionRights::CheckLoggedIn(const char* method) {
  if (!fSession.GetEnableSecurity()) return;
  // The null test must come first, since the other conditions read the grantee. An empty ID or
  // name counts as not logged in, just as the anonymous user does.
  TRef<ISessionGrantee> grantee = fSession.Grantee();
  if (!grantee || grantee->GetID().empty() || grantee->GetName().empty() || grantee->IsAnonymous())
    Deny(method, std::string(method) + " needs a logged-in user other than anonymous.");
}

// Works in two steps: it collects the IDs of documents that name the value, then tests those that
// are records of this class with CheckAccessRightSilent. The outcome depends on the part, since an
// archive id needs one visible document and a version or file needs them all visible.
void TSessionRights::CheckDocumentPart(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, TDocumentPart part, const std::string& value) {
  // The form of an archive id is checked for every caller: it names a file of the archive.
  if (part == TDocumentPart::ArchiveID) CheckArchiveID(value);
  if (!fSession.GetEnableSecurity()) return;
  if (!dataClass) DenyUnknown("CheckDocumentPart", {});
  if (fSession.Grantee()->IsAdministrator()) return;
  // The storage being read comes first, because the rows that name the value must be looked for
  // where the content will be read. The primary storage is only the fallback.
  TRef<IStorage> source = storage ? storage : dataClass->GetPrimaryStorage();
  if (!source) Deny("CheckDocumentPart", "The data class " + dataClass->GetLabel() + " has no primary storage.");
  // Acquired once and handed to the queries and access checks below, so a request without a
  // transaction does not get a new one for each document.
  const TRef<ITransaction> reading = TransactionFor(transaction);
  const std::string root = dataClass->GetRootClass()->GetName();
  // The tables are named after the root class, not the class asked for: a root DOC gives DOC$F for
  // files and DOC$V for versions. Documents of sibling classes can therefore turn up and are
  // sorted out in the loop below.
  const std::string files = root + "$F", versions = root + "$V";

  // The documents whose versions or files name what is asked for.
  std::vector<std::string> documents;
  switch (part) {
    case TDocumentPart::ArchiveID:
    case TDocumentPart::File:
      // File rows carry a version, not a document, so the join on VER leads from the file to the
      // version row, whose ID is the document. A file is matched on its ID, an archive id on
      // ARCHID.
      documents = FirstColumn(IDataArrayHelper::First(
          reading->Query({source}, files, "", true)
              ->Join(versions, "", "inner join")
              ->On(files + ".VER", versions + ".VER")
              ->Where(files + (part == TDocumentPart::File ? ".ID" : ".ARCHID"), coEqual, Variant(value), {})
              ->Select(std::vector<std::string>{versions + ".ID"})));
      break;
    case TDocumentPart::Version:
      documents = FirstColumn(IDataArrayHelper::First(reading->Query({source}, versions, "", true)
                                                          ->Where("VER", coEqual, Variant(value), {})
                                                          ->Select(std::vector<std::string>{"ID"})));
      // A document checked in without files has no version row: its own row names the version.
      if (documents.empty())
        documents = FirstColumn(IDataArrayHelper::First(reading->Query({source}, root, "", true)
                                                            ->Where("VER", coEqual, Variant(value), {})
                                                            ->Or("WVER", coEqual, Variant(value), {})
                                                            ->Select(std::vector<std::string>{"ID"})));
      break;
  }

  // A content is the same whichever document names it (check-out copies, links): one document
  // the caller may see gives it. A version's or a file's rows come back for every document that
  // names it: each must be one the caller may see.
  const bool anyGives = part == TDocumentPart::ArchiveID;
  const bool secured = dataClass->HasSecurity();
  // named means that at least one record of this class names the value, refused that one of those
  // may not be seen. Together they separate a value that does not exist from one the grantee may
  // not see.
  bool named = false, refused = false;
  for (const std::string& document : documents) {
    // Documents of other classes share a root's tables: only a record of this class counts.
    TRef<IData> own = IDataArrayHelper::First(reading->Query({source}, dataClass->GetName(), "", true)
                                                  ->Where("ID", coEqual, Variant(document), {})
                                                  ->Limit(1)
                                                  ->Select(std::vector<std::string>{"ID"}));
    if (!own || own->GetRecordsCount() == 0) continue;
    // Without record-level security one answer, the class's, stands for every document.
    if (!secured && named) continue;
    named = true;
    // For a version named by documents A (visible) and B (hidden), A passes, B sets refused and
    // the loop stops. For an archive id named by the same two, A returns at once and B is never
    // asked.
    const bool seen = CheckAccessRightSilent(reading, dataClass, secured ? document : std::string(kClassLevelObjectID));
    if (seen && anyGives) return;
    if (!seen) refused = true;
    if (!seen && !anyGives) break;
  }
  // An archive id gets here with named set only when no document was visible, because a visible
  // one has already returned. For a version or file this line is the normal way to pass.
  if (named && !refused) return;
  if (named) Deny("CheckDocumentPart", "You do not have 'Access' right granted on " + dataClass->GetLabel());
  // The cases need no break because Deny does not return. A new document part needs its own
  // message here, or the method would end without raising.
  switch (part) {
    case TDocumentPart::ArchiveID:
      Deny("CheckDocumentPart", "Document with archive id " + value + " does not exist");
    case TDocumentPart::Version:
      Deny("CheckDocumentPart", "Document version " + value + " does not exist");
    case TDocumentPart::File:
      Deny("CheckDocumentPart", "Document file " + value + " does not exist");
  }
}

// Compares WVERC in the document's row of the root class's table with the grantee's ID. No row or
// an empty value means there is no holder to protect, and the check passes.
void TSessionRights::CheckCheckOutHolder(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                         const std::string& id) {
  if (!fSession.GetEnableSecurity()) return;
  if (!dataClass) DenyUnknown("CheckCheckOutHolder", {});
  if (fSession.Grantee()->IsAdministrator()) return;
  TRef<IStorage> primary = dataClass->GetPrimaryStorage();
  if (!primary) return;
  TRef<IData> row = IDataArrayHelper::First(TransactionFor(transaction)
                                                ->Query({primary}, dataClass->GetRootClass()->GetName(), "", true)
                                                ->Where("ID", coEqual, Variant(id), {})
                                                ->Limit(1)
                                                ->Select(std::vector<std::string>{"WVERC"}));
  const std::string holder = row && row->GetRecordsCount() > 0 ? V2Str(row->GetValue(0, 0)) : std::string();
  if (holder.empty() || holder == fSession.Grantee()->GetID()) return;
  Deny("CheckCheckOutHolder",
       "Only the grantee who checked the document out or an administrator can undo its check-out.");
}

void TSessionRights::CheckRemarkWriter(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const std::string& recordID, TDateTime date) {
  if (!fSession.GetEnableSecurity()) return;
  if (!dataClass) DenyUnknown("CheckRemarkWriter", {});
  if (fSession.Grantee()->IsAdministrator()) return;
  TRef<IStorage> primary = dataClass->GetPrimaryStorage();
  if (!primary) return;
  TRef<IData> rows = IDataArrayHelper::First(TransactionFor(transaction)
                                                 ->Query({primary}, "SYS$NOTE", "", true)
                                                 ->Where("ID", coEqual, Variant(recordID), {})
                                                 ->And("DAT", coEqual, Variant::FromDate(date), {})
                                                 ->Select(std::vector<std::string>{"CUSR"}));
  const std::string caller = fSession.Grantee()->GetID();
  // Several remarks can share a record and date, so each row must be the caller's own: with rows
  // by U1 and U2, both are refused. No rows at all pass.
  for (int32_t r = 0, n = rows ? rows->GetRecordsCount() : 0; r < n; ++r)
    if (V2Str(rows->GetValue(r, 0)) != caller)
      Deny("CheckRemarkWriter", "Only the writer of a remark or an administrator can delete it.");
}

// ---- the queries clients send ---------------------------------------------------------------------

namespace {

constexpr const char* kRightsView = "V_RIGHTS";
constexpr const char* kAccessControlTable = "SYS$ACL";

// Refusals of a query's form raise EServerError, while missing rights go through Deny as
// EAccessDenied, so a caller can tell the two apart.
[[noreturn]] void RefuseQuery(const std::string& text) {
  throw EServerError(kClassName, "CheckQuery", 0, esError, "Query refused: " + text);
}

// The last part of a dotted name, and what stands before it.
std::string FieldPart(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// Literals start with a single quote. This keeps quoted values in join predicates from being
// tested as column names.
bool IsLiteral(const std::string& operand) { return !operand.empty() && operand.front() == '\''; }

// Inner quotes are doubled, so O'Neil becomes 'O''Neil'. The result must match the literal in a
// join's text character for character, because CheckQuery compares the two as strings.
std::string QuotedText(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  return quoted + "'";
}

// Either sign is enough, the class's own flag or a name starting with SYS$. The answer turns on
// the password column test and becomes the result of CheckQuery.
bool IsSystemTable(IDataClass& dataClass) {
  return dataClass.IsSystemClass() || StartsText(dataClass.GetName(), "SYS$");
}

//! What a from entry of a client's query stands for.
enum class TEntryKind { Class, Rights, AccessControl, AccessLog };

// One table of a query's from list, as CheckQuery classifies it. Entries are kept per query and
// found by Name, so an alias in a sub-query does not resolve to a table of the outer query.
struct TEntry {
  std::string Name;  // the alias, else the table
  std::string Table;
  TEntryKind Kind = TEntryKind::Class;
  TRef<IDataClass> Class;  // of a class entry
  std::string Tied;        // the class entry a join of a class belongs to
  std::string JoinType;
  TRef<IQueryFromJoinOnReader> Join;
};

// The result points into the vector and is valid only until the next push_back. CheckQuery
// finishes with it before it adds the current entry.
const TEntry* EntryNamed(const std::vector<TEntry>& entries, const std::string& name) {
  for (const TEntry& e : entries)
    if (SameText(e.Name, name)) return &e;
  return nullptr;
}

// The predicate "<one>.<field> = <other>" in either order: the other side, or empty.
std::string OtherSide(IQueryFromJoinOnPredicateReader& p, const std::string& one) {
  // For the predicate R.ID = D.ID and one = R.ID this gives D.ID, and the same when the sides are
  // swapped. An empty result has no dot, so the callers treat it as tied to nothing.
  if (SameText(p.Left(), one)) return p.Right();
  if (SameText(p.Right(), one)) return p.Left();
  return {};
}

// The query and its exists sub-queries, each once.
void CollectQueries(const TRef<IQueryReader>& query, std::vector<TRef<IQueryReader>>& all) {
  all.push_back(query);
  // The lambda receives itself as an argument so that it can recurse through nested conditions. A
  // sub-query found on a node goes back through CollectQueries, which also reaches exists
  // conditions nested inside it.
  auto walk = [&](auto& self, const TRef<IWhereReader>& node) -> void {
    if (!node) return;
    if (TRef<IQueryReader> sub = node->Exists()) CollectQueries(sub, all);
    for (int32_t i = 0; i < node->Count(); ++i) self(self, node->ByIndex(i));
  };
  walk(walk, query->Where());
  walk(walk, query->Having());
}

// Raises when a password column is named anywhere in the query.
void RefusePasswordColumns(IQueryReader& query) {
  // Only the part after the last dot is tested, so an alias before the column name does not hide
  // it.
  auto refuse = [](const std::string& name) {
    if (IsPasswordColumn(FieldPart(name)))
      RefuseQuery("the password column " + FieldPart(name) + " of a system table is never read");
  };
  if (TRef<IQuerySelectFieldsReader> fields = query.Fields())
    for (int32_t i = 0; i < fields->Count(); ++i) refuse(fields->ByIndex(i)->Name());
  if (TRef<IQueryFromsReader> froms = query.From())
    for (int32_t i = 0; i < froms->Count(); ++i)
      if (TRef<IQueryFromJoinOnReader> join = froms->ByIndex(i)->Join())
        for (int32_t k = 0; k < join->Count(); ++k)
          for (const std::string& side : {join->Get(k)->Left(), join->Get(k)->Right()})
            if (!IsLiteral(side)) refuse(side);
  auto walk = [&](auto& self, const TRef<IWhereReader>& node) -> void {
    if (!node) return;
    refuse(node->Field());
    // A condition can compare two columns, and the second then stands in the value as text.
    // Without this test a password column could be named on the right-hand side.
    if (node->IsValueFieldName()) {
      const Variant value = node->Value();
      if (!value.IsArray() && value.IsString()) refuse(value.RawString());
    }
    for (int32_t i = 0; i < node->Count(); ++i) self(self, node->ByIndex(i));
  };
  walk(walk, query.Where());
  walk(walk, query.Having());
  if (TRef<IQueryOrderByReader> order = query.OrderBy())
    for (int32_t i = 0; i < order->Count(); ++i) refuse(order->ByIndex(i)->Field());
  if (TRef<IQueryGroupByReader> group = query.GroupBy())
    for (int32_t i = 0; i < group->Count(); ++i) refuse(group->ByIndex(i)->Field());
}

}  // namespace

// Runs in stages: collect the query and its sub-queries, classify their tables, find entries
// without row security, list the written tables, and only then ask for rights. Refusals of form
// come first, except that an uncovered secured class and a foreign written table are held back
// until the rights were asked, so a missing right is reported before them.
bool TSessionRights::CheckQuery(const TRef<ITransaction>& transaction, IQueryReader& query,
                                const std::string& writeRight) {
  // False here says only that nothing was examined; a system table may still take part.
  if (!fSession.GetEnableSecurity()) return false;
  IksServer* server = fSession.GetServer();
  TRef<IServerDataClasses> registry = server ? server->GetDataClasses() : TRef<IServerDataClasses>();
  auto classOf = [&](const std::string& table) {
    return registry && !table.empty() ? registry->GetByName(table) : TRef<IDataClass>();
  };
  const bool administrator = fSession.Grantee()->IsAdministrator();
  // Prepared as a quoted literal because it is compared with the operand of a join predicate, not
  // with a bare ID.
  const std::string grantee = QuotedText(fSession.Grantee()->GetID());

  std::vector<TRef<IQueryReader>> queries;
  CollectQueries(TRef<IQueryReader>(&query), queries);
  std::vector<TRef<IDataClass>> read;
  // Classes are compared by pointer, so one that stands in several entries or sub-queries is
  // listed, and later checked, once.
  auto note = [](std::vector<TRef<IDataClass>>& list, const TRef<IDataClass>& dataClass) {
    for (const TRef<IDataClass>& c : list)
      if (c.get() == dataClass.get()) return;
    list.push_back(dataClass);
  };
  bool system = false;
  std::vector<std::string> uncovered;

  for (const TRef<IQueryReader>& q : queries) {
    std::vector<TEntry> entries;
    TRef<IQueryFromsReader> froms = q->From();
    for (int32_t i = 0, n = froms ? froms->Count() : 0; i < n; ++i) {
      TRef<IQueryFromReader> item = froms->ByIndex(i);
      TEntry entry;
      entry.Table = item->Table();
      entry.Name = item->Alias().empty() ? entry.Table : item->Alias();
      entry.JoinType = item->JoinType();
      entry.Join = item->Join();
      // The checks below find entries by name. With two entries of one name, a rights join could
      // not be assigned to one of them for certain.
      if (EntryNamed(entries, entry.Name)) RefuseQuery("the table name " + entry.Name + " stands twice");
      const int32_t predicates = entry.Join ? entry.Join->Count() : 0;
      entry.Class = classOf(entry.Table);
      if (entry.Class) {
        note(read, entry.Class);
        system = system || IsSystemTable(*entry.Class);
        entries.push_back(entry);
        continue;
      }
      // A join the query model writes for a class: its first predicate ties it to an entry of
      // the class by the key.
      // (The access table is named after the topmost class of the monitored one's hierarchy.)
      if (SameText(entry.Table, kRightsView)) {
        // Kind is set only for tables that are no class's own; class entries were stored above
        // with the default. A table such as DOC$A counts as an access table only if DOC is
        // registered.
        entry.Kind = TEntryKind::Rights;
      } else if (SameText(entry.Table, kAccessControlTable)) {
        entry.Kind = TEntryKind::AccessControl;
      } else if (EndsText(entry.Table, "$A") && classOf(entry.Table.substr(0, entry.Table.size() - 2))) {
        entry.Kind = TEntryKind::AccessLog;
      } else {
        RefuseQuery("the table " + entry.Table + " is not a table of a data class");
      }
      const std::string shape = "the join of " + entry.Table + " is not the one the query model writes for a data class";
      // SYS$ACL is tied by the key alone. The rights view and the access table need a second
      // predicate that names the grantee.
      const int32_t expected = entry.Kind == TEntryKind::AccessControl ? 1 : 2;
      if (predicates != expected || !entry.Join->Get(0)->Bind().empty()) RefuseQuery(shape);
      // For R.ID = D.ID with R as this entry, key is D.ID: the part before the dot must name a
      // class entry, the part after it must be ID. Since entries holds only earlier ones, a join
      // tied to itself or to a later entry is refused.
      const std::string key = OtherSide(*entry.Join->Get(0), entry.Name + ".ID");
      const size_t dot = key.rfind('.');
      const TEntry* tied = dot == std::string::npos ? nullptr : EntryNamed(entries, key.substr(0, dot));
      if (!tied || tied->Kind != TEntryKind::Class || !SameText(key.substr(dot + 1), "ID")) RefuseQuery(shape);
      entry.Tied = tied->Name;
      // Only an inner join drops the records without a rights row; an outer join would keep them
      // and restrict nothing.
      if (entry.Kind == TEntryKind::Rights && !SameText(entry.JoinType, "inner join")) RefuseQuery(shape);
      if (entry.Kind == TEntryKind::AccessLog && !SameText(tied->Table + "$A", entry.Table)) RefuseQuery(shape);
      if (expected == 2) {
        TRef<IQueryFromJoinOnPredicateReader> own = entry.Join->Get(1);
        const char* column = entry.Kind == TEntryKind::Rights ? ".GRANTEE" : ".ACSUSR";
        // Bound with "or", the grantee predicate would widen the join instead of narrowing it.
        if (!SameText(own->Bind(), "and")) RefuseQuery(shape);
        // The rights and access rows of the session's own grantee, never another's.
        if (OtherSide(*own, entry.Name + column) != grantee)
          RefuseQuery("the join of " + entry.Table + " names another grantee than the session's");
      }
      entries.push_back(entry);
    }

    // Row security: each entry of a secured class is restricted by the rights view, directly or
    // as a level of its class joined inner by the key to an entry that is.
    if (!administrator) {
      std::vector<std::string> covered;
      auto isCovered = [&](const std::string& name) {
        for (const std::string& c : covered)
          if (SameText(c, name)) return true;
        return false;
      };
      // Entries with a rights join of their own are gathered first, so the next loop can start
      // from them wherever that join stands in the list.
      for (const TEntry& e : entries)
        if (e.Kind == TEntryKind::Rights) covered.push_back(e.Tied);
      for (const TEntry& e : entries) {
        if (e.Kind != TEntryKind::Class || !e.Class->HasSecurity() || isCovered(e.Name)) continue;
        bool level = false;
        // The inner join must have the key as its single predicate, so that each of its rows
        // belongs to a record the rights view let through. If D is covered, V joined on V.ID =
        // D.ID is covered as well.
        if (SameText(e.JoinType, "inner join") && e.Join && e.Join->Count() == 1 && e.Join->Get(0)->Bind().empty()) {
          const std::string other = OtherSide(*e.Join->Get(0), e.Name + ".ID");
          const size_t dot = other.rfind('.');
          const TEntry* base = dot == std::string::npos ? nullptr : EntryNamed(entries, other.substr(0, dot));
          // The base must be another class entry that is covered by now. Since a level found is
          // added to covered, a chain D, V, W works when each entry stands after the one it builds
          // on.
          level = base && base != &e && base->Kind == TEntryKind::Class && SameText(other.substr(dot + 1), "ID") &&
                  isCovered(base->Name);
        }
        if (level)
          covered.push_back(e.Name);
        else
          uncovered.push_back(e.Class->GetLabel());
      }
    }
  }

  // What is written: the value tables of the query itself. The model's delete through a class
  // also names the joins of its rows' rights and access, which only an administrator's delete may
  // clear (the rights view is never written).
  std::vector<TRef<IDataClass>> written;
  // Holds the first written table that may not be written this way. It is raised at the end, after
  // the rights checks, so that a missing right is reported first.
  std::string foreign;
  TRef<IQueryTablesReader> tables = query.Tables();
  for (int32_t i = 0, n = tables ? tables->Count() : 0; i < n; ++i) {
    const std::string table = tables->ByIndex(i)->Table();
    if (TRef<IDataClass> dataClass = classOf(table)) {
      note(written, dataClass);
      continue;
    }
    const bool accessRows = SameText(table, kAccessControlTable) ||
                            (EndsText(table, "$A") && classOf(table.substr(0, table.size() - 2)));
    const bool joined = accessRows || SameText(table, kRightsView);
    if (!joined) RefuseQuery("the table " + table + " is not a table of a data class");
    // The access control and access tables are let through only for an administrator's delete; the
    // rights view never is, because accessRows is false for it.
    if (!(administrator && writeRight == "d" && accessRows) && foreign.empty()) foreign = table;
  }

  // One system table in any of the queries is enough to have all of them searched, sub-queries
  // included.
  if (system)
    for (const TRef<IQueryReader>& q : queries) RefusePasswordColumns(*q);

  // Asked for the class as a whole, since the records a query will return are not known yet.
  // Single records are left to the rights view joins tested above.
  for (const TRef<IDataClass>& dataClass : read) CheckAccessRight(transaction, dataClass, kClassLevelObjectID);
  if (!uncovered.empty())
    Deny("CheckQuery", "Only an administrator reads the records of " + uncovered.front() +
                           " without the rights of each record");
  for (const TRef<IDataClass>& dataClass : written) {
    // An empty right means the query is only read, so written tables need no further check.
    if (writeRight.empty()) break;
    // Unknown rights are allowed here, so a class that does not define the write right is not
    // refused for that.
    CheckRight(transaction, dataClass, kClassLevelObjectID, writeRight, true);
    // A query's rows cannot be checked one by one against the rights of each record.
    if (writeRight != "c" && !administrator && dataClass->HasSecurity())
      Deny("CheckQuery", "Only an administrator changes or deletes the records of " + dataClass->GetLabel() +
                             " through a query: their rights are kept per record");
  }
  if (!foreign.empty()) RefuseQuery("the table " + foreign + " is not written through a query");
  return system;
}

}  // namespace kestrova
