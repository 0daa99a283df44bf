// Client.DataRecord.Grantees.h - the grantee records of module Client.DataRecord: TGrantee, a user or
// group of the grantee class with typed accessors for its columns, its memberships in both
// directions and the administrator, developer, root and anonymous tests; TUser and TGroup;
// TGranteeMember, one membership relation seen from a grantee; and their lists TGrantees, TUsers,
// TGroups and TGranteeMembers.
//
// Grantees are saved and deleted through the server's grantee and relation requests, never the
// generic record requests. A grantee made without a class stands over the one its session hands
// out (TSession::GetGranteeDataClass: the stored grantee class, else the built-in one). A grantee
// owns its membership lists; a list and its member records point back at the grantee without
// counting it, and the grantee clears those pointers when it goes. Everything runs on the main
// thread. Rights checked here are a courtesy: the node checks every request again.
#pragma once

#include <cstdint>
#include <string>

#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.Export.h"
#include "Client.Interfaces.h"
#include "Common.Interfaces.Grantees.h"

namespace kestrova {

class TDataClasses;
class TGranteeMembers;
class TSearch;
class TSearches;

//! The side from which a member list or member record sees a membership.
enum TGranteeContext : uint8_t {
  mctxDefault = 0,
  mctxObject = 1,
  mctxMemberOf = 2,  //!< the groups the grantee belongs to
  mctxMembers = 3,   //!< the members of the grantee (a group)
};

//! The class the grantee records of a session stand over (TSession::GetGranteeDataClass);
//! EClientError for a session that is no client session.
KS_CLIENT_API TRef<IDataClass> GranteeDataClass(TSessionBase* session);

//! A user or group.
class KS_CLIENT_API TGrantee : public TDataRecord, public virtual IGrantee {
public:
  //! The administrators group.
  static constexpr const char* kAdministratorsGroupID = "0000000000000000000000000000000A";
  //! The developers group.
  static constexpr const char* kDevelopersGroupID = "0000000000000000000000000000000D";
  //! The group 'Everyone'.
  static constexpr const char* kEveryoneGroupID = "0000000000000000000000000000000E";

  //! A grantee of the class, owned by records (nil for none); the column positions are resolved by
  //! name (letter case ignored), -1 for a column the class lacks.
  TGrantee(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records);
  //! A grantee of the session's grantee class without an owning list.
  explicit TGrantee(TSessionBase* session);
  //! Lets its membership lists forget it.
  ~TGrantee() override;

  // ---- kind

  TRef<TRecord> CreateRecord() override;
  //! "GRANTEE".
  std::string ObjectType() override;
  //! "ID".
  std::string KeyField() override;

  // ---- columns (a getter of a column the class lacks answers empty, false or 0; a setter raises)

  using TDataRecord::GetID;
  std::string GetID() override { return TDataRecord::GetID(); }
  std::string GetName() override;
  //! Renaming a grantee that is neither new nor new-deleted raises EAccessDenied; an equal name
  //! changes nothing.
  void SetName(const std::string& name) override;
  std::string GetLabel() override;
  void SetLabel(const std::string& label) override;
  std::string GetDistinguishedName() override;
  void SetDistinguishedName(const std::string& name) override;
  //! "ENABLED" through the Boolean conversion ("T" / "F" in any case); false when unreadable.
  bool GetEnabled() override;
  //! Stores "T" or "F".
  void SetEnabled(bool enabled) override;
  std::string GetDescription() override;
  void SetDescription(const std::string& description) override;
  //! The low 8 bits of "TYP": 1 a user, 2 a group.
  uint16_t GetGranteeType() override;
  void SetGranteeType(uint16_t granteeType) override;
  std::string GetEmail() override;
  void SetEmail(const std::string& email) override;
  std::string GetOccupation();
  void SetOccupation(const std::string& occupation);
  std::string GetTitle();
  void SetTitle(const std::string& title);
  //! "LOCKPER"; 0 when empty.
  int32_t GetLockingPeriod();
  void SetLockingPeriod(int32_t period);

  // ---- identities

  bool IsUser() { return GetGranteeType() == 1; }
  bool IsGroup() { return GetGranteeType() == 2; }
  //! A user named "root", letter case ignored.
  bool IsRoot();
  //! Named exactly "anonymous", of any type.
  bool IsAnonymous() override;
  //! Root, or a user whose member-of list held the administrators group when first asked (the
  //! answer is kept for the object's life); a group never is.
  bool IsAdministrator() override;
  //! The same with the developers group.
  bool IsDeveloper() override;
  //! The member-of list holds a grantee of exactly that name.
  bool IsMemberOf(const std::string& groupName) override;

  // ---- memberships and companions

