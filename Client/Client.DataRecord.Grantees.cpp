// Client.DataRecord.Grantees.cpp - the grantee records and their lists (module Client.DataRecord).
#include "Client.DataRecord.Grantees.h"

#include <string>

#include "Client.DataClass.h"
#include "Client.DataClasses.h"
#include "Client.Search.h"
#include "Client.Security.h"
#include "Client.Session.h"
#include "Common.Exception.h"
#include "Common.Interfaces.Data.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Security.h"
#include "Common.Types.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

//! The kinds of records a list of grantees is made of.
template <class T>
TRef<TRecord> NewGrantee(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records) {
  // The shared helper fixes the argument order session, class, owner for record types with the
  // plain three-argument constructor. The owner may be null for a record that stands in no list.
  return MakeRef<T>(session, dataClass, records);
}

}  // namespace

TRef<IDataClass> GranteeDataClass(TSessionBase* session) {
  // The cast gives null both for a null session and for a session of another type, so either one
  // ends in the exception below rather than in a record without a class.
  TSession* client = dynamic_cast<TSession*>(session);
  if (!client) throw EClientError("TGrantee", "Create", -1, esError, "Grantee records need a client session");
  return client->GetGranteeDataClass();
}

// ---------------------------------------------------------------------------------------------
// Grantees

TGrantee::TGrantee(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records)
    : TDataRecord(session, dataClass, records) {
  // Column positions are looked up once per record and kept, so the accessors need no search by
  // name. A column the class lacks gives a negative index, which Column and SetColumn test for.
  // Without OCCUPATION, for example, reading the occupation starts from an empty Variant, while
  // setting it throws.
  fidx_Name = IndexOfField("NAME");
  fidx_Label = IndexOfField("LABEL");
  fidx_DistinguishedName = IndexOfField("DSDN");
  fidx_Enabled = IndexOfField("ENABLED");
  fidx_Description = IndexOfField("DESCRIPTION");
  fidx_GranteeType = IndexOfField("TYP");
  fidx_Occupation = IndexOfField("OCCUPATION");
  fidx_LockingPeriod = IndexOfField("LOCKPER");
  fidx_Title = IndexOfField("TITLE");
  fidx_Language = IndexOfField("LANG");
  fidx_Email = IndexOfField("EMAIL");
}

// GranteeDataClass runs before any part of the record is built, so a session of the wrong type
// throws here and leaves no half-made grantee.
TGrantee::TGrantee(TSessionBase* session) : TGrantee(session, GranteeDataClass(session), nullptr) {}

TGrantee::~TGrantee() {
  // Both lists are reference counted and may be held elsewhere after the grantee is gone, yet they
  // and their records point back to it with a plain pointer. Clearing those pointers here keeps a
  // surviving list from reaching a destroyed object.
  if (fGranteeMemberOf) fGranteeMemberOf->ForgetGrantee();
  if (fGranteeMembers) fGranteeMembers->ForgetGrantee();
}

// The new record shares this one's session, class and owning list. Derived record types override
// this so that a copy made through the base interface has their own type.
TRef<TRecord> TGrantee::CreateRecord() { return NewGrantee<TGrantee>(GetSession(), GetDataClass(), Records()); }

std::string TGrantee::ObjectType() { return "GRANTEE"; }

std::string TGrantee::KeyField() { return "ID"; }

// The operation name goes into the exception, so callers pass the name of the method the user
// would recognise. The reference is never null, which lets the hooks call the server without a
// further test.
TSession& TGrantee::RequireSession(const char* operation) const {
  TSession* session = ClientSession();
  if (!session) throw EClientError(ClassName(), operation, -1, esError, "The grantee has no client session");
  return *session;
}

// Both save hooks rely on this to tell a real edit from a save without changes. A record without
// fields counts as unchanged.
bool TGrantee::HasChangedValues() const {
  // A save marks an unchanged record modified before its hook runs: the changed flags tell.
  const int32_t count = GetFields() ? GetFields()->Count() : 0;
  for (int32_t i = 0; i < count; ++i)
    if (GetValueIsChangedByIndex(i)) return true;
  return false;
}

