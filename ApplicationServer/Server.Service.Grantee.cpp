// Server.Service.Grantee.cpp - the grantee service: reads, writes and memberships of grantees,
// the login with its two authorities, the mirroring of directory groups, and the passwords.
#include "Server.Service.Grantee.h"

#include <algorithm>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Query.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Types.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "Server.PasswordHash.h"

namespace kestrova {

namespace {

// Written over the "PWD" column of results that leave the service. It is the same text for an
// empty, a hashed and an old scrambled password, so a reader cannot tell which is stored.
constexpr const char* kMaskedPassword = "******";
constexpr const char* kNoObject = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
// "PWD" is left out on purpose of the reads that use this list: their results go out without
// passing through MaskPasswords.
const std::vector<std::string> kMemberColumns = {"ID",   "NAME",        "DSDN",       "LABEL", "ENABLED",
                                                 "TYP",  "DESCRIPTION", "OCCUPATION", "TITLE", "LOCKPER"};

// The name is lowered first, so "Root" and "ROOT" are reserved as well.
bool IsReservedName(std::string_view name) {
  const std::string lower = LowerAscii(name);
  return lower == "root" || lower == kRootSessionGranteeName || lower == "anonymous";
}

// The root user is not found by these ids, which is why GranteeEdit and GranteeDelete also test
// the stored name for "root".
bool IsBuiltInID(std::string_view id) {
  for (const char* builtIn : {kRootSessionGranteeID, kAdministratorsGroupID, kDevelopersGroupID, kAllUsersGroupID})
    if (IsGuidEqual(id, builtIn)) return true;
  return false;
}

bool HasRecords(const TRef<IData>& data) { return data && data->GetRecordsCount() > 0; }

// Whether the result set has a column of that name.
bool HasField(const TRef<IData>& data, const std::string& name) {
  TStringList* fields = data ? data->GetFields() : nullptr;
  for (int32_t i = 0; fields && i < fields->Count(); ++i)
    if (SameText(fields->Get(i), name)) return true;
  return false;
}

// Changes the result set in place, so whoever needs the stored hash must read it before calling
// this. A null set or one without the column is left as it is.
void MaskPasswords(const TRef<IData>& data) {
  if (!HasField(data, "PWD")) return;
  for (int32_t i = 0; i < data->GetRecordsCount(); ++i) data->SetValueByName(i, "PWD", Variant(kMaskedPassword));
}

std::string Text(const TRef<IData>& data, int32_t row, const char* column) {
  return V2Str(data->GetValueByName(row, column));
}

// The password a client sent, unscrambled; false when it is not in this deployment's scrambled form.
bool Unscramble(const std::string& scrambled, std::string& clear) {
  // A text that cannot be decrypted raises, and that becomes false here. The assignment is then
  // not reached, so clear keeps what the caller put in, an empty string in the calls below.
  try {
    clear = DecryptPassword(scrambled);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Two texts compared in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  // The difference in length is noted before the loop, because the shorter text is padded with
  // zeros there: "ab" and "ab" followed by a zero byte would otherwise compare as equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// Whether the scrambled password that arrived matches what the row stores: the hash, or a
// scrambled text of old. An empty or unreadable stored value matches nothing. Every way through
// costs one check of a hash, so that the time tells nothing of the row.
bool PasswordMatches(const std::string& stored, const std::string& scrambled, const std::string& clear,
                     bool readable) {
  // The one path that checks a real hash. The others spend an equal check on the next line and
  // decide afterwards.
  if (IsPasswordHash(stored) && readable) return VerifyPassword(clear, stored);
  SpendPasswordCheck(clear);
  // Has to come before the comparison of texts: without it, a caller who sent the stored hash text
  // itself as the password would match.
  if (IsPasswordHash(stored)) return false;
  // An old entry is compared in its scrambled form, just as it arrived. An empty one is what
  // GranteeAdd writes, so a new grantee cannot log in by password until one is set.
  return !stored.empty() && SameSecret(stored, scrambled);
}

}  // namespace

TGranteeService::TGranteeService(IksServer* server, const TRef<IServerSession>& session)
    : TBaseService(server, session) {}

TGranteeService::~TGranteeService() = default;

// ---- storages and rows ----------------------------------------------------------------------------

std::vector<TRef<IStorage>> TGranteeService::SystemStorages() const { return {fServer->GetSystemStorage()}; }

// The system storage comes first, followed by the storages marked to replicate grantees. It is
// skipped in the registry by pointer and by id, since it would otherwise receive each write twice.
// Without a registry it stands alone.
std::vector<TRef<IStorage>> TGranteeService::ReplicatingStorages() const {
  TRef<IStorage> system = fServer->GetSystemStorage();
  std::vector<TRef<IStorage>> storages{system};
  if (TRef<IServerStorages> registry = fServer->GetStorages())
    for (const TRef<IStorage>& s : registry->Filter([](const TRef<IStorage>& s) { return s->GetReplicateGrantees(); }))
      if (s.get() != system.get() && !(system && IsGuidEqual(s->GetID(), system->GetID()))) storages.push_back(s);
  return storages;
}

// Reads with the node's session when asRoot is set and with the caller's otherwise. The answer may
// be null or empty, so callers go through HasRecords before they take a value from it.
TRef<IData> TGranteeService::GranteeRow(const std::string& id, bool asRoot) const {
  TRef<IServerSession> session = asRoot ? TRef<IServerSession>(fServer->GetSession()) : fSession;
  TRef<ITransaction> transaction = session->AcquireTransaction();
  return IDataArrayHelper::First(transaction->Query(SystemStorages(), "SYS$GRANTEE", "", true)
                                     ->Where("ID", coEqual, Variant(id), {})
                                     ->Select(std::vector<std::string>{"*"}));
}

// The limit counts UTF-16 units, so a character outside the basic plane, such as an emoji, counts
// as two and ten of them fill the 20.
void TGranteeService::CheckName(const std::string& method, const std::string& name) const {
  if (Utf16Length(name) > 20) throw EServerError("Grantee name length must not exceed 20 characters: %s", {Variant(name)});

  // Must come before the next line, because front() and back() are undefined on an empty string.
  if (name.empty()) Error(method, "A grantee needs a name");
  bool refused = name.front() == '-' || name.front() == '+' || name.front() == ' ' || name.back() == ' ';
  // The colon matters because GranteeAdd builds a right as name and level, as in "editors:Full".
  // The cast matters too: where char is signed, the bytes of non-ASCII UTF-8 letters are negative
  // and would count as control characters.
  for (char c : name)
    if (c == ';' || c == ':' || c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) refused = true;
  if (refused)
    Error(method, "The grantee name \"" + name +
                      "\" is refused: a name holds no \";\", \":\", \",\" or control character, begins with no \"-\" "
                      "or \"+\" and has no blank at either end");
}

// ---- reads ----------------------------------------------------------------------------------------

TRef<IData> TGranteeService::GranteesRead() {
  // The outer join keeps grantees that have no row in "SYS$ACL". Since all columns are selected,
  // the result carries "PWD" and must be masked before it is returned.
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  TRef<IData> data = IDataArrayHelper::First(transaction->Query(SystemStorages(), "SYS$GRANTEE", "", true)
                                                 ->Join("SYS$ACL", "", "left outer join")
                                                 ->On("SYS$ACL.ID", "SYS$GRANTEE.ID")
                                                 ->OrderBy("NAME", "asc")
                                                 ->Select(std::vector<std::string>{"*"}));
  MaskPasswords(data);
  return data;
}

// The same read as above, narrowed to one "TYP", and masked for the same reason.
TRef<IData> TGranteeService::GranteesRead(uint16_t type) {
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  TRef<IData> data = IDataArrayHelper::First(transaction->Query(SystemStorages(), "SYS$GRANTEE", "", true)
                                                 ->Join("SYS$ACL", "", "left outer join")
                                                 ->On("SYS$ACL.ID", "SYS$GRANTEE.ID")
                                                 ->Where("TYP", coEqual, Variant::FromWord(type), {})
                                                 ->OrderBy("NAME", "asc")
                                                 ->Select(std::vector<std::string>{"*"}));
  MaskPasswords(data);
  return data;
}

// The second argument is ignored: members are read from the system storage, whereas
// GranteeMemberOfRead can turn to the directory.
TRef<IData> TGranteeService::GranteeMembersRead(const std::string& granteeID, const std::string&) {
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  return IDataArrayHelper::First(transaction->Query(SystemStorages(), "V_GRANTEE_MEMBERS", "", true)
                                     ->Where("GRANTEE_PARENT", coEqual, Variant(granteeID), {})
                                     ->OrderBy("NAME", "asc")
                                     ->Select(kMemberColumns));
}

// A distinguished name switches both the storage and the key, and granteeID is then not used.
// LoginResult calls both forms, once for the memberships the system holds and once for those the
// directory reports.
TRef<IData> TGranteeService::GranteeMemberOfRead(const std::string& granteeID, const std::string& dsdn) {
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  std::vector<TRef<IStorage>> storages = SystemStorages();
  std::string member = granteeID;
  if (!dsdn.empty()) {
    TRef<IStorage> directory = fServer->GetDirectoryServicesStorage();
    // Raising matters here: an empty answer would read as "member of no group", and
    // MirrorDirectoryGroups would then remove the grantee's directory memberships.
    if (!directory) Error("GranteeMemberOfRead", "The node has no directory-services storage to read the groups of " + dsdn);
    storages = {directory};
    member = dsdn;
  }
  // The view and the columns are the same for both storages, so the two results can be compared
  // column by column.
  return IDataArrayHelper::First(transaction->Query(storages, "V_GRANTEE_MEMBER_OF", "", true)
                                     ->Where("MEMBER_OF", coEqual, Variant(member), {})
                                     ->OrderBy("NAME", "asc")
                                     ->Select(kMemberColumns));
}

// ---- writes ---------------------------------------------------------------------------------------

void TGranteeService::GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                                 const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                 const std::string& description, const std::string& occupation,
                                 const std::string& title, const std::string& email, int32_t lockingPeriod) {
  CheckName("GranteeAdd", name);
  // Both name checks come before the transaction is acquired, so a refused name has written
  // nothing.
  if (IsReservedName(name)) Error("GranteeAdd", "The grantee name " + name + " is reserved for a built-in grantee");
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  const std::vector<TRef<IStorage>> storages = ReplicatingStorages();
  Bracket(transaction, [&] {
    transaction->Query(storages, "SYS$GRANTEE", "", true)
        ->Insert(std::vector<TParameterRec>{
            // The name is stored in lower case because GranteeLogin looks it up that way:
            // "Editors" is stored as "editors". The empty "PWD" matches no password until
            // SetPassword writes a hash.
            Parameter("ID", Variant(id)), Parameter("TYP", Variant(int32_t(granteeType))),
            Parameter("NAME", Variant(LowerAscii(name))), Parameter("LABEL", Variant(label)),
            Parameter("DSDN", Variant(distinguishedName)), Parameter("PWD", Variant("")),
            Parameter("ENABLED", Bool2V(enabled)), Parameter("DESCRIPTION", Variant(description)),
            Parameter("OCCUPATION", Variant(occupation)), Parameter("TITLE", Variant(title)),
            Parameter("EMAIL", Variant(email)), Parameter("LOCKPER", Variant(lockingPeriod))});
    // The grantee is entered as its own parent as well, so its memberships hold a row that stands
    // for no group.
    transaction->Query(storages, "SYS$GRANTEE_RELATION", "", true)
        ->Insert(std::vector<TParameterRec>{Parameter("GRANTEE", Variant(id)), Parameter("GRANTEE_PARENT", Variant(id))});
    // Type 1 also joins the built-in group of all users; other types get only the relation to
    // themselves.
    if (granteeType == 1)
      transaction->Query(storages, "SYS$GRANTEE_RELATION", "", true)
          ->Insert(std::vector<TParameterRec>{Parameter("GRANTEE", Variant(id)),
                                              Parameter("GRANTEE_PARENT", Variant(kAllUsersGroupID))});
    TRef<ISessionGrantee> creator = fSession->Grantee();
    TRef<IServerDataClasses> classes = fServer->GetDataClasses();
    TRef<IDataClass> classClass = classes ? classes->GetByName("SYS$CLASS") : nullptr;
    // The grant to the creator uses the same transaction inside the Bracket, so a grant that fails
    // does not leave the new grantee behind without it.
    fSession->Service()->New()->SecurityManagementService()->RightsOnObjectGrant(
        transaction, classClass, id, creator ? creator->GetID() : std::string(),
        (creator ? creator->GetName() : std::string()) + ":Full");
  });
}

// Reads the stored row first, because whether a grantee is built in depends on its present name as
// well as its id. The update leaves "PWD" and "LANG" out: those belong to SetPassword and
// GranteeChangeLanguage.
void TGranteeService::GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                                  const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                  const std::string& description, const std::string& occupation,
                                  const std::string& title, const std::string& email, int32_t lockingPeriod) {
  CheckName("GranteeEdit", name);
  TRef<IData> row = GranteeRow(id, false);
  const std::string current = HasRecords(row) ? Text(row, 0, "NAME") : std::string();
  const bool builtIn = IsBuiltInID(id) || LowerAscii(current) == "root";
  // Compared without regard to case, so saving root as "Root" is no rename, and the update stores
  // "root" again.
  if (builtIn && HasRecords(row) && LowerAscii(name) != LowerAscii(current))
    Error("GranteeEdit", "The built-in grantee " + current + " cannot be renamed");
  // Only a built-in grantee whose row was read may keep a reserved name. If the row could not be
  // read, the name is refused even for a built-in id.
  if (!(builtIn && HasRecords(row)) && IsReservedName(name))
    Error("GranteeEdit", "The grantee name " + name + " is reserved for a built-in grantee");
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  const std::vector<TRef<IStorage>> storages = ReplicatingStorages();
  Bracket(transaction, [&] {
    transaction->Query(storages, "SYS$GRANTEE", "", true)
        ->Where("ID", coEqual, Variant(id), {})
        ->Update(std::vector<TParameterRec>{
            Parameter("TYP", Variant(int32_t(granteeType))), Parameter("NAME", Variant(LowerAscii(name))),
            Parameter("LABEL", Variant(label)), Parameter("DSDN", Variant(distinguishedName)),
            Parameter("ENABLED", Bool2V(enabled)), Parameter("DESCRIPTION", Variant(description)),
            Parameter("OCCUPATION", Variant(occupation)), Parameter("TITLE", Variant(title)),
            Parameter("EMAIL", Variant(email)), Parameter("LOCKPER", Variant(lockingPeriod))});
  });
}

void TGranteeService::GranteeDelete(const std::string& id) {
  // The row is read for its name, which tells the root user. When there is no row, the id alone
  // decides and also stands in for the name in the message.
  TRef<IData> row = GranteeRow(id, false);
  if (IsBuiltInID(id) || (HasRecords(row) && LowerAscii(Text(row, 0, "NAME")) == "root"))
    Error("GranteeDelete", "The built-in grantee " + (HasRecords(row) ? Text(row, 0, "NAME") : id) +
                               " cannot be deleted");
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  const std::vector<TRef<IStorage>> storages = ReplicatingStorages();
  // The memberships and the rights rows naming the grantee go with its row (cascading keys).
  Bracket(transaction, [&] {
    // The rows go by "ID", the key that "SYS$ACL" shares with the grantee in the reads above. The
    // grantee's own row goes last, and one Bracket holds the three deletes on all the storages.
    for (const char* table : {"SYS$ACL", "SYS$GRANTEE_RIGHTS", "SYS$GRANTEE"})
      transaction->Query(storages, table, "", true)->Where("ID", coEqual, Variant(id), {})->Delete();
  });
}

// Does not test whether the relation exists already. MirrorDirectoryGroups calls it only for
// groups that the membership read did not show.
void TGranteeService::GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) {
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  transaction->Query(ReplicatingStorages(), "SYS$GRANTEE_RELATION", "", true)
      ->Insert(std::vector<TParameterRec>{Parameter("GRANTEE", Variant(granteeID)),
                                          Parameter("GRANTEE_PARENT", Variant(granteeParentID))});
}

