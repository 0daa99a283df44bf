// Session.Socket.Information.cpp - the session's operations on what it knows of itself and its
// node, session-level SQL, sequence generators, saved searches, and grantees with their relations,
// passwords and languages. Each is one request of the table; every error propagates.
#include <memory>

#include "Common.Data.h"
#include "Common.NamedProperties.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"
#include "Session.Socket.Internal.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"

namespace kestrova {

namespace {

// Request 136 or 137: the statement's output values come back in params.
TRef<IData> RunSQL(TClientSession& session, int32_t code, const TRef<ITransaction>& transaction,
                   const std::vector<TRef<IStorage>>& storages, const std::string& sql, const TRef<IParameters>& params) {
  // An empty transaction reference makes the request run with identifier 0. The storages travel as
  // names, so the node has to resolve them itself.
  TSessionRequest request(session, code, transaction);
  request.Add("storage", GetStorageNames(storages));
  request.Add("sql", Variant(sql));
  // Without a parameter list the key is left out altogether, and the answer is then not searched
  // for output values either.
  if (params) request.Add("params", Variant::FromInterface(params.get()));
  request.Post();
  // The existence check comes first because Result raises on a missing key. A statement without
  // output values may therefore answer nothing here, and the caller's list keeps the values that
  // were sent.
  if (params && request.Response.GetResults()->Exists("params"))
    params->FromString(VarToStr(request.Result("params")));
  // The rows come from attachment 0. A statement that yields none gives an empty result set, not
  // an error.
  return request.ResultSet();
}

// Requests 1101 and 1102.
void PostSearch(TClientSession& session, int32_t code, const std::string& searchID, const TRef<IParameters>& attributes,
                TStream* queries) {
  // Adding and editing a search send the same three values and differ only in the request code, so
  // a change to the keys here affects both. No transaction is passed, so the request carries
  // identifier 0.
  TSessionRequest request(session, code);
  request.Add("ID", Variant(searchID));
  request.Add("fields", Variant::FromInterface(attributes.get()));
  request.Add("DEFINITION", queries);
  request.Post();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session information

TRef<INamedProperties> TClientSession::ServerInfo() {
  // The answer is unpacked in two steps: the reply fills a parameter list, and the text under
  // "systemInfo" is then parsed into named properties. The caller gets a new object on each call,
  // so changing it does not touch the session.
  TRef<TParameters> results = MakeRef<TParameters>();
  Post(TRequests::LicenseServerInfo, nullptr, results.get());
  TRef<TNamedProperties> info = MakeRef<TNamedProperties>();
  info->FromString(VarToStr(results->Value("systemInfo")));
  // The interface reference is made while the local one still holds the object, so the object
  // outlives the return.
  return TRef<INamedProperties>(info.get());
}

// The question goes straight to the connection and not through Post, unlike the other operations
// that ask the node for something.
TDateTime TClientSession::ServerTime() { return fSocketConnection->ServerTime(); }

// This hands out the session's own collection, not a copy, so what a caller does to it is seen by
// the session and by other callers.
TRef<ITransactions> TClientSession::Transactions() { return TRef<ITransactions>(fTransactions.get()); }

// Each call makes a new transaction object tied to this session by a plain pointer. Starting it is
// not done in this method.
TRef<ITransaction> TClientSession::AcquireTransaction() {
  return TRef<ITransaction>(MakeRef<TTransaction>(this).get());
}

// ---------------------------------------------------------------------------------------------
// SQL

TRef<IData> TClientSession::ExecuteSQL(const TRef<ITransaction>& transaction,
                                       const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                       const TRef<IParameters>& sqlParams) {
  // The caller's parameter list is both input and output: RunSQL sends it and then loads the
  // answered values into the same object. Pass a list that may be overwritten.
  return RunSQL(*this, TRequests::RecordQueryRunsql, transaction, storages, sql, sqlParams);
}

TRef<IData> TClientSession::ExecuteSQLProcedure(const TRef<ITransaction>& transaction,
                                                const std::vector<TRef<IStorage>>& storages,
                                                const std::string& sqlProc, const TRef<IParameters>& sqlParams) {
  // The procedure text travels under the same "sql" key as a plain statement. The request code
  // alone tells the node which of the two it is.
  return RunSQL(*this, TRequests::RecordQueryRunproc, transaction, storages, sqlProc, sqlParams);
}

// ---------------------------------------------------------------------------------------------
// Generators

TRef<IData> TClientSession::GeneratorsRead() {
  TSessionRequest request(*this, TRequests::GeneratorRead);
  request.Post();
  return request.ResultSet();
}

// The identifier is chosen by the caller and nothing is returned. Start and increment are sent
// unchecked, so a zero or negative value is left for the node to accept or refuse.
void TClientSession::GeneratorAdd(const std::string& id, const std::string& name, const std::string& code,
                                  int32_t start, int32_t increment) {
  Post(TRequests::GeneratorAdd, {{"ID", Variant(id)},
                                 {"NAME", Variant(name)},
                                 {"CODE", Variant(code)},
                                 {"STARTWITH", Variant(start)},
                                 {"INCREMENTBY", Variant(increment)}});
}

// The full set of values goes out each time, and there is no way here to leave one out. A caller
// that changes only the increment must also supply the current name, code and start.
void TClientSession::GeneratorEdit(const std::string& id, const std::string& name, const std::string& code,
                                   int32_t start, int32_t increment, bool forceUpdate) {
  Post(TRequests::GeneratorEdit, {{"ID", Variant(id)},
                                  {"NAME", Variant(name)},
                                  {"CODE", Variant(code)},
                                  {"STARTWITH", Variant(start)},
                                  {"INCREMENTBY", Variant(increment)},
                                  {"FORCE", Variant(forceUpdate)}});
}

void TClientSession::GeneratorDelete(const std::string& id, const std::string& name) {
  Post(TRequests::GeneratorDelete, {{"ID", Variant(id)}, {"NAME", Variant(name)}});
}

// The generator is addressed by its name here, not by the identifier that editing and deleting use
// as well. The value is returned as the variant that arrived, so converting it to a number or text
// is up to the caller.
Variant TClientSession::GeneratorNextValue(const std::string& name) {
  TRef<TParameters> results = MakeRef<TParameters>();
  Post(TRequests::GeneratorNext, {{"NAME", Variant(name)}}, results.get());
  return results->Value("VALUE");
}

// ---------------------------------------------------------------------------------------------
// Saved searches

TRef<IData> TClientSession::SearchesRead(const std::string& granteeID) {
  // The grantee is sent even when the string is empty, so an empty identifier is a value the node
  // sees and not a missing filter.
  TSessionRequest request(*this, TRequests::SearchRead);
  request.Add("GRANTEE", Variant(granteeID));
  request.Post();
  return request.ResultSet();
}

void TClientSession::SearchAdd(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) {
  PostSearch(*this, TRequests::SearchAdd, searchID, attributes, queries);
}

void TClientSession::SearchEdit(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) {
  PostSearch(*this, TRequests::SearchEdit, searchID, attributes, queries);
}

void TClientSession::SearchDelete(const std::string& searchID) {
  Post(TRequests::SearchDelete, {{"ID", Variant(searchID)}});
}

void TClientSession::SearchGetDefinition(const std::string& searchID, TStream* queries) {
  // The check stands before the request, so a call without a target fails locally and costs no
  // round trip.
  if (!queries) throw EArgumentException("SearchGetDefinition needs a stream for the definition");
  TRef<TParameters> results = MakeRef<TParameters>();
  Post(TRequests::SearchDefinition, {{"ID", Variant(searchID)}}, results.get());
  // The node keeps the definition as it was sent and answers it compressed.
  const std::unique_ptr<TMemoryStream> compressed = TVarUtils::VariantToStream(results->Value("DEFINITION"), true);
  // The target is written only here, after the request has succeeded and the value has been turned
  // into a stream. An error in either earlier step leaves the caller's stream untouched.
  DecompressStream(compressed.get(), *queries);
}

// This replaces the definition alone, while SearchEdit sends the attributes along with it. The
// parameter-list form of Post takes variants, so the stream is converted first. It is sent as
// given, without compression, although reading it back gives compressed data.
void TClientSession::SearchSetDefinition(const std::string& searchID, TStream* queries) {
  Post(TRequests::SearchDefinitionSet,
       {{"ID", Variant(searchID)}, {"DEFINITION", TVarUtils::StreamToVariant(queries)}});
}

// ---------------------------------------------------------------------------------------------
// Grantees

TRef<IData> TClientSession::GranteesRead() {
  // No "TYP" is sent, which is the one difference from the overload below: the node is given no
  // type to select by.
  TSessionRequest request(*this, TRequests::GranteeRead);
  request.Post();
  return request.ResultSet();
}

TRef<IData> TClientSession::GranteesRead(uint16_t granteeType) {
  TSessionRequest request(*this, TRequests::GranteeRead);
  // The type is widened to a signed 32-bit value before it is wrapped, so even 65535 stays
  // positive. PostGrantee sends the type in the same form.
  request.Add("TYP", Variant(int32_t(granteeType)));
  request.Post();
  return request.ResultSet();
}

void TClientSession::GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                                const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                const std::string& description, const std::string& occupation,
                                const std::string& title, const std::string& email, int32_t lockingPeriod) {
  // Adding and editing share PostGrantee and differ only in the code. Several neighbouring
  // arguments are strings, so a swapped pair would still compile; keep the order equal to the
  // declaration.
  PostGrantee(TRequests::GranteeAdd, id, name, label, distinguishedName, enabled, granteeType, description, occupation,
              title, email, lockingPeriod);
}

void TClientSession::GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                                 const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                 const std::string& description, const std::string& occupation,
                                 const std::string& title, const std::string& email, int32_t lockingPeriod) {
  PostGrantee(TRequests::GranteeEdit, id, name, label, distinguishedName, enabled, granteeType, description, occupation,
              title, email, lockingPeriod);
}

void TClientSession::GranteeDelete(const std::string& id) {
  Post(TRequests::GranteeDelete, {{"ID", Variant(id)}});
}

// This and GranteeMemberOfRead send the same two keys and differ in the request code, which alone
// sets the direction of the relation that is read.
TRef<IData> TClientSession::GranteeMembersRead(const std::string& granteeID, const std::string& dsdn) {
  TSessionRequest request(*this, TRequests::GranteeMembers);
  request.Add("ID", Variant(granteeID));
  request.Add("DSDN", Variant(dsdn));
  request.Post();
  return request.ResultSet();
}

TRef<IData> TClientSession::GranteeMemberOfRead(const std::string& granteeID, const std::string& dsdn) {
  TSessionRequest request(*this, TRequests::GranteeMemberof);
  request.Add("ID", Variant(granteeID));
  request.Add("DSDN", Variant(dsdn));
  request.Post();
  return request.ResultSet();
}

// Both ends of the relation are given by identifier, the member first and its parent second. Both
// are strings, so swapping them compiles and asks for the opposite relation.
void TClientSession::GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) {
  Post(TRequests::GranteeRelationAdd, {{"GRANTEE", Variant(granteeID)}, {"GRANTEE_PARENT", Variant(granteeParentID)}});
}

