// Common.Security.h - the rights model that client and server share: right codes and their set
// type TRights, the rights a data class offers (TRightInfo, TRightInfos, with the default list of
// a data class), the entries of an access-control list (TAce, TAclUtils) and the abstract
// evaluator TSecurity that parses an ACL text and computes the effective rights of a grantee.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Export.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"

namespace kestrova {

class TRightInfos;

// ---------------------------------------------------------------------------------------------
// Right sets

//! A set of right codes, kept as its text: codes separated by "," in the order they were added.
//! Codes compare exactly; a code whose first character is an upper-case letter names a group.
struct KS_COMMON_API TRights {
  //! The codes separated by ",".
  std::string _Rights;

  TRights() = default;
  //! The set whose text is text, unchanged.
  TRights(std::string text) : _Rights(std::move(text)) {}
  //! The set whose text is text, unchanged (nullptr: the empty set).
  TRights(const char* text) : _Rights(text ? text : "") {}

  //! The first code, then each further code added as by operator+.
  static TRights FromArray(const std::vector<std::string>& codes);
  //! True when code is not empty and begins with an upper-case letter.
  static bool IsRightsGroup(std::string_view code);

  // ---- the right codes of the system ----------------------------------------------------------
  static const TRights Full;           //!< "Full": every right the class offers
  static const TRights Create;         //!< "c"
  static const TRights Change;         //!< "w"
  static const TRights Delete;         //!< "d"
  static const TRights Finalize;       //!< "f"
  static const TRights Execute;        //!< "x": run an application
  static const TRights Sql;            //!< "sql": execute SQL and DDL
  static const TRights SavePassword;   //!< "spl": keep the password on the client
  static const TRights Manage;         //!< "m": manage rights
  static const TRights Ownership;      //!< "o": manage ownership
  static const TRights StorageManage;  //!< "s": manage storages
  static const TRights Password;       //!< "p": manage passwords
  static const TRights FileChange;     //!< "fw": check files in and out
  static const TRights FileAccess;     //!< "fa"
  static const TRights FileCreate;     //!< "fc"
  static const TRights FileDelete;     //!< "fd"
  static const TRights FileExport;     //!< "fe"
  static const TRights FileImport;     //!< "fi"
  static const TRights FilePrint;      //!< "fp"
  static const TRights None;           //!< the empty set
  static const TRights All;            //!< "Full"
  //! True when code is one of the codes above (the group "Full" included).
  static bool IsSystemRight(std::string_view code);

  // ---- tests and conversions ------------------------------------------------------------------
  //! True when one of the codes equals code.
  bool Have(std::string_view code) const;
  //! The same as Have.
  bool Check(std::string_view code) const { return Have(code); }
  //! True when one of the given codes is held.
  bool CheckAny(const std::vector<std::string>& codes) const;
  //! The codes of this set that other holds, in this set's order.
  TRights Intersect(const TRights& other) const;
  //! The text without leading and trailing ",", split at every "," (empty parts kept; an empty
  //! text gives no part).
  std::vector<std::string> ToArray() const;
  //! The text.
  const std::string& ToString() const noexcept { return _Rights; }
  //! True when the text is empty.
  bool IsClear() const noexcept { return _Rights.empty(); }

  // ---- operators ------------------------------------------------------------------------------
  //! This set followed by each non-empty code of other that it does not hold, in other's order.
  TRights operator+(const TRights& other) const;
  //! This set followed by code when code is not empty and not held.
  TRights operator+(const std::string& code) const;
  TRights operator+(const char* code) const { return *this + std::string(code ? code : ""); }
  //! The codes of this set that other does not hold, in this set's order.
  TRights operator-(const TRights& other) const;
  //! This set without code.
  TRights operator-(const std::string& code) const;
  TRights operator-(const char* code) const { return *this - std::string(code ? code : ""); }
  TRights& operator+=(const TRights& other) { return *this = *this + other; }
  TRights& operator-=(const TRights& other) { return *this = *this - other; }
  //! True when both texts have the same length and this set holds every code of other.
  bool operator==(const TRights& other) const;
};

// ---------------------------------------------------------------------------------------------
// Rights lists

//! One right that a data class offers: a label, its code (or group name) and what it grants.
class KS_COMMON_API TRightInfo : public TObject {
  KS_PUBLISHED(TRightInfo, TObject)
  //! An empty entry of no list.
  TRightInfo() = default;
  //! An entry of list (or of none), with its label, code and effective rights.
  TRightInfo(TRightInfos* list, std::string label, std::string right, TRights effectiveRights);
  ~TRightInfo() override;