// A missing column reads as an empty Variant, so the getters fall back to their defaults, such as
// false for the enabled mark and 0 for the type.
Variant TGrantee::Column(int32_t index) const { return index < 0 ? Variant() : GetValueByIndex(index); }

void TGrantee::SetColumn(int32_t index, const char* name, const Variant& value) {
  // Unlike a read, a write to a missing column must not pass silently, as the value would be lost.
  // The name is passed only for this message; the index decides where the value goes.
  if (index < 0)
    throw EClientError(ClassName(), "SetValue", -1, esError,
                       std::string("The grantee data class has no column ") + name);
  SetValueByIndex(index, value);
}

std::string TGrantee::GetName() { return V2Str(Column(fidx_Name)); }

void TGrantee::SetName(const std::string& name) {
  // The equal name is let through before the status test, so code that sets all properties again
  // on a stored grantee does not fail over an unchanged name.
  if (name == GetName()) return;
  // Only a record not yet on the server may be renamed. Writing the column by index does not come
  // through this check, which is how Add(source) copies a name.
  if (GetStatus() != usNew && GetStatus() != usNewDeleted)
    throw EAccessDenied(ClassName(), "SetName", -1, esError,
                        "You cannot change the name of a grantee that alreay exists in the system.");
  SetColumn(fidx_Name, "NAME", Variant(name));
}

std::string TGrantee::GetLabel() { return V2Str(Column(fidx_Label)); }
void TGrantee::SetLabel(const std::string& label) { SetColumn(fidx_Label, "LABEL", Variant(label)); }
std::string TGrantee::GetDistinguishedName() { return V2Str(Column(fidx_DistinguishedName)); }
void TGrantee::SetDistinguishedName(const std::string& name) {
  SetColumn(fidx_DistinguishedName, "DSDN", Variant(name));
}
bool TGrantee::GetEnabled() { return V2Bool(Column(fidx_Enabled), false); }
void TGrantee::SetEnabled(bool enabled) {
  // The column holds the flag as the text T or F, not as a Boolean value. GetEnabled turns it
  // back, with false for a value that is missing.
  SetColumn(fidx_Enabled, "ENABLED", Variant(std::string(enabled ? "T" : "F")));
}
std::string TGrantee::GetDescription() { return V2Str(Column(fidx_Description)); }
void TGrantee::SetDescription(const std::string& description) {
  SetColumn(fidx_Description, "DESCRIPTION", Variant(description));
}
// Only the low byte counts as the type: a stored 257 (0x101) reads as 1. The setter writes its
// argument unmasked.
uint16_t TGrantee::GetGranteeType() { return static_cast<uint16_t>(V2Int(Column(fidx_GranteeType), 0) & 0xFF); }
void TGrantee::SetGranteeType(uint16_t granteeType) {
  SetColumn(fidx_GranteeType, "TYP", Variant(static_cast<int32_t>(granteeType)));
}
std::string TGrantee::GetEmail() { return V2Str(Column(fidx_Email)); }
void TGrantee::SetEmail(const std::string& email) { SetColumn(fidx_Email, "EMAIL", Variant(email)); }
std::string TGrantee::GetOccupation() { return V2Str(Column(fidx_Occupation)); }
void TGrantee::SetOccupation(const std::string& occupation) {
  SetColumn(fidx_Occupation, "OCCUPATION", Variant(occupation));
}
std::string TGrantee::GetTitle() { return V2Str(Column(fidx_Title)); }
void TGrantee::SetTitle(const std::string& title) { SetColumn(fidx_Title, "TITLE", Variant(title)); }
int32_t TGrantee::GetLockingPeriod() { return V2Int(Column(fidx_LockingPeriod), 0); }
void TGrantee::SetLockingPeriod(int32_t period) { SetColumn(fidx_LockingPeriod, "LOCKPER", Variant(period)); }

// ---- identities

bool TGrantee::IsRoot() { return IsUser() && SameText(GetName(), "root"); }