void TClientSession::GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) {
  Post(TRequests::GranteeRelationDelete,
       {{"GRANTEE", Variant(granteeID)}, {"GRANTEE_PARENT", Variant(granteeParentID)}});
}

void TClientSession::GranteeChangePassword(const std::string& id, const std::string& password,
                                           const std::string& oldPassword) {
  // A refused change raises out of Post, so the password kept for the relogin is replaced only
  // once the node has accepted the new one.
  Post(TRequests::GranteePasswordChange,
       {{"ID", Variant(id)}, {"PWD", Variant(password)}, {"OLD_PWD", Variant(oldPassword)}});
  // The relogin after a reconnect must give the password the node now expects.
  KeepOwnPassword(id, password);
}

// Unlike a change, a reset does not send the old password. The kept password is still updated,
// because a grantee may reset their own.
void TClientSession::GranteeResetPassword(const std::string& id, const std::string& password) {
  Post(TRequests::GranteePasswordReset, {{"ID", Variant(id)}, {"PWD", Variant(password)}});
  KeepOwnPassword(id, password);
}

void TClientSession::GranteeChangeLanguage(const std::string& id, const std::string& language) {
  Post(TRequests::GranteeLanguageChange, {{"ID", Variant(id)}, {"LANG", Variant(language)}});
}

