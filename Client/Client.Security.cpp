// Client.Security.cpp - the record security of the client: grants, revocations and the ACL text.
#include "Client.Security.h"

#include "Client.Data.h"
#include "Client.Session.h"
#include "Common.Rtl.Format.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

// Edits one record's access-control list and passes each change on to the session. A grant or
// revocation first checks the grantee, its name and the caller's manage right, then changes the
// entry in fAcl, has Save write the list into the record as text, sends that text for a record
// that is not new, and finally calls Load. The entries in fAcl and the record's text are thus two
// copies of one list, and Acl reads the text, so the order of these steps matters.
void CheckAclGranteeName(std::string_view name) {
  // The emptiness test guards front(), so an empty name passes. A hyphen is refused only in first
  // place: "a-b" passes, "-ab" does not.
  if (name.find_first_of(";:,") == std::string_view::npos && (name.empty() || name.front() != '-')) return;
  throw EClientError("TSecurity", "CheckAclGranteeName", -1, esError,
                     Format("The grantee name '%s' cannot stand in an access-control list: it holds ';', ':' or "
                            "',' or starts with '-'",
                            {Variant(std::string(name))}));
}

namespace client {

TSecurity::TSecurity(TSession* session, IDataClass* dataClass, kestrova::TSecurity* parent,
                     TRightInfos* availableRights, int32_t idIndex, TRecord* object, const TRef<IGrantee>& grantee)
    : kestrova::TSecurity(parent, availableRights, grantee),
      fSession(session),
      fObject(object),
      fIdx_ID(idIndex),
      fDataClass(dataClass) {}

TSecurity::~TSecurity() = default;

bool TSecurity::IsMemberOf(const TRef<IGrantee>& grantee, const std::string& groupName) {
  return grantee && grantee->IsMemberOf(groupName);
}

std::string TSecurity::Acl() { return fObject ? fObject->GetAcl() : std::string(); }

TRights TSecurity::EffectiveRights(const TRef<IGrantee>& grantee) {
  // Answered before the base class is asked, so no entry in the list can narrow the rights on a
  // record that is still new.
  if (fObject && fObject->IsNew()) return MaximumRights();
  return kestrova::TSecurity::EffectiveRights(grantee);
}

void TSecurity::CheckManage(const char* operation) {
  if (CheckRight(TRights::Manage.ToString())) return;
  // The label only serves the message; with no rights list, or none listing this right, a fixed
  // text stands in and the refusal is raised all the same.
  const TRightInfo* info = fAvailableRights ? fAvailableRights->GetByRight(TRights::Manage.ToString()) : nullptr;
  const std::string label = info ? info->Label() : std::string("Manage rights");
  const std::string on = fDataClass ? fDataClass->GetJSName() : std::string("the record");
  throw EAccessDenied("TSecurity", operation, -1, esError,
                      Format("You do not have '%s' (%s) right granted on %s",
                             {Variant(label), Variant(TRights::Manage.ToString()), Variant(on)}));
}

std::string TSecurity::ObjectID() const {
  // Index 0 is a valid field position; a negative index or no record gives an empty identifier.
  return fObject && fIdx_ID >= 0 ? V2Str(fObject->GetValueByIndex(fIdx_ID)) : std::string();
}

void TSecurity::RememberGrantee(const TRef<IGrantee>& grantee) {
  if (fSession) fSession->RememberGrantee(grantee);
}

void TSecurity::GrantRights(const TRef<IGrantee>& grantee, const TRights& allow, const TRights& deny) {
  if (!grantee) throw Exception("Cannot grantRights() to undefined grantee!");
  const std::string name = grantee->GetName();
  CheckAclGranteeName(name);
  CheckManage("GrantRights");
  RememberGrantee(grantee);
  TAce* entry = TAclUtils::AceFind(fAcl, name);
  if (!entry) entry = &TAclUtils::AceAdd(fAcl, name);
  // Both sets are assigned, not merged with the entry's earlier ones: a caller who wants to keep a
  // right granted before must pass it again.
  entry->Allow = CondenseRights(allow);
  entry->Deny = CondenseRights(deny);
  // Must come before the send below, because Acl() returns the record's text and would otherwise
  // still give the list without this grant.
  Save();
  // A new record's list travels with its add.
  if (fObject && !fObject->IsNew() && fSession)
    fSession->RightsOnObjectGrant(TRef<IDataClass>(fDataClass), ObjectID(), grantee->GetID(), Acl());
  Load();
}

void TSecurity::RevokeRights(const TRef<IGrantee>& grantee) {
  if (!grantee) throw Exception("Cannot revokeRights() to undefined grantee!");
  const std::string name = grantee->GetName();
  CheckAclGranteeName(name);
  CheckManage("RevokeRights");
  // A grantee without an entry is no error: the list stays as it is, and the save, send and reload
  // still follow.
  if (TAce* entry = TAclUtils::AceFind(fAcl, name)) {
    entry->Grantee.clear();
    entry->Allow = TRights::None;
    entry->Deny = TRights::None;
  }
  Save();
  // The node holds no list of a record it does not hold yet; the list travels with the add.
  if (fObject && !fObject->IsNew() && fSession)
    fSession->RightsOnObjectRevoke(TRef<IDataClass>(fDataClass), ObjectID(), grantee->GetID(), Acl());
  // Read back, so that the revoked rights are not kept as effective.
  Load();
}

void TSecurity::Save() {
  CheckManage("Save");
  // Without a record nothing is written, and the entries exist in fAcl alone.
  if (fObject) fObject->SetAcl(TAclUtils::Text(fAcl));
}

}  // namespace client

}  // namespace kestrova