// This comparison is case-sensitive and does not ask whether the grantee is a user, whereas IsRoot
// does ask and ignores case.
bool TGrantee::IsAnonymous() { return GetName() == "anonymous"; }

bool TGrantee::MemberOfHoldsID(const char* id) {
  // The first call may read the memberships from the server, since the list is opened when it is
  // created. Identifiers are compared as GUIDs, not as plain text.
  TGranteeMembers* groups = GetGranteeMemberOf();
  for (int32_t i = 0; i < groups->Count(); ++i)
    if (TGrantee* group = groups->GetGrantee(i); group && IsGuidEqual(group->GetID(), id)) return true;
  return false;
}

bool TGrantee::IsAdministrator() {
  // A group is never an administrator, even when it is itself a member of the administrators
  // group. Returning here also spares it the membership lookup.
  if (!IsUser()) return false;
  // The separate initialized mark is needed because false is a valid answer: without it, each call
  // for an ordinary user would walk the groups again. It is set after the lookup, so a lookup that
  // throws is repeated next time. A membership added later does not alter the kept answer.
  if (!fIsAdministratorGroupInitialized) {
    fIsAdministratorGroup = MemberOfHoldsID(kAdministratorsGroupID);
    fIsAdministratorGroupInitialized = true;
  }
  // The root test stays outside the kept result, so it follows the record's current name and does
  // not depend on any membership.
  return IsRoot() || fIsAdministratorGroup;
}

bool TGrantee::IsDeveloper() {
  if (!IsUser()) return false;
  // This follows the same scheme as IsAdministrator but keeps its own pair of flags, because the
  // two groups are independent and either question may be asked first.
  if (!fIsDeveloperGroupInitialized) {
    fIsDeveloperGroup = MemberOfHoldsID(kDevelopersGroupID);
    fIsDeveloperGroupInitialized = true;
  }
  return IsRoot() || fIsDeveloperGroup;
}

bool TGrantee::IsMemberOf(const std::string& groupName) {
  // The group is found by its exact name, case included, among the groups listed for this grantee.
  // Membership through a group of a group counts only if the list itself holds that outer group.
  return GetGranteeMemberOf()->GetByName(groupName) != nullptr;
}

// ---- memberships and companions

TRef<TGranteeMembers> TGrantee::NewMembers(TGranteeContext context) {
  // Creation is a method of its own so that both lists are built alike; the context alone decides
  // whether the list means the grantee's groups or its members.
  return MakeRef<TGranteeMembers>(GetSession(), this, context);
}

// The open argument matters only on the call that creates the list. Load and Assign pass false
// because they fill the list themselves, and a server read would be thrown away. The returned
// pointer is borrowed: the grantee holds the reference.
TGranteeMembers* TGrantee::MemberOfList(bool open) {
  if (!fGranteeMemberOf) {
    fGranteeMemberOf = NewMembers(mctxMemberOf);
    if (open) fGranteeMemberOf->Open();
  }
  return fGranteeMemberOf.get();
}

TGranteeMembers* TGrantee::GetGranteeMemberOf() { return MemberOfList(true); }

// This is the counterpart for the members of a group, with the same meaning of the open argument.
TGranteeMembers* TGrantee::MembersList(bool open) {
  if (!fGranteeMembers) {
    fGranteeMembers = NewMembers(mctxMembers);
    if (open) fGranteeMembers->Open();
  }
  return fGranteeMembers.get();
}

TGranteeMembers* TGrantee::GetGranteeMembers() { return MembersList(true); }

TRef<TDataClasses> TGrantee::GetDataClasses() {
  if (!fDataClasses) {
    // The list is stored only after Open has returned. If opening throws, the member stays null
    // and the next call starts afresh instead of handing out an unopened list.
    TRef<TDataClasses> list = MakeRef<TDataClasses>(GetSession(), false, true);
    list->Open();
    fDataClasses = list;
  }
  return fDataClasses;
}