void TClientSession::PostGrantee(int32_t code, const std::string& id, const std::string& name, const std::string& label,
                                 const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                 const std::string& description, const std::string& occupation,
                                 const std::string& title, const std::string& email, int32_t lockingPeriod) {
  // These keys serve both adding and editing, so a field added here reaches both requests. Every
  // value is sent each time, including empty strings and a zero locking period.
  Post(code, {{"ID", Variant(id)},
              {"NAME", Variant(name)},
              {"LABEL", Variant(label)},
              {"DSDN", Variant(distinguishedName)},
              {"ENABLED", Variant(enabled)},
              {"TYP", Variant(int32_t(granteeType))},
              {"DESCRIPTION", Variant(description)},
              {"OCCUPATION", Variant(occupation)},
              {"TITLE", Variant(title)},
              {"EMAIL", Variant(email)},
              {"LOCKPER", Variant(lockingPeriod)}});
}

// The session's password changes only when the identifier is its own. SameText ignores case, so
// with fGranteeID "ab12" a call for "AB12" updates it and one for "CD34" does not. The test for an
// empty fGranteeID keeps two empty identifiers from counting as a match.
void TClientSession::KeepOwnPassword(const std::string& id, const std::string& password) {
  if (!fGranteeID.empty() && SameText(id, fGranteeID)) fGranteePassword = password;
}

std::string TClientSession::CheckForOpenedSessions() {
  TRef<TParameters> results = MakeRef<TParameters>();
  Post(TRequests::SessionsRead, nullptr, results.get());
  // An answer without "openedSessions" is read as an empty string, so callers cannot tell a
  // missing entry from an empty one.
  return results->Exists("openedSessions") ? VarToStr(results->Value("openedSessions")) : std::string();
}

}  // namespace kestrova