  //! The groups the grantee belongs to, created and opened on first use.
  TGranteeMembers* GetGranteeMemberOf();
  //! The members of the grantee, created and opened on first use.
  TGranteeMembers* GetGranteeMembers();
  //! The member-of list when it exists, else nil (nothing is read).
  TGranteeMembers* GranteeMemberOfCreated() const noexcept { return fGranteeMemberOf.get(); }
  TGranteeMembers* GranteeMembersCreated() const noexcept { return fGranteeMembers.get(); }
  //! The classes the node lets the session see, made once and opened: the session list's class
  //! objects, in base order.
  TRef<TDataClasses> GetDataClasses();
  //! The list when it was made, else none.
  TDataClasses* DataClassesCreated() const noexcept { return fDataClasses.get(); }
  //! The saved searches the node lets the user read, made once and opened.
  TRef<TSearches> GetSearches();
  //! A new saved search of "SYS$SEARCH" of the session's class list, in no list.
  TRef<TSearch> CreateSearch();

  // ---- whole-record operations

  //! Takes a grantee: the data record's part, copies of its membership lists where it has them
  //! (made here when missing, not read), and its administrator and developer flags. Exception for
  //! a record that is no grantee.
  void Assign(TRecord* source) override;

protected:
  //! A new grantee: "c" and the grantee-add request; a modified one: "w" and grantee-edit; the
  //! eleven values in the server's order. Nothing for an unmodified one.
  void BeforeSave(bool& proceed) override;
  bool SavesItself() const override { return true; }
  //! A saved grantee: "d" and grantee-delete with the identifier; not kept for later.
  void BeforeDelete(bool& proceed, bool& keepAsDeleted) override;
  //! True when a value changed since the record was loaded or saved.
  bool HasChangedValues() const;
  //! The value of the column at the position, unassigned when the class lacks it.
  Variant Column(int32_t index) const;
  //! Sets the column through the full setter; EClientError when the class lacks it.
  void SetColumn(int32_t index, const char* name, const Variant& value);
  //! The session as the client session; EClientError when it is none.
  TSession& RequireSession(const char* operation) const;
  //! The member-of and the members list, created on first use (and then opened when asked).
  TGranteeMembers* MemberOfList(bool open);
  TGranteeMembers* MembersList(bool open);

private:
  friend class TGrantees;
  //! True when the member-of list holds the grantee of that identifier (letter case ignored).
  bool MemberOfHoldsID(const char* id);
  TRef<TGranteeMembers> NewMembers(TGranteeContext context);

  TRef<TGranteeMembers> fGranteeMemberOf;
  TRef<TGranteeMembers> fGranteeMembers;
  TRef<TDataClasses> fDataClasses;
  TRef<TSearches> fSearches;
  bool fIsAdministratorGroup = false;
  bool fIsAdministratorGroupInitialized = false;
  bool fIsDeveloperGroup = false;
  bool fIsDeveloperGroupInitialized = false;
  int32_t fidx_Name = -1;
  int32_t fidx_Label = -1;
  int32_t fidx_DistinguishedName = -1;
  int32_t fidx_Enabled = -1;
  int32_t fidx_Description = -1;
  int32_t fidx_GranteeType = -1;
  int32_t fidx_Occupation = -1;
  int32_t fidx_LockingPeriod = -1;
  int32_t fidx_Title = -1;
  int32_t fidx_Language = -1;
  int32_t fidx_Email = -1;
};

//! A user.
class KS_CLIENT_API TUser : public TGrantee, public IUser {
public:
  using TGrantee::TGrantee;
  ~TUser() override;

  TRef<TRecord> CreateRecord() override;

  std::string GetLabel() override { return TGrantee::GetLabel(); }
  void SetLabel(const std::string& label) override { TGrantee::SetLabel(label); }
  //! "LANG"; empty when the class has no such column.
  std::string GetLanguage() override;
  //! The server's change-language request for the user; "LANG" here stays as it is.
  void ChangeLanguage(const std::string& language) override;
  //! The right "p", then the server's change-password request. The passwords go to the session
  //! only, which scrambles them; the user keeps neither.
  void ChangePassword(const std::string& password, const std::string& oldPassword);
  //! The right "p", then the server's reset-password request (administrators only).
  void ResetPassword(const std::string& password);

  using TDataRecord::Load;
  //! Loads the row, copies its access-control text into the grantee class record (whose security
  //! is then read again), makes the member-of list (not opened) and, with a member-of set, loads
  //! it into that list, which then counts as open.
  void Load(const TRef<IData>& data, int32_t row, const TRef<IData>& memberOf);
};

//! A group.
class KS_CLIENT_API TGroup : public TGrantee {
public:
  using TGrantee::TGrantee;
  ~TGroup() override;

  TRef<TRecord> CreateRecord() override;
};

//! One membership relation seen from a grantee: in mctxMembers a member of the group, in
//! mctxMemberOf a group the grantee belongs to.
class KS_CLIENT_API TGranteeMember : public TGrantee {
public:
  TGranteeMember(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records, TGrantee* grantee,
                 TGranteeContext context);
  ~TGranteeMember() override;