TRef<TSearches> TGrantee::GetSearches() {
  if (!fSearches) {
    // As with the data classes, the list is kept only once it has opened, and later calls return
    // the same one.
    TRef<TSearches> list = MakeRef<TSearches>(GetSession());
    list->Open();
    fSearches = list;
  }
  return fSearches;
}

TRef<TSearch> TGrantee::CreateSearch() {
  auto* session = dynamic_cast<TSession*>(GetSession());
  // A session that is no client session yields a null class, so both that case and an unknown
  // class name meet in the one assertion below.
  TRef<IDataClass> dataClass = session ? session->GetDataClasses()->GetByName("SYS$SEARCH") : TRef<IDataClass>();
  KS_ASSERT(dataClass, "Cannot create TDataRecord with no Data Class specitied!");
  // The search has no owning list and is not entered into the one GetSearches keeps; the caller
  // holds the only reference made here.
  TRef<TSearch> search = MakeRef<TSearch>(GetSession(), dataClass, nullptr);
  search->InitDefaultValues();
  return search;
}

// ---- whole-record operations

void TGrantee::Assign(TRecord* source) {
  TGrantee* other = dynamic_cast<TGrantee*>(source);
  // A null source fails this cast too and is named "nil" in the message, so the cast result can be
  // used without a test from here on.
  if (!other) throw Exception((source ? source->ClassName() : std::string("nil")) + " cannot be assigned to TGrantee");
  // The reference keeps the source alive through the whole copy, even if replacing this record's
  // contents drops the last other reference to it.
  TRef<TGrantee> keep(other);
  TDataRecord::Assign(source);
  // The copies take the source lists' records and open mark: reading them first would be wasted.
  if (other->fGranteeMembers) MembersList(false)->Assign(other->fGranteeMembers.get());
  if (other->fGranteeMemberOf) MemberOfList(false)->Assign(other->fGranteeMemberOf.get());
  // The answers travel together with their initialized marks. A source that has already looked up
  // its groups spares the copy that work; one that has not leaves the copy to find out for itself.
  fIsAdministratorGroup = other->fIsAdministratorGroup;
  fIsAdministratorGroupInitialized = other->fIsAdministratorGroupInitialized;
  fIsDeveloperGroup = other->fIsDeveloperGroup;
  fIsDeveloperGroupInitialized = other->fIsDeveloperGroupInitialized;
}

// ---- saving and deleting

void TGrantee::BeforeSave(bool& proceed) {
  // The base hook goes first and may veto the save; after a veto nothing is sent to the server.
  TDataRecord::BeforeSave(proceed);
  if (!proceed) return;
  const bool isNew = IsNew();
  // An unchanged stored record leaves here with proceed still true: the server call is skipped,
  // but the save itself is not refused.
  if (!isNew && !HasChangedValues()) return;
  // The right asked for depends on the case, Create for a new grantee and Change for a stored one,
  // and it is checked before the session is used.
  CheckRight(isNew ? TRights::Create.ToString() : TRights::Change.ToString(), true);
  TSession& session = RequireSession("BeforeSave");
  // Both calls send the full set of values, not just the changed ones, in the same argument order.
  // The language is not among them; TUser::ChangeLanguage sends it by a call of its own.
  if (isNew)
    session.GranteeAdd(GetID(), GetName(), GetLabel(), GetDistinguishedName(), GetEnabled(), GetGranteeType(),
                       GetDescription(), GetOccupation(), GetTitle(), GetEmail(), GetLockingPeriod());
  else
    session.GranteeEdit(GetID(), GetName(), GetLabel(), GetDistinguishedName(), GetEnabled(), GetGranteeType(),
                        GetDescription(), GetOccupation(), GetTitle(), GetEmail(), GetLockingPeriod());
}

void TGrantee::BeforeDelete(bool& proceed, bool& keepAsDeleted) {
  TDataRecord::BeforeDelete(proceed, keepAsDeleted);
  // A grantee that was never saved is unknown to the server, so deleting it needs neither the
  // right nor a server call.
  if (!proceed || GetStatus() == usNew || GetStatus() == usNewDeleted) return;
  CheckRight(TRights::Delete.ToString(), true);
  RequireSession("BeforeDelete").GranteeDelete(GetID());
}