void TGranteeService::GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) {
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  // Both conditions are needed: with the grantee's alone, all its memberships would go, the
  // relation to itself included.
  transaction->Query(ReplicatingStorages(), "SYS$GRANTEE_RELATION", "", true)
      ->Where("GRANTEE", coEqual, Variant(granteeID), {})
      ->And("GRANTEE_PARENT", coEqual, Variant(granteeParentID), {})
      ->Delete();
}

void TGranteeService::GranteeChangeLanguage(const std::string& id, const std::string& language) {
  // Anyone may set his own language; another grantee's only who may change grantees.
  if (!IsGuidEqual(id, GranteeID())) {
    TRef<IServerDataClasses> classes = fServer->GetDataClasses();
    // The result is not looked at, so a refusal has to arrive as an exception to stop the write
    // below.
    fSession->CheckRight(fSession->AcquireTransaction(), classes ? classes->GetByID(kGranteeClassID) : nullptr,
                         kNoObject, "w", false);
  }
  // The node's session writes, so a grantee without rights on its own row can still set its
  // language. The test above is therefore the one that decides who may do this.
  TRef<ITransaction> transaction = fServer->GetSession()->AcquireTransaction();
  transaction->Query(SystemStorages(), "SYS$GRANTEE", "", true)
      ->Where("ID", coEqual, Variant(id), {})
      ->Update(std::vector<TParameterRec>{Parameter("LANG", Variant(language))});
}

