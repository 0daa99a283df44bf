// Client.Session.LoggedUser.cpp - the session's logged user (a file of module Client.Session): the
// user record the login loads over the session's grantee class, or the user's rows while the
// session has none, and the right "sql" it is asked for. Kept apart so that the session's own files
// need none of the grantee records.
#include <algorithm>

#include "Client.DataRecord.Grantees.h"
#include "Client.Session.h"
#include "Common.Exception.h"
#include "Common.Types.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

TSessionUser::TSessionUser(const TRef<IData>& user, int32_t row, const TRef<IData>& memberOf) : fUser(user), fRow(row) {
  if (!memberOf) return;
  for (int32_t i = 0; i < memberOf->GetRecordsCount(); ++i)
    fGroupIDs.push_back(V2Guid(memberOf->GetValueByName(i, "ID")));
}

TSessionUser::TSessionUser(const TRef<IData>& user, int32_t row, const TRef<IData>& memberOf, const TRef<TUser>& record)
    : TSessionUser(user, row, memberOf) {
  fRecord = record;
}

TSessionUser::~TSessionUser() = default;

std::string TSessionUser::GetID() const {
  return fRecord ? fRecord->GetID() : V2Guid(fUser->GetValueByName(fRow, "ID"));
}

std::string TSessionUser::GetName() const {
  return fRecord ? fRecord->GetName() : V2Str(fUser->GetValueByName(fRow, "NAME"));
}

std::string TSessionUser::GetLanguage() const {
  return fRecord ? fRecord->GetLanguage() : V2Str(fUser->GetValueByName(fRow, "LANG"));
}

bool TSessionUser::IsMemberOfID(const std::string& groupID) const {
  return std::any_of(fGroupIDs.begin(), fGroupIDs.end(),
                     [&](const std::string& id) { return IsGuidEqual(id, groupID); });
}

bool TSessionUser::IsAdministrator() const {
  if (fRecord) return fRecord->IsAdministrator();
  return AnsiSameText(GetName(), "root") || IsMemberOfID(kAdministratorsGroupID);
}

TRef<TSessionUser> TSession::MakeLoggedUser(const TRef<IData>& user, const TRef<IData>& memberOf) {
  TRef<TUser> record = MakeRef<TUser>(this, GetLoginGranteeDataClass(), nullptr);
  record->Load(user, 0, memberOf);
  record->JSMakeStrong();
  return MakeRef<TSessionUser>(user, 0, memberOf, record);
}

void TSession::ReleaseLoggedUser() noexcept { fLoggedUser = nullptr; }

// ---------------------------------------------------------------------------------------------
// The right of ad-hoc SQL

void TSession::CheckSqlRight() {
  if (!fLoggedUser) throw EClientError("TSession", "ExecuteSQL", -1, esError, "No user is logged in");
  if (TUser* user = fLoggedUser->GetUser()) {
    user->CheckRight("sql", true);
    return;
  }
  // Without the user's record the client cannot tell; the node checks again in any case.
  if (!fLoggedUser->IsAdministrator())
    throw EAccessDenied("TSession", "ExecuteSQL", -1, esError, "The logged user may not run ad-hoc SQL");
}

}  // namespace kestrova