  //! The list the entry belongs to, or nullptr.
  TRightInfos* RightInfos() const noexcept { return fRightInfos; }
  const std::string& Label() const noexcept { return fLabel; }
  void SetLabel(const std::string& label) { fLabel = label; }
  //! The code or group name.
  const std::string& Right() const noexcept { return fRight; }
  void SetRight(const std::string& right) { fRight = right; }
  //! What the entry grants: the code itself, or the members of a group.
  const TRights& EffectiveRights() const noexcept { return fEffectiveRights; }
  void SetEffectiveRights(const TRights& rights) { fEffectiveRights = rights; }
  //! True when the entry's right names a group.
  bool IsRightsGroup() const { return TRights::IsRightsGroup(fRight); }

private:
  std::string GetEffectiveText() const { return fEffectiveRights.ToString(); }
  void SetEffectiveText(std::string text) { fEffectiveRights = TRights(std::move(text)); }

  TRightInfos* fRightInfos = nullptr;
  std::string fLabel;
  std::string fRight;
  TRights fEffectiveRights;
};

//! The rights a data class offers, in order; written as a list of Label/Right/Effective objects.
class KS_COMMON_API TRightInfos : public TInterfacedObject, public IListSerialization {
  KS_PUBLISHED(TRightInfos, TInterfacedObject)
  TRightInfos();
  ~TRightInfos() override;

  //! The number of entries.
  int32_t Count() override { return fList.GetCount(); }
  //! The entry at index (0 .. Count-1).
  TRightInfo* Get(int32_t index) const { return fList.Get(index); }
  //! The first entry whose right equals code exactly, or nullptr.
  TRightInfo* GetByRight(std::string_view code) const;
  //! Appends an entry; its effective rights are rights, or the code alone when rights is empty.
  TRightInfo* Add(const std::string& label, const std::string& right, const TRights& rights = {});
  //! Inserts an entry at index with exactly the effective rights given.
  TRightInfo* Insert(int32_t index, const std::string& label, const std::string& right, const TRights& rights);
  //! Replaces the entries by copies of other's (nullptr empties the list).
  void Assign(const TRightInfos* other);
  //! The union, in list order, of every entry's effective rights.
  TRights FullRights() const;
  //! The first entry's effective rights (empty for an empty list); raises when that entry is not
  //! the group "Full".
  TRights MaximumRights() const;
  //! The codes of rights with every group that has an entry expanded into its members, recursively.
  TRights GetEffectiveRight(const TRights& rights) const;
  //! Appends the default rights of a data class: its create, change, delete and the rights its
  //! name and kind call for, its additional rights, and "Full" in front.
  void Init(const TRef<IDataClass>& dataClass);

  // IListSerialization
  //! The reader's new entry: empty and without a link to the list.
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  void Clear() override { fList.Clear(); }
  bool _IsSimpleList() override { return true; }

private:
  TRights Expand(const TRights& rights, std::vector<std::string>& open) const;

  TObjectList<TRightInfo> fList{true};
};

// ---------------------------------------------------------------------------------------------
// Access-control lists

//! One entry of an access-control list.
struct KS_COMMON_API TAce {
  //! The grantee or group name as written.
  std::string Grantee;
  //! The codes allowed as written.
  TRights Allow;
  //! Allow with groups expanded, less codes the rights do not know (Load).
  TRights AllowEffective;
  //! The codes denied as written (without "-").
  TRights Deny;
  //! Deny with groups expanded, less codes the rights do not know (Load).
  TRights DenyEffective;
};

//! The entries of one access-control list.
using TAces = std::vector<TAce>;

//! What TSecurity::Load does with a code that is neither a right of the system nor one the
//! available rights name.
enum class TUnknownRights {
  //! An ACL as stored: the code stays in the entry's Allow or Deny as written, so that the text
  //! is written back unchanged, and grants or denies nothing while the class does not offer it
  //! (a right the class no longer offers takes no other right of the record away).
  Keep,
  //! An ACL a client sends to be stored: refused with EMalformedInput naming the code and the
  //! grantee; the entries stay as they were.
  Refuse,
};

//! Functions over ACL entries.
struct KS_COMMON_API TAclUtils {
  //! The first entry whose grantee equals name exactly, or nullptr.
  static TAce* AceFind(TAces& aces, std::string_view name);
  static const TAce* AceFind(const TAces& aces, std::string_view name);
  //! Appends an entry for name with empty rights (no check for an existing one) and returns it.
  static TAce& AceAdd(TAces& aces, const std::string& name);
  //! Appends "," to a non-empty text that does not already end with ",".
  static void AddTrailingRightDelimiter(std::string& text);
  //! The ACL text of the entries that name a grantee: the name, ":", the allowed codes, then the
  //! denied ones each behind "-", entries separated by ";". Loaded again it gives the same entries.
  static std::string Text(const TAces& aces);
};

//! The rights of grantees on one object, from its access-control list, the list it inherits
//! (its parent's, for a record the class's) and the rights its class offers. A derivation says
//! where the ACL text comes from and whether a grantee belongs to a group, and calls Load after
//! construction and after every change of the text.
//!
//! ACL text: entries separated by ";", each a grantee name, ":" and right codes separated by ",";
//! "-" before a code denies it, "+" may precede an allowed one. Grantees are named by their unique
//! login name. The entries "root" and "admin" stand for the system's root user and administrators
//! group: they hold "Full" whatever they say, and count only for a grantee that passes the
//! administrator test, which answers administrators before any entry is looked at.
class KS_COMMON_API TSecurity : public TObject {
public:
  //! The object of grantee, inheriting from parent (or nullptr), offering availableRights (or
  //! nullptr). Neither parent, rights nor grantee are owned or counted: they outlive the object.
  TSecurity(TSecurity* parent, TRightInfos* availableRights, const TRef<IGrantee>& grantee);
  ~TSecurity() override;

