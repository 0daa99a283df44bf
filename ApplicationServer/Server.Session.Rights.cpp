// Server.Session.Rights.cpp - the rights checks of a session.
#include "Server.Session.Rights.h"

#include <set>

#include "Common.Exception.h"
#include "Common.Security.h"
#include "Common.Utils.Variants.h"
#include "Server.Storage.FileStorage.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TServerSession";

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
  for (int32_t r = 0, n = rows ? rows->GetRecordsCount() : 0; r < n; ++r) {
    std::string value = V2Str(rows->GetValue(r, 0));
    if (!value.empty() && seen.insert(value).second) values.push_back(std::move(value));
  }
  return values;
}

}  // namespace

int TSessionRights::Settled(const TRef<IDataClass>& dataClass) {
  if (!fSession.GetEnableSecurity()) return 1;
  // An unknown class is refused to everyone but a session without security.
  if (!dataClass) return 0;
  if (fSession.Grantee()->IsAdministrator()) return 1;
  return -1;
}

TRef<IDataClass> TSessionRights::Registered(const std::string& dataClassID, const char* method) {
  IksServer* server = fSession.GetServer();
  TRef<IServerDataClasses> registry = server ? server->GetDataClasses() : TRef<IServerDataClasses>();
  TRef<IDataClass> dataClass = registry ? registry->GetByID(dataClassID) : TRef<IDataClass>();
  if (!dataClass) DenyUnknown(method, dataClassID);
  return dataClass;
}

TRef<ITransaction> TSessionRights::TransactionFor(const TRef<ITransaction>& transaction) {
  return transaction ? transaction : fSession.AcquireTransaction();
}

bool TSessionRights::CheckRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& objectID, const std::string& right, bool ignoreUnknownRights) {
  if (const int settled = Settled(dataClass); settled >= 0) return settled == 1;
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
  if (const TRightInfo* info = dataClass->AvailableRights()->GetByRight(right))
    Deny("CheckRight", Refused(info->Label(), dataClass));
  Deny("CheckRight", "Right '" + right + "' is not defined for " + dataClass->GetLabel());
}

void TSessionRights::CheckRight(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                const std::string& objectID, const std::string& right, bool ignoreUnknownRights) {
  if (!fSession.GetEnableSecurity()) return;
  CheckRight(transaction, Registered(dataClassID, "CheckRight"), objectID, right, ignoreUnknownRights);
}

bool TSessionRights::CheckAnyRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                         const std::string& objectID, const std::vector<std::string>& rights,
                                         bool ignoreUnknownRights) {
  if (const int settled = Settled(dataClass); settled >= 0) return settled == 1;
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
  TRef<ISessionGrantee> grantee = fSession.Grantee();
  if (!grantee || grantee->GetID().empty() || grantee->GetName().empty() || grantee->IsAnonymous())
    Deny(method, std::string(method) + " needs a logged-in user other than anonymous.");
}

void TSessionRights::CheckDocumentPart(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, TDocumentPart part, const std::string& value) {
  // The form of an archive id is checked for every caller: it names a file of the archive.
  if (part == TDocumentPart::ArchiveID) CheckArchiveID(value);
  if (!fSession.GetEnableSecurity()) return;
  if (!dataClass) DenyUnknown("CheckDocumentPart", {});
  if (fSession.Grantee()->IsAdministrator()) return;
  TRef<IStorage> source = storage ? storage : dataClass->GetPrimaryStorage();
  if (!source) Deny("CheckDocumentPart", "The data class " + dataClass->GetLabel() + " has no primary storage.");
  const TRef<ITransaction> reading = TransactionFor(transaction);
  const std::string root = dataClass->GetRootClass()->GetName();
  const std::string files = root + "$F", versions = root + "$V";

  // The documents whose versions or files name what is asked for.
  std::vector<std::string> documents;
  switch (part) {
    case TDocumentPart::ArchiveID:
    case TDocumentPart::File:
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
    const bool seen = CheckAccessRightSilent(reading, dataClass, secured ? document : std::string(kClassLevelObjectID));
    if (seen && anyGives) return;
    if (!seen) refused = true;
    if (!seen && !anyGives) break;
  }
  if (named && !refused) return;
  if (named) Deny("CheckDocumentPart", "You do not have 'Access' right granted on " + dataClass->GetLabel());
  switch (part) {
    case TDocumentPart::ArchiveID:
      Deny("CheckDocumentPart", "Document with archive id " + value + " does not exist");
    case TDocumentPart::Version:
      Deny("CheckDocumentPart", "Document version " + value + " does not exist");
    case TDocumentPart::File:
      Deny("CheckDocumentPart", "Document file " + value + " does not exist");
  }
}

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

}  // namespace kestrova