// ---- login ----------------------------------------------------------------------------------------

bool TGranteeService::AnonymousLoginAllowed() const {
  // Read with the node's session, because the session of a login has no grantee yet whose rights
  // could allow the read.
  TRef<ITransaction> transaction = fServer->GetSession()->AcquireTransaction();
  TRef<IData> setting = IDataArrayHelper::First(transaction->Query(SystemStorages(), "SYS$META", "", true)
                                                    ->Where("NAME", coEqual, Variant("anonymous-login"), {})
                                                    ->Select(std::vector<std::string>{"VAL"}));
  // Only the exact text "true" opens the anonymous login. A missing row, "TRUE" or "1" keeps it
  // closed.
  return HasRecords(setting) && V2Str(setting->GetValueByName(0, "VAL")) == "true";
}

// Gives the directory's grantee a fresh id of this system and returns it. The link to the
// directory is the "DSDN" that is stored along with it.
std::string TGranteeService::AddDirectoryGrantee(const TRef<IData>& record, int32_t row) const {
  const std::string id = NewGuid();
  // Written by the node itself: the session of a login has no grantee yet to be granted the
  // new row.
  TRef<TGranteeService> root = MakeRef<TGranteeService>(fServer, fServer->GetSession());
  // Without a usable "ENABLED" the grantee is added disabled, and without a usable "TYP" as type
  // 1. The last argument sets the locking period to 0.
  root->GranteeAdd(id, LowerAscii(Text(record, row, "NAME")), Text(record, row, "LABEL"), Text(record, row, "DSDN"),
                   V2Bool(record->GetValueByName(row, "ENABLED"), false),
                   static_cast<uint16_t>(V2Int(record->GetValueByName(row, "TYP"), 1)), Text(record, row, "DESCRIPTION"),
                   Text(record, row, "OCCUPATION"), Text(record, row, "TITLE"), Text(record, row, "EMAIL"), 0);
  return id;
}