  TRef<TRecord> CreateRecord() override;
  //! The grantee the relation belongs to (not owned; nil once it went).
  TGrantee* GetGrantee() const noexcept { return fGrantee; }
  TGranteeContext GetGranteeContext() const noexcept { return fGranteeContext; }

protected:
  //! A new relation: the right "c" and relation-add; an edited saved one fails the assertion.
  void BeforeSave(bool& proceed) override;
  //! 'Everyone' refuses (a warning), else the right "d" and relation-delete.
  void BeforeDelete(bool& proceed, bool& keepAsDeleted) override;

private:
  friend class TGranteeMembers;
  friend class TGrantee;
  TGrantee* RequireGrantee(const char* operation) const;

  TGrantee* fGrantee;
  TGranteeContext fGranteeContext;
};

//! The grantees of a session: all of them here, users or groups in the derived lists.
class KS_CLIENT_API TGrantees : public TDataRecords, public IGrantees {
public:
  //! The list over the session's grantee class.
  explicit TGrantees(TSessionBase* session);
  //! The list over that class.
  TGrantees(TSessionBase* session, const TRef<IDataClass>& dataClass);
  ~TGrantees() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  //! "GRANTEE".
  std::string ObjectType() override;
  //! "ID".
  std::string KeyField() override;

  //! Reads the grantees once (no open event); a second Open reads nothing.
  void Open() override;

  //! A new grantee at the end, enabled.
  TRef<TRecord> Add() override;
  using TDataRecords::Add;
  //! A new grantee, enabled, with that name and label.
  TRef<TGrantee> Add(const std::string& name, const std::string& label);
  //! A new grantee taking the values of every field both have, saved at once (one grantee-add),
  //! then the whole-record change.
  TRef<TGrantee> Add(TGrantee* grantee);
  using TDataRecords::Append;
  //! Always fails: grantees join a list through Add(grantee).
  [[noreturn]] virtual void Append(TGrantee* grantee);

  //! Takes a grantee list; Exception for any other list.
  void Assign(TRecords* other) override;

  TGrantee* GetGrantee(int32_t index) const { return Get<TGrantee>(index); }
  //! Exact match on "ID" and on "NAME"; nil when none.
  TGrantee* GetGranteeByID(const std::string& id);
  TGrantee* GetByName(const std::string& name);

protected:
  //! The data-record list's part, then the defaults of a new grantee: a new identifier when it has
  //! none, disabled, "grantee", "new grantee", empty texts, locking period 0.
  void AfterAdd(TRecord* record) override;
  //! Reads the rows this list shows; all grantees here.
  virtual TRef<IData> ReadGrantees(TSession& session);
};

//! The users of a session.
class KS_CLIENT_API TUsers : public TGrantees {
public:
  using TGrantees::TGrantees;
  ~TUsers() override;
  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  TUser* GetUser(int32_t index) const { return Get<TUser>(index); }
  TUser* GetByName(const std::string& name) { return dynamic_cast<TUser*>(TGrantees::GetByName(name)); }

protected:
  //! Then type 1.
  void AfterAdd(TRecord* record) override;
  TRef<IData> ReadGrantees(TSession& session) override;
};

//! The groups of a session.
class KS_CLIENT_API TGroups : public TGrantees {
public:
  using TGrantees::TGrantees;
  ~TGroups() override;
  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  TGroup* GetGroup(int32_t index) const { return Get<TGroup>(index); }
  TGroup* GetByName(const std::string& name) { return dynamic_cast<TGroup*>(TGrantees::GetByName(name)); }

protected:
  //! Then type 2.
  void AfterAdd(TRecord* record) override;
  TRef<IData> ReadGrantees(TSession& session) override;
};

//! The memberships of one grantee: its members (mctxMembers) or its groups (mctxMemberOf).
class KS_CLIENT_API TGranteeMembers : public TGrantees {
public:
  //! Over the grantee's class; the grantee is not owned.
  TGranteeMembers(TSessionBase* session, TGrantee* grantee, TGranteeContext context);
  ~TGranteeMembers() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  //! Also takes the context of a member list, and its grantee when this list has none.
  void Assign(TRecords* other) override;
  //! The grantee the memberships belong to (not owned; nil once it went).
  TGrantee* Grantee() const noexcept { return fGrantee; }
  TGranteeContext GetGranteeContext() const noexcept { return fGranteeContext; }

protected:
  //! The members or the groups of the grantee; other contexts read nothing.
  TRef<IData> ReadGrantees(TSession& session) override;

private:
  friend class TGrantee;
  //! The grantee went: the list and its records forget it.
  void ForgetGrantee() noexcept;

  TGrantee* fGrantee;
  TGranteeContext fGranteeContext;
};

}  // namespace kestrova