  //! Whether grantee belongs to the group of that name.
  virtual bool IsMemberOf(const TRef<IGrantee>& grantee, const std::string& groupName) = 0;
  //! The object's current ACL text.
  virtual std::string Acl() = 0;
  //! The allowed rights of grantee less its denied ones. A derivation that overrides it brings
  //! the parameterless overload back with `using TSecurity::EffectiveRights;`.
  virtual TRights EffectiveRights(const TRef<IGrantee>& grantee);

  //! Parses Acl() into the entries and forgets the cached effective rights. Blanks around names
  //! and codes are ignored; a code that is neither a right of the system nor one the available
  //! rights name is kept or refused as unknown says.
  void Load(TUnknownRights unknown = TUnknownRights::Keep);
  //! The effective rights of the object's grantee, computed once after each Load.
  TRights EffectiveRights();
  //! The maximum rights for an administrator; otherwise the parent's allowed rights, then those
  //! of the entries of grantee's groups, then of its own entry, with groups expanded.
  TRights EffectiveAllowedRights(const TRef<IGrantee>& grantee);
  //! Nothing for an administrator; otherwise the parent's denied rights, then those of the
  //! entries of grantee's groups, then of its own entry, with groups expanded.
  TRights EffectiveDeniedRights(const TRef<IGrantee>& grantee);
  //! The allowed codes, as written, of the entries of grantee's groups.
  TRights InheritedAllowedRights(const TRef<IGrantee>& grantee);
  //! The denied codes, as written, of the entries of grantee's groups.
  TRights InheritedDeniedRights(const TRef<IGrantee>& grantee);
  //! The allowed codes, as written, of grantee's own entry; empty when there is none.
  TRights AllowedRights(const TRef<IGrantee>& grantee);
  //! The denied codes, as written, of grantee's own entry; empty when there is none.
  TRights DeniedRights(const TRef<IGrantee>& grantee);
  //! True for an administrator, otherwise when the effective rights hold code.
  bool CheckRight(std::string_view code);
  //! True for an administrator, otherwise when the effective rights hold one of codes.
  bool CheckAnyRight(const std::vector<std::string>& codes);
  //! The rights the object offers (not owned), or nullptr.
  TRightInfos* AvailableRights() const noexcept { return fAvailableRights; }
  //! The maximum rights of the available rights, computed once.
  TRights MaximumRights();
  //! The grantee names of all entries, in ACL order.
  std::vector<std::string> GranteesInACL() const;
  //! A copy of the entry for name, or an entry for name with empty rights.
  TAce ACE(std::string_view name) const;
  //! rights without every code that a group of the set lists among its members (one level).
  TRights CondenseRights(const TRights& rights) const;
  //! The entries as loaded.
  const TAces& Aces() const noexcept { return fAcl; }
  //! The grantee the object is evaluated for (not counted).
  IGrantee* Grantee() const noexcept { return fGrantee; }
  //! The object whose ACL is inherited, or nullptr.
  TSecurity* Parent() const noexcept { return fParent; }

protected:
  //! Whether entry is one that speaks about grantee's groups (group entries) or grantee itself.
  bool EntryForGroupOf(const TAce& entry, const TRef<IGrantee>& grantee);
  bool EntryForGrantee(const TAce& entry, const TRef<IGrantee>& grantee);

  TAces fAcl;
  //! The cache of EffectiveRights(); empty means not computed.
  TRights fEffectiveRights;
  //! The cache of MaximumRights(); empty means not computed.
  TRights fMaximumRights;
  TRightInfos* fAvailableRights = nullptr;
  IGrantee* fGrantee = nullptr;
  TSecurity* fParent = nullptr;
};

}  // namespace kestrova