// ---------------------------------------------------------------------------------------------
// Users and groups

TUser::~TUser() = default;

TRef<TRecord> TUser::CreateRecord() { return NewGrantee<TUser>(GetSession(), GetDataClass(), Records()); }

std::string TUser::GetLanguage() { return V2Str(Column(IndexOfField("LANG"))); }

void TUser::ChangeLanguage(const std::string& language) {
  // The change goes to the server at once under the user's identifier and does not wait for Save.
  RequireSession("ChangeLanguage").GranteeChangeLanguage(GetID(), language);
}

void TUser::ChangePassword(const std::string& password, const std::string& oldPassword) {
  CheckRight("p", true);
  // The old password goes along for the server to judge; nothing is compared here. ResetPassword
  // differs in sending the new password alone.
  RequireSession("ChangePassword").GranteeChangePassword(GetID(), password, oldPassword);
}

void TUser::ResetPassword(const std::string& password) {
  CheckRight("p", true);
  RequireSession("ResetPassword").GranteeResetPassword(GetID(), password);
}

void TUser::Load(const TRef<IData>& data, int32_t row, const TRef<IData>& memberOf) {
  // The record's own values must be loaded first, because the access-control text passed on below
  // is read from them.
  TDataRecord::Load(data, row);
  // The user's access-control text is that of the grantee class record: its security reads it
  // again from there.
  if (auto* granteeClass = dynamic_cast<TDataClass*>(GetDataClass().get())) {
    // The text must be set before the reset, so that security rebuilt after it starts from this
    // user's text and not from the former one.
    granteeClass->SetAcl(GetAcl());
    granteeClass->ResetSecurity();
  }
  // The list is made without opening it, so memberships delivered with the user are loaded
  // directly and save a separate read from the server.
  TGranteeMembers* groups = MemberOfList(false);
  if (memberOf) groups->Load(memberOf);
}

TGroup::~TGroup() = default;

TRef<TRecord> TGroup::CreateRecord() { return NewGrantee<TGroup>(GetSession(), GetDataClass(), Records()); }

// ---------------------------------------------------------------------------------------------
// Membership relations

TGranteeMember::TGranteeMember(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records,
                               TGrantee* grantee, TGranteeContext context)
    : TGrantee(session, dataClass, records), fGrantee(grantee), fGranteeContext(context) {}

TGranteeMember::~TGranteeMember() = default;

TRef<TRecord> TGranteeMember::CreateRecord() {
  // The copy keeps the grantee and the context, since both are needed to save or delete the
  // relation. That is why the three-argument helper does not serve here.
  return MakeRef<TGranteeMember>(GetSession(), GetDataClass(), Records(), fGrantee, fGranteeContext);
}

TGrantee* TGranteeMember::RequireGrantee(const char* operation) const {
  // The pointer is null once the grantee has been destroyed and has cleared it through
  // ForgetGrantee, or when the list never had one. The identifier of the other side is then
  // unknown, so the operation cannot go on.
  if (!fGrantee)
    throw EClientError(ClassName(), operation, -1, esError, "The membership belongs to a grantee that is gone");
  return fGrantee;
}

void TGranteeMember::BeforeSave(bool& proceed) {
  // The call goes to TDataRecord and passes over TGrantee on purpose of effect: saving a
  // membership must add a relation, while TGrantee's hook would add or edit the grantee itself.
  TDataRecord::BeforeSave(proceed);
  if (!proceed || (fGranteeContext != mctxMembers && fGranteeContext != mctxMemberOf)) return;
  // A relation is just a pair of identifiers and has no edit call, so a changed stored one is
  // refused and an unchanged one passes without a server call.
  if (!IsNew()) {
    if (HasChangedValues()) throw EAssertionFailed("Cannot edit existing grantee relation. Just delete and add new.");
    return;
  }
  TGrantee* grantee = RequireGrantee("BeforeSave");
  CheckRight(TRights::Create.ToString(), true);
  // The server takes the member first and the group second. In the members context this record is
  // the member and the owning grantee the group; in the member-of context the roles are reversed.
  // For user U and group G both contexts thus send (U, G).
  if (fGranteeContext == mctxMembers) RequireSession("BeforeSave").GranteeRelationAdd(GetID(), grantee->GetID());
  else RequireSession("BeforeSave").GranteeRelationAdd(grantee->GetID(), GetID());
}