// Brings the stored memberships in line with the directory's by distinguished name, removals
// first. With A, B and a local group stored and B and C reported, A is removed, C is added, and B
// and the local group stay. The result tells LoginResult whether it has to read the memberships
// again.
bool TGranteeService::MirrorDirectoryGroups(const std::string& granteeID, const TRef<IData>& memberOf,
                                            const TRef<IData>& directoryGroups) const {
  TRef<TGranteeService> root = MakeRef<TGranteeService>(fServer, fServer->GetSession());
  bool changed = false;
  // Names are compared exactly, and a null set contains none.
  auto hasDn = [](const TRef<IData>& data, const std::string& dn) {
    for (int32_t i = 0; data && i < data->GetRecordsCount(); ++i)
      if (Text(data, i, "DSDN") == dn) return true;
    return false;
  };
  for (int32_t i = 0; memberOf && i < memberOf->GetRecordsCount(); ++i) {
    const std::string dn = Text(memberOf, i, "DSDN");
    // A group without a distinguished name is kept by the system itself. The directory knows
    // nothing of it, so its absence there must not remove the membership.
    if (dn.empty() || hasDn(directoryGroups, dn)) continue;
    root->GranteeRelationDelete(granteeID, Text(memberOf, i, "ID"));
    changed = true;
  }
  for (int32_t i = 0; directoryGroups && i < directoryGroups->GetRecordsCount(); ++i) {
    const std::string dn = Text(directoryGroups, i, "DSDN");
    if (dn.empty() || hasDn(memberOf, dn)) continue;
    const std::string name = Text(directoryGroups, i, "NAME");
    // A group another user's login mirrored already is related, not added again.
    TRef<ITransaction> transaction = fServer->GetSession()->AcquireTransaction();
    TRef<IData> known = IDataArrayHelper::First(transaction->Query(SystemStorages(), "SYS$GRANTEE", "", true)
                                                    ->Where("DSDN", coEqual, Variant(dn), {})
                                                    ->Select(std::vector<std::string>{"ID"}));
    std::string groupID = HasRecords(known) ? Text(known, 0, "ID") : std::string();
    if (groupID.empty()) {
      // A group whose name the rules refuse, for instance one of 25 characters, is logged and
      // skipped, so that it does not stop the user's login.
      try {
        CheckName("GranteeLogin", name);
        if (IsReservedName(name)) Error("GranteeLogin", "The grantee name " + name + " is reserved for a built-in grantee");
      } catch (const EServerError& e) {
        Log()->LogError("The directory group " + dn + " is not mirrored", e.what());
        continue;
      }
      TRef<ITransaction> byName = fServer->GetSession()->AcquireTransaction();
      // The distinguished name was not found, so a grantee with this name is a different one.
      // Adding the group would leave two rows with one name, and the login finds its row by name.
      if (HasRecords(IDataArrayHelper::First(byName->Query(SystemStorages(), "SYS$GRANTEE", "", true)
                                                 ->Where("NAME", coEqual, Variant(LowerAscii(name)), {})
                                                 ->Select(std::vector<std::string>{"ID"})))) {
        Log()->LogError("The directory group " + dn + " is not mirrored",
                        "A grantee of the system is named " + LowerAscii(name) + " already");
        continue;
      }
      groupID = AddDirectoryGrantee(directoryGroups, i);
    }
    // Goes through the node's service as well, for an existing group as for one just added, since
    // the session that logs in has no grantee yet.
    root->GranteeRelationAdd(granteeID, groupID);
    changed = true;
  }
  return changed;
}

