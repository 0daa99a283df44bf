// Server.Service.SecurityManagement.cpp - the security-management service: writing and judging
// access-control lists.
#include "Server.Service.SecurityManagement.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "Common.Rtl.Unicode.h"
#include "Common.Types.h"
#include "Common.Utils.h"

namespace kestrova {

namespace {

// Both tables are keyed by "ID", which holds an object's identifier or, for rights on the class
// itself, the class's. Decide needs the list text of SYS$ACL, while CheckAccessRight needs only
// the existence of a SYS$GRANTEE_RIGHTS row. A change to one table without the other would let the
// two answers disagree.
constexpr const char* kAclTable = "SYS$ACL";
constexpr const char* kRightsTable = "SYS$GRANTEE_RIGHTS";

// The class's primary storage alone, or none.
std::vector<TRef<IStorage>> Primary(const TRef<IDataClass>& dataClass) {
  // A missing storage gives an empty vector, not a vector holding nil, so the readers can test
  // empty() and answer no before they build a query.
  TRef<IStorage> primary = dataClass->GetPrimaryStorage();
  return primary ? std::vector<TRef<IStorage>>{primary} : std::vector<TRef<IStorage>>();
}

// The ACL of the first row whose ID is id exactly; empty for none.
std::string AclOf(const TRef<IData>& rows, const std::string& id) {
  // Decide fetches the class's and the object's rows with one query that sets no order, so the row
  // is found by its ID and not by its position. The comparison is exact, letter case included.
  for (int32_t r = 0, n = rows->GetRecordsCount(); r < n; ++r)
    if (V2Str(rows->GetValueByName(r, "ID")) == id) return V2Str(rows->GetValueByName(r, "ACL"));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TSecurityManagementService::TSecurity

TSecurityManagementService::TSecurity::TSecurity(std::string acl, kestrova::TSecurity* parent,
                                                 TRightInfos* availableRights, const TRef<IGrantee>& grantee,
                                                 std::vector<std::string> memberOfNames)
    : kestrova::TSecurity(parent, availableRights, grantee),
      fAcl(std::move(acl)),
      fMemberOfNames(std::move(memberOfNames)) {}

TSecurityManagementService::TSecurity::~TSecurity() = default;

// The answer comes from the names given at construction. With an empty vector, as CheckAcl passes
// it, the answer is false for every name.
bool TSecurityManagementService::TSecurity::IsMemberOf(const TRef<IGrantee>&, const std::string& name) {
  return std::find(fMemberOfNames.begin(), fMemberOfNames.end(), name) != fMemberOfNames.end();
}

std::string TSecurityManagementService::TSecurity::Acl() { return fAcl; }

// ---------------------------------------------------------------------------------------------
// TSecurityManagementService

TSecurityManagementService::~TSecurityManagementService() = default;

// The length is counted in code points, not bytes: 1024 characters of two bytes each take 2048
// bytes and still pass, while 1025 plain letters are refused.
void TSecurityManagementService::CheckAcl(const std::string& method, const TRef<IDataClass>& dataClass,
                                          const std::string& objectID, const std::string& acl) const {
  // SQLite would keep a longer text that PostgreSQL refuses: the limit is the node's, not a driver's.
  if (const size_t length = CodePointCount(acl); length > kMaxAclLength)
    Error(method, "The access-control list of " + objectID + " has " + std::to_string(length) +
                      " characters; at most " + std::to_string(kMaxAclLength) + " can be stored");
  // A right nobody knows would be stored and never mean anything: EMalformedInput names it.
  TSecurity parsed(acl, nullptr, dataClass->AvailableRights(), nullptr, {});
  // Loading is the whole test, and the parsed object is thrown away. It needs no parent and no
  // grantee because nobody's rights are judged here. Decide loads with Keep instead, so a stored
  // list stays readable after a class has lost a right.
  parsed.Load(TUnknownRights::Refuse);
}

void TSecurityManagementService::WriteRights(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             const std::string& objectID, const std::string& granteeID,
                                             const std::string& acl, bool grant) {
  // Between a delete and its insert the object has no row in that table. The statements share one
  // Bracket so that a failure in the middle does not leave the object without its list, which
  // Decide would answer from the class's list or with no.
  Bracket(transaction, [&] {
    // Writing goes to the working storages, whereas Decide and CheckAccessRight ask the primary
    // storage alone.
    const std::vector<TRef<IStorage>> storages = StoragesOf(dataClass->GetWorkingStorages());
    // The row of the pair goes first even for a grant, so granting twice leaves one row and not
    // two. For a revocation this delete is the whole change to the table. Rows of other grantees
    // on the same object stay, because both conditions must match.
    transaction->Query(storages, kRightsTable, "", true)
        ->Where("GRANTEE", coEqual, Variant(granteeID), {})
        ->And("ID", coEqual, Variant(objectID), {})
        ->Delete();
    if (grant)
      transaction->Query(storages, kRightsTable, "", true)
          ->Insert(std::vector<TParameterRec>{Parameter("GRANTEE", Variant(granteeID)),
                                              Parameter("ID", Variant(objectID))});
    // This delete names the object alone, since one list serves all its grantees: acl must already
    // carry the entries of the others, or they lose them. Delete and insert work the same whether
    // or not a list existed, and leave one row for AclOf to find.
    transaction->Query(storages, kAclTable, "", true)->Where("ID", coEqual, Variant(objectID), {})->Delete();
    transaction->Query(storages, kAclTable, "", true)
        ->Insert(std::vector<TParameterRec>{Parameter("ID", Variant(objectID)), Parameter("ACL", Variant(acl))});
  });
}

void TSecurityManagementService::RightsOnObjectGrant(const TRef<ITransaction>& transaction,
                                                     const TRef<IDataClass>& dataClass, const std::string& objectID,
                                                     const std::string& granteeID, const std::string& acl) {
  CheckAcl("RightsOnObjectGrant " + dataClass->GetName(), dataClass, objectID, acl);
  WriteRights(transaction, dataClass, objectID, granteeID, acl, true);
}

// Nothing here takes the grantee out of the list. The caller passes the text as it is to stand
// after the revocation, and only the grantee's rights row is removed by this call.
void TSecurityManagementService::RightsOnObjectRevoke(const TRef<ITransaction>& transaction,
                                                      const TRef<IDataClass>& dataClass, const std::string& objectID,
                                                      const std::string& granteeID, const std::string& acl) {
  CheckAcl("RightsOnObjectRevoke " + dataClass->GetName(), dataClass, objectID, acl);
  WriteRights(transaction, dataClass, objectID, granteeID, acl, false);
}

// The security objects live only as long as this call, so decide must copy out what it needs and
// keep no reference to its argument. On false, decide has not been called, and the caller's preset
// answer stands.
template <class F>
bool TSecurityManagementService::Decide(const TRef<ITransaction>& transaction, const TRef<ISessionGrantee>& grantee,
                                        const std::vector<std::string>& memberOfNames,
                                        const TRef<IDataClass>& dataClass, const std::string& objectID, F&& decide) {
  const std::string classID = dataClass->GetID();
  const bool classOnly = IsGuidInvalid(objectID);
  // One query serves both lists: for object A of class C the identifiers are {C, A}, for the class
  // itself just {C}.
  std::vector<std::string> ids{classID};
  if (!classOnly) ids.push_back(objectID);
  const std::vector<TRef<IStorage>> primary = Primary(dataClass);
  if (primary.empty()) return false;
  TRef<IData> rows = IDataArrayHelper::First(
      transaction->Query(primary, kAclTable, "", true)
          ->Where("ID", coIn, TVarUtils::GuidArrayToVariantArray(ids), {})
          ->Select(std::vector<std::string>{"ID", "ACL"}));
  if (!rows || rows->GetRecordsCount() == 0) return false;

  const std::string classText = AclOf(rows, classID);
  const std::string objectText = classOnly ? std::string() : AclOf(rows, objectID);
  // TSecurity does not count its grantee, so this reference has to outlive the security objects.
  // Declared before them, it is destroyed after them.
  const TRef<IGrantee> judged(grantee);
  TRightInfos* rights = dataClass->AvailableRights();
  // A stored list is read as it stands: a right the class no longer offers means nothing.
  std::unique_ptr<TSecurity> classSecurity, objectSecurity;
  // An empty text counts as no list, whether the row is missing or holds nothing.
  if (!classText.empty()) {
    classSecurity = std::make_unique<TSecurity>(classText, nullptr, rights, judged, memberOfNames);
    classSecurity->Load(TUnknownRights::Keep);
  }
  // The parent is a plain pointer, nullptr when the class has no list. objectSecurity is declared
  // after classSecurity and therefore destroyed first, so the pointer never dangles.
  if (!objectText.empty()) {
    objectSecurity = std::make_unique<TSecurity>(objectText, classSecurity.get(), rights, judged, memberOfNames);
    objectSecurity->Load(TUnknownRights::Keep);
  }
  // With both lists the object's decides and inherits from the class's; with one list, that one
  // decides; with neither there is nothing to judge and the answer is false.
  TSecurity* deciding = objectSecurity ? objectSecurity.get() : classSecurity.get();
  if (!deciding) return false;
  decide(*deciding);
  return true;
}

std::string TSecurityManagementService::RightsOnObjectRead(const TRef<ITransaction>& transaction,
                                                           const TRef<ISessionGrantee>& grantee,
                                                           const std::vector<std::string>& memberOfNames,
                                                           const TRef<IDataClass>& dataClass,
                                                           const std::string& objectID) {
  // Decide's result can be ignored: without a list the callback does not run and the text stays
  // empty.
  std::string rights;
  Decide(transaction, grantee, memberOfNames, dataClass, objectID,
         [&](TSecurity& security) { rights = security.EffectiveRights().ToString(); });
  return rights;
}

bool TSecurityManagementService::CheckRight(const TRef<ITransaction>& transaction, const TRef<ISessionGrantee>& grantee,
                                            const std::vector<std::string>& memberOfNames,
                                            const TRef<IDataClass>& dataClass, const std::string& objectID,
                                            const std::string& right) {
  // False is preset for the same reason: where no list exists, the right is not granted.
  bool granted = false;
  Decide(transaction, grantee, memberOfNames, dataClass, objectID,
         [&](TSecurity& security) { granted = security.CheckRight(right); });
  return granted;
}

// This check parses no list and inherits nothing: a rights row on the class does not count for one
// of its objects. It takes the identifiers of the groups, not their names, because the GRANTEE
// column is compared with identifiers.
bool TSecurityManagementService::CheckAccessRight(const TRef<ITransaction>& transaction,
                                                  const TRef<ISessionGrantee>& grantee,
                                                  const std::vector<std::string>& memberOfIDs,
                                                  const TRef<IDataClass>& dataClass, const std::string& objectID) {
  // The grantee's own identifier joins those of its groups, so one row for any of them is enough.
  // The grantee may be nil; if there are no groups either, the answer is false without a query.
  std::vector<std::string> grantees = memberOfIDs;
  if (grantee) grantees.push_back(grantee->GetID());
  const std::vector<TRef<IStorage>> primary = Primary(dataClass);
  if (primary.empty() || grantees.empty()) return false;
  const std::string object = IsGuidInvalid(objectID) ? dataClass->GetID() : objectID;
  TRef<IData> rows = IDataArrayHelper::First(
      transaction->Query(primary, kRightsTable, "", true)
          ->Where("ID", coEqual, Variant(object), {})
          ->And("GRANTEE", coIn, TVarUtils::GuidArrayToVariantArray(grantees), {})
          ->Select(std::vector<std::string>{"GRANTEE", "ID"}));
  return rows && rows->GetRecordsCount() > 0;
}

}  // namespace kestrova