void TGranteeMember::BeforeDelete(bool& proceed, bool& keepAsDeleted) {
  // As in BeforeSave, TGrantee's hook is passed over: it would delete the grantee from the server,
  // not just its membership.
  TDataRecord::BeforeDelete(proceed, keepAsDeleted);
  if (!proceed || (fGranteeContext != mctxMembers && fGranteeContext != mctxMemberOf)) return;
  TGrantee* grantee = RequireGrantee("BeforeDelete");
  // The everyone group is guarded from both sides: here as the group whose members are listed, and
  // below as a group in a grantee's own list. Both tests precede the status test, so even an
  // unsaved relation is refused.
  if (fGranteeContext == mctxMembers && IsGuidEqual(grantee->GetID(), kEveryoneGroupID))
    throw EClientError(ClassName(), "BeforeDelete", -1, esWarning, "You cannot delete members from 'Everyone' group.");
  if (fGranteeContext == mctxMemberOf && IsGuidEqual(GetID(), kEveryoneGroupID))
    throw EClientError(ClassName(), "BeforeDelete", -1, esWarning, "You cannot delete 'Everyone' group ");
  // A relation added in this session and never saved does not exist on the server.
  if (GetStatus() == usNew || GetStatus() == usNewDeleted) return;
  CheckRight(TRights::Delete.ToString(), true);
  // The identifiers go in the same order as when the relation was added, member first and group
  // second.
  if (fGranteeContext == mctxMembers) RequireSession("BeforeDelete").GranteeRelationDelete(GetID(), grantee->GetID());
  else RequireSession("BeforeDelete").GranteeRelationDelete(grantee->GetID(), GetID());
}

// ---------------------------------------------------------------------------------------------
// Lists

TGrantees::TGrantees(TSessionBase* session) : TGrantees(session, GranteeDataClass(session)) {}

TGrantees::TGrantees(TSessionBase* session, const TRef<IDataClass>& dataClass)
    : TDataRecords(session, dataClass, TRights()) {}

TGrantees::~TGrantees() = default;

TRef<TRecords> TGrantees::CreateRecords() { return MakeRef<TGrantees>(GetSession(), GetDataClass()); }

TRef<TRecord> TGrantees::CreateRecord() { return NewGrantee<TGrantee>(GetSession(), GetDataClass(), this); }

std::string TGrantees::ObjectType() { return "GRANTEE"; }

std::string TGrantees::KeyField() { return "ID"; }

// This is the step that derived lists replace: Open stays the same for all of them, while users,
// groups and memberships each read their own selection.
TRef<IData> TGrantees::ReadGrantees(TSession& session) { return session.GranteesRead(); }

void TGrantees::Open() {
  // A second call does nothing, so callers may open a list without asking first, and records
  // already loaded are not read again.
  if (IsOpened()) return;
  // The reference keeps the list alive while the server is read and the records are loaded.
  TRef<TGrantees> self(this);
  TSession* session = dynamic_cast<TSession*>(GetSession());
  if (!session) throw EClientError(ClassName(), "Open", -1, esError, "The list has no client session");
  // Load marks the list open; grantee lists raise no open event.
  Load(ReadGrantees(*session));
}

void TGrantees::AfterAdd(TRecord* record) {
  TDataRecords::AfterAdd(record);
  TGrantee* grantee = dynamic_cast<TGrantee*>(record);
  // A record of another type keeps what the base hook gave it; the defaults below are for grantees
  // alone.
  if (!grantee) return;
  // The server adds a grantee under the identifier the client gives it.
  if (grantee->GetID().empty()) grantee->SetValueByName(KeyField(), Variant(NewGuid()));
  // These defaults go through the setters, so a class without one of the columns makes adding
  // fail. SetName accepts the placeholder only while the record counts as new.
  grantee->SetEnabled(false);
  grantee->SetName("grantee");
  grantee->SetLabel("new grantee");
  grantee->SetDescription("");
  grantee->SetOccupation("");
  grantee->SetTitle("");
  grantee->SetLockingPeriod(0);
}