// An empty result means the login is refused; a successful one holds the grantee and its
// memberships, or the grantee alone for anonymous. A local row is checked against its stored
// password. A row with a distinguished name, or a name without a row, is put to the directory.
// Names that are empty or too long raise instead.
std::vector<TRef<IData>> TGranteeService::GranteeLogin(const std::string& userName, const std::string& password) {
  if (userName.empty())
    throw EServerError(
        std::string("Grantee Login: Authentication with empty grantee name is not allowd. Use `anonymous` instead."));
  if (Utf16Length(userName) > 20)
    throw EServerError(std::string("Grantee Login: Grantee name must not exceed 20 characters in length."));

  std::string clear;
  // An unreadable password does not end the login here: the paths below still spend a password
  // check on it, so that it takes no less time than a wrong one.
  const bool readable = Unscramble(password, clear);
  // Compared exactly: "Anonymous" is not caught here and goes through the ordinary lookup.
  if (userName == "anonymous") {
    if (!AnonymousLoginAllowed()) {
      // A closed anonymous login costs a password check too, like other refusals.
      SpendPasswordCheck(clear);
      return {};
    }
    // This grantee is made in memory from constants and not read from a row. The fields not set
    // below stay without a value.
    TRef<IData> anonymous(MakeRef<TData>().get());
    for (const char* field : {"ID", "NAME", "LABEL", "DSDN", "ENABLED", "EMAIL", "TITLE", "LOCKPER", "LANG"})
      anonymous->GetFields()->Add(field);
    anonymous->SetRecordsCount(1);
    anonymous->SetValueByName(0, "ID", Variant(kAnonymousGranteeID));
    anonymous->SetValueByName(0, "NAME", Variant("anonymous"));
    anonymous->SetValueByName(0, "LABEL", Variant("Anonymous"));
    anonymous->SetValueByName(0, "ENABLED", Variant(true));
    return {anonymous};
  }

  const std::string lowerName = LowerAscii(userName);
  // The join compares with a quoted constant and not with a column, so the grantee's row is paired
  // with the access list of the grantee class, not with the grantee's own.
  TRef<IData> grantee = IDataArrayHelper::First(fSession->AcquireTransaction()
                                                    ->Query(SystemStorages(), "SYS$GRANTEE", "", true)
                                                    ->Join("SYS$ACL", "", "left outer join")
                                                    ->On("SYS$ACL.ID", std::string("'") + kGranteeClassID + "'")
                                                    ->Where("NAME", coEqual, Variant(lowerName), {})
                                                    ->Select(std::vector<std::string>{"*"}));
  const bool known = HasRecords(grantee);
  if (known && Text(grantee, 0, "DSDN").empty()) {
    // The system storage's own check: the stored hash, or once a scrambled text of old, which is
    // then replaced by its hash.
    const std::string stored = Text(grantee, 0, "PWD");
    if (!PasswordMatches(stored, password, clear, readable)) return {};
    if (!IsPasswordHash(stored)) {
      // The old text may match although it cannot be unscrambled. Going on would store the hash of
      // an empty string as the password.
      if (!readable) return {};
      // Reached only after the old text has matched. The node's session writes, as the session
      // logging in has no grantee yet, and the next login finds a hash.
      fServer->GetSession()
          ->AcquireTransaction()
          ->Query(SystemStorages(), "SYS$GRANTEE", "", true)
          ->Where("ID", coEqual, grantee->GetValueByName(0, "ID"), {})
          ->Update(std::vector<TParameterRec>{Parameter("PWD", Variant(HashPassword(clear)))});
    }
  } else {
    TRef<IStorage> directory = fServer->GetDirectoryServicesStorage();
    TRef<IDataStorage> data = directory ? directory->GetDataStorage() : nullptr;
    // Without a configured directory, or with an unreadable password, the login ends here. The
    // check is spent so that an unknown name is not refused faster than a wrong password.
    if (!data || data->GetName().empty() || data->GetDriver().empty() || !readable) {
      SpendPasswordCheck(clear);
      return {};
    }
    TRef<IParameters> params = MakeRef<TParameters>();
    params->Add("NAME", Variant(lowerName));
    params->Add("PWD", Variant(clear));
    // The output starts at 0, which means refused, so a procedure that returns without setting it
    // lets nobody in.
    params->Add("AUTHENTICATED", Variant(int32_t(0)), "out");
    try {
      fSession->AcquireTransaction()->ExecuteProcedure({directory}, "AUTHENTICATE_GRANTEE", params);
    } catch (const std::exception& e) {
      // The login is refused, and the node's log keeps why.
      Log()->LogError("The login of " + lowerName + " through the directory-services storage failed", e.what());
      return {};
    }
    if (V2Int(params->Value("AUTHENTICATED", Variant(int32_t(0))), 0) == 0) return {};
    // A grantee with a row keeps it as stored; only a name new to the system is read from the
    // directory and added. If the directory shows no row, the result stays empty and LoginResult
    // refuses it.
    if (!known) {
      grantee = IDataArrayHelper::First(fSession->AcquireTransaction()
                                            ->Query({directory}, "SYS$GRANTEE", "", true)
                                            ->Where("NAME", coEqual, Variant(userName), {})
                                            ->Select(std::vector<std::string>{"*"}));
      if (HasRecords(grantee)) {
        const std::string name = Text(grantee, 0, "NAME");
        try {
          // The name the directory returns is what will be stored, and it may differ from the one
          // typed, so it is checked here before anything is added.
          CheckName("GranteeLogin", name);
          if (IsReservedName(name))
            Error("GranteeLogin", "The grantee name " + name + " is reserved for a built-in grantee");
        } catch (const EServerError& e) {
          Log()->LogError("The directory user " + Text(grantee, 0, "DSDN") + " cannot log in", e.what());
          return {};
        }
        // The directory's id is replaced by the new one of this system, because LoginResult reads
        // and mirrors memberships by this field.
        grantee->SetValueByName(0, "ID", Variant(AddDirectoryGrantee(grantee, 0)));
      }
    }
  }
  return LoginResult(grantee);
}