TRef<TRecord> TGrantees::Add() {
  TRef<TRecord> record = TDataRecords::Add();
  // The hook leaves a grantee disabled; an explicit Add enables it afterwards, so this line must
  // follow the base call.
  if (TGrantee* grantee = dynamic_cast<TGrantee*>(record.get())) grantee->SetEnabled(true);
  return record;
}

TRef<TGrantee> TGrantees::Add(const std::string& name, const std::string& label) {
  TRef<TRecord> record = Add();
  TRef<TGrantee> grantee(dynamic_cast<TGrantee*>(record.get()));
  if (!grantee) throw Exception(ClassName() + ".CreateRecord gave no grantee");
  // Name and label replace the placeholders from AfterAdd. The grantee is not saved here, so the
  // caller may set more values before saving it.
  grantee->SetName(name);
  grantee->SetLabel(label);
  return grantee;
}

TRef<TGrantee> TGrantees::Add(TGrantee* source) {
  if (!source) throw Exception(ClassName() + ".Add called without a grantee");
  TRef<TGrantee> keep(source);
  TRef<TRecord> record = Add();
  TRef<TGrantee> grantee(dynamic_cast<TGrantee*>(record.get()));
  if (!grantee) throw Exception(ClassName() + ".CreateRecord gave no grantee");
  TClassFields* fields = GetFields();
  for (int32_t i = 0; fields && i < fields->Count(); ++i) {
    // Fields are matched by name, since the source may belong to another class with another column
    // order. If NAME is column 2 here and column 5 there, value 5 goes to position 2. Fields the
    // source lacks keep the defaults from Add.
    const int32_t from = source->IndexOfField(fields->Get(i)->GetName());
    if (from >= 0) grantee->SetValueByIndex(i, source->GetValueByIndex(from));
  }
  // Unlike the other Add methods, this one saves at once. In a membership list this runs
  // TGranteeMember::BeforeSave, which sends the relation with the identifier copied from the
  // source.
  grantee->Save();
  grantee->AfterDataChange(-1, "");
  return grantee;
}

// The inherited way of putting an existing record into the list is closed off. Add makes a record
// of the list's own type, which a membership list needs for its save and delete hooks.
void TGrantees::Append(TGrantee*) {
  const std::string name = ClassName();
  throw Exception("Instead of " + name + ".Append(grantee) use " + name + ".Add(grantee).");
}

void TGrantees::Assign(TRecords* other) {
  // Any kind of grantee list is accepted as a source, including users and groups; null fails the
  // cast and is reported as "nil".
  if (!dynamic_cast<TGrantees*>(other))
    throw Exception((other ? other->ClassName() : std::string("nil")) + " cannot be assigned to TGrantees");
  TDataRecords::Assign(other);
}

TGrantee* TGrantees::GetGranteeByID(const std::string& id) {
  // The identifier is compared as text, so case and form must match. The first match is returned,
  // and null means there is none.
  for (int32_t i = 0; i < Count(); ++i)
    if (TGrantee* grantee = GetGrantee(i); grantee && grantee->GetID() == id) return grantee;
  return nullptr;
}

// Names are compared exactly, and with duplicates the first in list order wins.
// TGrantee::IsMemberOf rests on this lookup.
TGrantee* TGrantees::GetByName(const std::string& name) {
  for (int32_t i = 0; i < Count(); ++i)
    if (TGrantee* grantee = GetGrantee(i); grantee && grantee->GetName() == name) return grantee;
  return nullptr;
}

TUsers::~TUsers() = default;
TRef<TRecords> TUsers::CreateRecords() { return MakeRef<TUsers>(GetSession(), GetDataClass()); }
TRef<TRecord> TUsers::CreateRecord() { return NewGrantee<TUser>(GetSession(), GetDataClass(), this); }
// The argument 1 limits the read to users and agrees with the type that AfterAdd gives new ones.
TRef<IData> TUsers::ReadGrantees(TSession& session) { return session.GranteesRead(uint16_t(1)); }
void TUsers::AfterAdd(TRecord* record) {
  TGrantees::AfterAdd(record);
  // The type is set after the base defaults, which leave it alone. Without it, a new user would
  // carry no type from this list and would not be marked as one when saved.
  if (TGrantee* grantee = dynamic_cast<TGrantee*>(record)) grantee->SetGranteeType(1);
}

TGroups::~TGroups() = default;
TRef<TRecords> TGroups::CreateRecords() { return MakeRef<TGroups>(GetSession(), GetDataClass()); }
TRef<TRecord> TGroups::CreateRecord() { return NewGrantee<TGroup>(GetSession(), GetDataClass(), this); }
// Groups use the type 2, both for this read and for new records in AfterAdd.
TRef<IData> TGroups::ReadGrantees(TSession& session) { return session.GranteesRead(uint16_t(2)); }
void TGroups::AfterAdd(TRecord* record) {
  TGrantees::AfterAdd(record);
  if (TGrantee* grantee = dynamic_cast<TGrantee*>(record)) grantee->SetGranteeType(2);
}

TGranteeMembers::TGranteeMembers(TSessionBase* session, TGrantee* grantee, TGranteeContext context)
    : TGrantees(session, grantee ? grantee->GetDataClass() : GranteeDataClass(session)),
      fGrantee(grantee),
      fGranteeContext(context) {}

TGranteeMembers::~TGranteeMembers() = default;

TRef<TRecords> TGranteeMembers::CreateRecords() {
  TRef<TGranteeMembers> list = MakeRef<TGranteeMembers>(GetSession(), fGrantee, fGranteeContext);
  return list;
}

TRef<TRecord> TGranteeMembers::CreateRecord() {
  // Each record receives the list's grantee and context, because its save and delete hooks run on
  // the record and need both to name the two sides of the relation.
  return MakeRef<TGranteeMember>(GetSession(), GetDataClass(), this, fGrantee, fGranteeContext);
}

TRef<IData> TGranteeMembers::ReadGrantees(TSession& session) {
  // Without a grantee or a known direction there is nothing to ask for, so no server call is made.
  if (!fGrantee || (fGranteeContext != mctxMembers && fGranteeContext != mctxMemberOf)) return nullptr;
  // The reference holds the grantee through the server call; the list itself has just a plain
  // pointer to it.
  const TRef<IGrantee> grantee(static_cast<IGrantee*>(fGrantee));
  return fGranteeContext == mctxMembers ? session.GranteeMembersRead(grantee) : session.GranteeMemberOfRead(grantee);
}

void TGranteeMembers::Assign(TRecords* other) {
  TGrantees::Assign(other);
  TGranteeMembers* members = dynamic_cast<TGranteeMembers*>(other);
  if (!members) return;
  // A list that belongs to a grantee keeps it: the source's grantee may go first, and nothing
  // would tell this list.
  if (!fGrantee) fGrantee = members->fGrantee;
  // The direction is taken from the source even when this list keeps its own grantee, so that it
  // fits the relations just copied.
  fGranteeContext = members->fGranteeContext;
}

void TGranteeMembers::ForgetGrantee() noexcept {
  // The list's own pointer is cleared as well as those of its records, so that records created
  // later do not receive the old address.
  fGrantee = nullptr;
  for (int32_t i = 0; i < Count(); ++i)
    if (TGranteeMember* member = Get<TGranteeMember>(i)) member->fGrantee = nullptr;
  // Deleted records are held apart from the current ones and carry the same pointer, so they need
  // a pass of their own.
  for (int32_t i = 0; i < DeletedCount(); ++i)
    if (TGranteeMember* member = GetDeleted<TGranteeMember>(i)) member->fGrantee = nullptr;
}

}  // namespace kestrova