// Tests no password: the caller must have established who the user is. It does not ask the
// directory about an unknown name either, so such a name yields an empty result.
std::vector<TRef<IData>> TGranteeService::GranteeLoginTrusted(const std::string& userName) {
  TRef<IData> grantee = IDataArrayHelper::First(fSession->AcquireTransaction()
                                                    ->Query(SystemStorages(), "SYS$GRANTEE", "", true)
                                                    ->Join("SYS$ACL", "", "left outer join")
                                                    ->On("SYS$ACL.ID", std::string("'") + kGranteeClassID + "'")
                                                    ->Where("NAME", coEqual, Variant(LowerAscii(userName)), {})
                                                    ->Select(std::vector<std::string>{"*"}));
  return LoginResult(grantee);
}

// The common end of both logins: it refuses a missing or disabled grantee, mirrors the directory's
// groups and puts the memberships next to the grantee's row.
std::vector<TRef<IData>> TGranteeService::LoginResult(const TRef<IData>& grantee) {
  // A name the directory accepted but cannot show is no grantee either.
  if (!HasRecords(grantee) || !V2Bool(grantee->GetValueByName(0, "ENABLED"), false)) return {};

  const std::string id = Text(grantee, 0, "ID");
  TRef<IData> memberOf = GranteeMemberOfRead(id, "");
  const std::string dn = Text(grantee, 0, "DSDN");
  // Only a grantee with a distinguished name is mirrored, and the memberships are read a second
  // time only if that changed something. The directory read raises when the node has no directory
  // storage, which ends the login of such a grantee.
  if (!dn.empty() && MirrorDirectoryGroups(id, memberOf, GranteeMemberOfRead("", dn)))
    memberOf = GranteeMemberOfRead(id, "");
  // Null and empty differ here: an empty set is a grantee without memberships and is returned,
  // while null means the read failed.
  if (!memberOf)
    throw EServerError(
        "Querying V_GRANTEE_MEMBER_OF on storage %s returned null. Please, evaluate driver implementation. Even with "
        "no results, ExecuteSQL(...) must return an object. Null means that method failed.",
        {Variant(fServer->GetSystemStorage()->GetName())});
  // Comes last, when nothing below needs the stored password any more.
  MaskPasswords(grantee);
  return {grantee, memberOf};
}

// ---- passwords ------------------------------------------------------------------------------------

void TGranteeService::SetPassword(const std::string& method, const std::string& id, const std::string& password,
                                  const std::string* oldPassword) {
  // A null oldPassword means a reset: the old password is then not compared, while the other tests
  // stay the same.
  const bool change = oldPassword != nullptr;
  TRef<ITransaction> transaction = fServer->GetSession()->AcquireTransaction();
  std::vector<TRef<IData>> answers = transaction->Query(SystemStorages(), "SYS$GRANTEE", "", true)
                                         ->Where("ID", coEqual, Variant(id), {})
                                         ->Select(std::vector<std::string>{"*"});
  // With no answer at all the loop would not run and the update would follow untested. The null
  // entry makes the loop raise "does not exist" instead.
  if (answers.empty()) answers.push_back(nullptr);
  for (const TRef<IData>& row : answers) {
    if (!HasRecords(row)) throw EServerError("User with id %s does not exist", {Variant(id)});
    // The password of a grantee with a distinguished name is checked by the directory at login, so
    // one stored here would have no effect.
    if (!Text(row, 0, "DSDN").empty())
      throw EServerError(std::string(change ? "You can not change the pasword of an Active Directory user. Contact "
                                              "your Network Administrator!"
                                            : "You can not reset the pasword of an Active Directory user. Contact "
                                              "your Network Administrator!"));
    if (change) {
      std::string clearOld;
      const bool readable = Unscramble(*oldPassword, clearOld);
      // Uses the same test as the login, so an old scrambled entry is accepted as the old password
      // and is replaced by a hash below.
      if (!PasswordMatches(Text(row, 0, "PWD"), *oldPassword, clearOld, readable))
        throw EServerError(std::string("You can not change the pasword! Old password does not match!"));
    }
  }
  // Must succeed before the write: on failure this stays empty, and the hash of an empty string
  // would become the password.
  std::string clear;
  if (!Unscramble(password, clear))
    Error(method, "The new password is not scrambled with this deployment's password key");
  TRef<ITransaction> writing = change ? transaction : fServer->GetSession()->AcquireTransaction();
  // Only the hash is stored, and only in the system storage, which is where GranteeLogin reads it.
  // The replicating storages do not receive it.
  writing->Query(SystemStorages(), "SYS$GRANTEE", "", true)
      ->Where("ID", coEqual, Variant(id), {})
      ->Update(std::vector<TParameterRec>{Parameter("PWD", Variant(HashPassword(clear)))});
}

void TGranteeService::GranteeChangePassword(const std::string& id, const std::string& password,
                                            const std::string& oldPassword) {
  SetPassword("GranteeChangePassword", id, password, &oldPassword);
}

// The null pointer leaves out the comparison with the old password. An unknown id and a directory
// user are still refused.
void TGranteeService::GranteeResetPassword(const std::string& id, const std::string& password) {
  SetPassword("GranteeResetPassword", id, password, nullptr);
}

}  // namespace kestrova
