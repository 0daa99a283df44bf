// Session.Socket.Information.test.cpp - the session's information, SQL, generator, saved-search
// and grantee operations against the test server: each request's code, names, values and
// transaction identifier, the results read back (mandatory ones missing, result sets from empty
// or missing attachments), the definitions of saved searches byte for byte, and the password kept
// for the relogin after the user changes its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.NamedProperties.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"
#include "FakeStorage.h"
#include "SessionTest.h"
#include "TestErrorOf.h"

namespace kestrova {
namespace {

using test::ErrorOf;
using test::TCannedAnswer;
using test::TReceivedRequest;
using test::TTestSessionServer;

// Builds the storage list that the SQL tests pass in. The storages share one identifier of 32 ones
// and differ in their names, which is enough here because the tests compare the names that arrive
// under "storage".
std::vector<TRef<IStorage>> Storages(std::initializer_list<const char*> names) {
  std::vector<TRef<IStorage>> storages;
  // The reference from MakeRef is a temporary that lives to the end of the statement, so the
  // TRef<IStorage> made from its raw pointer has hold of the object before the temporary lets go.
  for (const char* name : names)
    storages.push_back(TRef<IStorage>(MakeRef<TFakeStorage>(std::string(32, '1'), name).get()));
  return storages;
}

using SessionInformationTest = SessionOnTestServerTest;

// Table-driven: a row pairs one call on the session with the request code and the named values it
// must produce. No answers are canned here, so the operations listed must also return without
// raising when the reply carries no results.
TEST_F(SessionInformationTest, EachOperationSendsItsRowWithItsArgumentsUnderTheirNames) {
  // The text in what goes to SCOPED_TRACE, so a failure inside the shared loop tells which row it
  // belongs to. An empty params means that the request carries no arguments.
  struct TCase {
    const char* what;
    std::function<void()> call;
    int32_t code;
    TNamedValues params;
  };
  // The lambdas capture by reference and reach fSession through the fixture; nothing is sent until
  // the loop invokes them. Where an operation has an optional argument, both forms are listed:
  // GranteesRead() sends no TYP at all, while GranteesRead(2) sends TYP = 2. The GranteeEdit row
  // shows that empty texts and a zero LOCKPER are still sent under their names instead of being
  // left out.
  const std::vector<TCase> cases = {
      {"GeneratorsRead", [&] { fSession->GeneratorsRead(); }, TRequests::GeneratorRead, {}},
      {"GeneratorAdd", [&] { fSession->GeneratorAdd("G1", "Orders", "ORD", 5, 3); }, TRequests::GeneratorAdd,
       {{"ID", Variant("G1")}, {"NAME", Variant("Orders")}, {"CODE", Variant("ORD")}, {"STARTWITH", Variant(5)},
        {"INCREMENTBY", Variant(3)}}},
      {"GeneratorEdit", [&] { fSession->GeneratorEdit("G1", "Orders", "ORD", -1, 10, true); },
       TRequests::GeneratorEdit,
       {{"ID", Variant("G1")}, {"NAME", Variant("Orders")}, {"CODE", Variant("ORD")}, {"STARTWITH", Variant(-1)},
        {"INCREMENTBY", Variant(10)}, {"FORCE", Variant(true)}}},
      {"GeneratorDelete", [&] { fSession->GeneratorDelete("G1", "Orders"); }, TRequests::GeneratorDelete,
       {{"ID", Variant("G1")}, {"NAME", Variant("Orders")}}},
      {"SearchesRead", [&] { fSession->SearchesRead("U7"); }, TRequests::SearchRead, {{"GRANTEE", Variant("U7")}}},
      {"SearchDelete", [&] { fSession->SearchDelete("S1"); }, TRequests::SearchDelete, {{"ID", Variant("S1")}}},
      {"GranteesRead of all", [&] { fSession->GranteesRead(); }, TRequests::GranteeRead, {}},
      {"GranteesRead of groups", [&] { fSession->GranteesRead(2); }, TRequests::GranteeRead, {{"TYP", Variant(2)}}},
      {"GranteeAdd",
       [&] {
         // The text arguments all differ, so two of them swapped on their way into the request
         // would show up as a wrong value under a name. The GranteeEdit row could not show that,
         // as most of its texts are empty.
         fSession->GranteeAdd("U9", "ann", "Ann", "cn=ann", false, 1, "the desc", "clerk", "Dr.", "ann@example.org",
                              30);
       },
       TRequests::GranteeAdd,
       {{"ID", Variant("U9")}, {"NAME", Variant("ann")}, {"LABEL", Variant("Ann")}, {"DSDN", Variant("cn=ann")},
        {"ENABLED", Variant(false)}, {"TYP", Variant(1)}, {"DESCRIPTION", Variant("the desc")},
        {"OCCUPATION", Variant("clerk")}, {"TITLE", Variant("Dr.")}, {"EMAIL", Variant("ann@example.org")},
        {"LOCKPER", Variant(30)}}},
      {"GranteeEdit",
       [&] { fSession->GranteeEdit("G2", "staff", "Staff", "", true, 2, "", "", "", "", 0); }, TRequests::GranteeEdit,
       {{"ID", Variant("G2")}, {"NAME", Variant("staff")}, {"LABEL", Variant("Staff")}, {"DSDN", Variant("")},
        {"ENABLED", Variant(true)}, {"TYP", Variant(2)}, {"DESCRIPTION", Variant("")}, {"OCCUPATION", Variant("")},
        {"TITLE", Variant("")}, {"EMAIL", Variant("")}, {"LOCKPER", Variant(0)}}},
      {"GranteeDelete", [&] { fSession->GranteeDelete("U9"); }, TRequests::GranteeDelete, {{"ID", Variant("U9")}}},
      {"GranteeMembersRead", [&] { fSession->GranteeMembersRead("G2", "cn=staff"); }, TRequests::GranteeMembers,
       {{"ID", Variant("G2")}, {"DSDN", Variant("cn=staff")}}},
      {"GranteeMemberOfRead", [&] { fSession->GranteeMemberOfRead("U9", "cn=ann"); }, TRequests::GranteeMemberof,
       {{"ID", Variant("U9")}, {"DSDN", Variant("cn=ann")}}},
      {"GranteeRelationAdd", [&] { fSession->GranteeRelationAdd("U9", "G2"); }, TRequests::GranteeRelationAdd,
       {{"GRANTEE", Variant("U9")}, {"GRANTEE_PARENT", Variant("G2")}}},
      {"GranteeRelationDelete", [&] { fSession->GranteeRelationDelete("U9", "G2"); },
       TRequests::GranteeRelationDelete, {{"GRANTEE", Variant("U9")}, {"GRANTEE_PARENT", Variant("G2")}}},
      {"GranteeChangePassword", [&] { fSession->GranteeChangePassword("U9", "new", "old"); },
       TRequests::GranteePasswordChange, {{"ID", Variant("U9")}, {"PWD", Variant("new")}, {"OLD_PWD", Variant("old")}}},
      {"GranteeResetPassword", [&] { fSession->GranteeResetPassword("U9", "reset"); },
       TRequests::GranteePasswordReset, {{"ID", Variant("U9")}, {"PWD", Variant("reset")}}},
      {"GranteeChangeLanguage", [&] { fSession->GranteeChangeLanguage("U9", "de"); },
       TRequests::GranteeLanguageChange, {{"ID", Variant("U9")}, {"LANG", Variant("de")}}},
      {"CheckForOpenedSessions", [&] { fSession->CheckForOpenedSessions(); }, TRequests::SessionsRead, {}},
  };
  // The calls run in table order against one session. The 0 handed to ExpectSent is the
  // transaction identifier, as these operations run outside a transaction.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.call();
    ExpectSent(Only(c.code), 0, c.params);
  }
}

// Separates mandatory results from optional ones. A canned answer serves a single request; the
// next request of that code gets a reply without results, and several checks below use this to
// produce the missing-value case.
TEST_F(SessionInformationTest, ResultsAreReadByNameAndAMissingMandatoryOneRaises) {
  // Wraps named results into an answer without an attachment or an error, so the steps below show
  // just the values that matter.
  auto answer = [](TNamedValues results) {
    TCannedAnswer a;
    a.Results = std::move(results);
    return a;
  };
  // The next value comes as the node sent it.
  Server().Answer(TRequests::GeneratorNext, answer({{"VALUE", Variant(int64_t(7000000000))}}));
  // 7000000000 is above 2147483647, the largest 32-bit signed value, so a narrowing anywhere on
  // the way would change the number.
  const Variant number = fSession->GeneratorNextValue("Orders");
  EXPECT_EQ(VarToInt64(number), 7000000000);
  Server().Answer(TRequests::GeneratorNext, answer({{"VALUE", Variant("ORD-7")}}));
  // The same operation may yield a text such as "ORD-7", which is why it returns a Variant and the
  // caller chooses the conversion.
  EXPECT_EQ(VarToStr(fSession->GeneratorNextValue("Orders")), "ORD-7");
  Server().Answer(TRequests::GeneratorNext, answer({}));
  EXPECT_EQ(ErrorOf([&] { fSession->GeneratorNextValue("Orders"); }), "Mandatory parameter VALUE is missing");

  Server().Answer(TRequests::SessionsRead, answer({{"openedSessions", Variant("2 on ws-4")}}));
  EXPECT_EQ(fSession->CheckForOpenedSessions(), "2 on ws-4");
  // The canned answer was used up by the call above, so this reply has no openedSessions. That
  // result is optional: its absence reads as an empty text, not as an error.
  EXPECT_EQ(fSession->CheckForOpenedSessions(), "");

  // The server information travels as one text result, the serialised property list, and
  // ServerInfo has to parse it back into properties.
  TRef<TNamedProperties> info = MakeRef<TNamedProperties>();
  info->Add("serverVersion", Variant("1.3.18"), "");
  info->Add("systemName", Variant("Kestrova test"), "");
  Server().Answer(TRequests::LicenseServerInfo, answer({{"systemInfo", Variant(info->ToString())}}));
  // Drops the requests of the generator and session checks above, so that the look at the
  // LicenseServerInfo request further down starts from an empty record.
  Server().ClearReceived();
  TRef<INamedProperties> read = fSession->ServerInfo();
  ASSERT_EQ(read->Count(), 2);
  EXPECT_EQ(VarToStr(read->Get("serverVersion")->GetValue()), "1.3.18");
  EXPECT_EQ(VarToStr(read->Get("systemName")->GetValue()), "Kestrova test");
  EXPECT_EQ(Only(TRequests::LicenseServerInfo).Names, std::vector<std::string>{});
  // The answer with systemInfo has been consumed, so this second call meets a reply without it.
  // Unlike openedSessions, this result is mandatory and its absence raises.
  EXPECT_EQ(ErrorOf([&] { fSession->ServerInfo(); }), "Mandatory parameter systemInfo is missing");

  // The connection's estimate of the node's clock follows the last answer.
  EXPECT_NEAR(fSession->ServerTime(), NowUTC(), 5.0 / 86400);
}

// Runs six reads against three kinds of answer, 18 combinations in all. A caller gets a usable
// result set in each of them and need not test for null.
TEST_F(SessionInformationTest, AReadGivesTheResultSetOfItsFirstAttachmentAndAnEmptyOneWithoutIt) {
  struct TCase {
    const char* what;
    std::vector<std::string> attachments;
    int32_t records;
  };
  // An attachment of zero length and no attachment at all are different replies on the wire, yet
  // both must come out as a set of 0 records.
  const std::vector<TCase> cases = {
      {"two rows", {ResultSetBytes({"ID", "NAME"}, {{"1", "ann"}, {"2", "bob"}})}, 2},
      {"an empty attachment", {""}, 0},
      {"no attachment", {}, 0},
  };
  // The order must match codes below, since the loop pairs the two lists by index. GranteesRead
  // appears twice because its two forms share one request code but send different arguments.
  const std::vector<std::function<TRef<IData>()>> reads = {
      [&] { return fSession->GranteesRead(); },
      [&] { return fSession->GranteesRead(1); },
      [&] { return fSession->GeneratorsRead(); },
      [&] { return fSession->SearchesRead("U1"); },
      [&] { return fSession->GranteeMembersRead("G1", ""); },
      [&] { return fSession->GranteeMemberOfRead("U1", ""); },
  };
  // Entry i is the request code of reads[i]. A read added above without its code here would have
  // its answer canned under the wrong code, or would index past the end of this list.
  const std::vector<int32_t> codes = {TRequests::GranteeRead,    TRequests::GranteeRead,
                                      TRequests::GeneratorRead,  TRequests::SearchRead,
                                      TRequests::GranteeMembers, TRequests::GranteeMemberof};
  for (const TCase& c : cases)
    for (size_t i = 0; i < reads.size(); ++i) {
      SCOPED_TRACE(std::string(c.what) + ", read " + std::to_string(i));
      TCannedAnswer answer;
      answer.Attachments = c.attachments;
      Server().Answer(codes[i], answer);
      TRef<IData> set = reads[i]();
      // An assertion that stops the test, because the lines after it dereference the set.
      ASSERT_TRUE(set);
      EXPECT_EQ(set->GetRecordsCount(), c.records);
      // Rows count from 0, so row 1 is the second one, "bob". The empty sets have no such row,
      // hence the guard.
      if (c.records) {
        EXPECT_EQ(VarToStr(set->GetValueByName(1, "NAME")), "bob");
      }
    }
}

// ---- SQL -----------------------------------------------------------------------------------

TEST_F(SessionInformationTest, ExecuteSQLSendsTheStatementInItsTransactionAndTakesBackTheParameters) {
  // The transaction is started once, with the answer canned beforehand so that its identifier is
  // known to be 42, and is then shared by the cases that run inside a transaction.
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  TCannedAnswer started;
  started.Results = {{"transactionId", Variant(int64_t(42))}};
  Server().Answer(TRequests::TransactionStart, started);
  transaction->Start();
  // Removes the start request from the record, leaving the SQL requests to be examined alone.
  Server().ClearReceived();

  // The list that the server side hands back: OUT_TOTAL now holds 12, where the caller's list
  // sends it without a value.
  TRef<TParameters> returned = MakeRef<TParameters>();
  returned->Add("OUT_TOTAL", Variant(int64_t(12)));
  returned->Add("NAME", Variant("ann"));
  struct TCase {
    const char* what;
    int32_t code;
    bool inTransaction;
    bool withParams;
    bool answerParams;
  };
  // The cases mix statement and procedure, transaction or none, and parameters or none. In the
  // last one the answer carries parameters although the caller gave no list, which must be
  // tolerated.
  const std::vector<TCase> cases = {
      {"a statement outside a transaction", TRequests::RecordQueryRunsql, false, false, false},
      {"a statement with parameters, none returned", TRequests::RecordQueryRunsql, true, true, false},
      {"a statement whose parameters come back", TRequests::RecordQueryRunsql, true, true, true},
      {"a procedure whose parameters come back", TRequests::RecordQueryRunproc, false, true, true},
      {"a procedure without parameters", TRequests::RecordQueryRunproc, true, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays null when the case has no parameters, so the TRef<IParameters> built from it below is
    // null too and stands for a call without a list.
    TRef<TParameters> params;
    if (c.withParams) {
      params = MakeRef<TParameters>();
      params->Add("NAME", Variant("ann"));
      // An output parameter goes out without a value. It still has to travel, as the count of 2 in
      // the sent list checks further down.
      params->Add("OUT_TOTAL", Variant());
    }
    TCannedAnswer answer;
    if (c.answerParams) answer.Results = {{"params", Variant(returned->ToString())}};
    answer.Attachments = {ResultSetBytes({"ID"}, {{"a"}, {"b"}})};
    Server().Answer(c.code, answer);
    // A null reference means outside any transaction, and the request then carries the identifier
    // 0 instead of 42.
    const TRef<ITransaction> in = c.inTransaction ? transaction : TRef<ITransaction>();
    const std::string sql = "select ID from T where NAME = :NAME";
    TRef<IData> set = c.code == TRequests::RecordQueryRunsql
                          ? fSession->ExecuteSQL(in, Storages({"Main", "Arch1"}), sql, TRef<IParameters>(params.get()))
                          : fSession->ExecuteSQLProcedure(in, Storages({"Main", "Arch1"}), sql,
                                                          TRef<IParameters>(params.get()));
    EXPECT_EQ(set->GetRecordsCount(), 2);
    const TReceivedRequest request = Only(c.code);
    EXPECT_EQ(request.TransactionID, c.inTransaction ? 42 : 0);
    // Without a list the name "params" is absent from the request altogether; it is not sent with
    // an empty value.
    const std::vector<std::string> names =
        c.withParams ? std::vector<std::string>{"storage", "sql", "params"} : std::vector<std::string>{"storage", "sql"};
    EXPECT_EQ(request.Names, names);
    const std::vector<std::string> storageNames = TVarUtils::VariantToStringArray(request.Value("storage"));
    EXPECT_EQ(storageNames, (std::vector<std::string>{"Main", "Arch1"}));
    EXPECT_EQ(VarToStr(request.Value("sql")), sql);
    if (!c.withParams) continue;
    // The list travels as a nested object and arrives as its JSON text.
    TRef<TParameters> sent = MakeRef<TParameters>();
    sent->FromString(VarToStr(request.Value("params")));
    ASSERT_EQ(sent->Count(), 2);
    EXPECT_EQ(VarToStr(sent->Value("NAME")), "ann");
    // When parameters come back, the caller's own list object takes them over, so its text equals
    // that of the returned list, with OUT_TOTAL at 12. Otherwise it keeps what the caller put in:
    // two entries, OUT_TOTAL still without a value.
    if (c.answerParams) {
      EXPECT_EQ(params->ToString(), returned->ToString());
    } else {
      EXPECT_EQ(params->Count(), 2);
      EXPECT_FALSE(VarHasValue(params->Value("OUT_TOTAL")));
    }
  }
}

TEST_F(SessionInformationTest, ExecuteSQLWithoutAResultSetGivesAnEmptyOneAndAServerErrorPasses) {
  // Covers a statement such as an update, which yields no rows: with no attachment or an empty
  // one, the caller still gets a non-null set of 0 records.
  for (const std::vector<std::string>& attachments : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    TCannedAnswer answer;
    answer.Attachments = attachments;
    Server().Answer(TRequests::RecordQueryRunsql, answer);
    TRef<IData> set = fSession->ExecuteSQL(nullptr, Storages({"Main"}), "update T set A = 1", nullptr);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->GetRecordsCount(), 0);
  }
  TCannedAnswer failed;
  // The error travels as text in the answer. The session has to rebuild it from that text and
  // raise it on the client with its class and message kept.
  failed.Error = EServerError("TServerSession", "ExecuteSQL", 0, esError, "no such table: T").Data()->Text();
  Server().Answer(TRequests::RecordQueryRunproc, failed);
  // Catching the exact class checks the type as well as the message: any other exception would
  // leave this block and fail the test. The ADD_FAILURE is reached only if the call returns
  // normally.
  try {
    fSession->ExecuteSQLProcedure(nullptr, Storages({"Main"}), "P", nullptr);
    ADD_FAILURE() << "no error";
  } catch (const EServerError& error) {
    EXPECT_EQ(error.Message(), "no such table: T");
  }
}

// ---- saved searches ------------------------------------------------------------------------

TEST_F(SessionInformationTest, ADefinitionTravelsByteForByteFromItsStartAndComesBackDecompressed) {
  // A definition is handled as plain bytes, so the cases go beyond text: zero bytes, bytes above
  // 127, a size of 1 MB and no content at all.
  std::string large(1 << 20, '\0');
  // 7919 is odd, so 256 consecutive positions with the same i >> 9 run through all 256 byte
  // values. The i >> 9 term shifts the pattern by one every 512 bytes: position 0 holds 0,
  // position 1 holds 239 (7919 & 0xFF) and position 512 holds 1. A lost or misplaced block would
  // thus tend to show in the comparison.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919 + (i >> 9)) & 0xFF);
  struct TCase {
    const char* what;
    std::string bytes;
  };
  const std::vector<TCase> cases = {
      {"ASCII", R"([{"from":[{"table":"ORDERS"}]}])"},
      {"non-ASCII text", "[{\"where\":[{\"value\":\"Größe ≥ 3 – 日本\"}]}]"},
      {"1 MB of any bytes", large},
      {"empty", ""},
  };
  TRef<TParameters> attributes = MakeRef<TParameters>();
  attributes->Add("LABEL", Variant("Open orders"));
  attributes->Add("SHARED", Variant(true));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each stream is at its end: the whole content goes, from position 0.
    TMemoryStream queries(c.bytes);
    queries.SetPosition(queries.GetSize());
    fSession->SearchAdd("S1", TRef<IParameters>(attributes.get()), &queries);
    TReceivedRequest add = Only(TRequests::SearchAdd);
    // The position is put at the end again before the next call, so the outcome does not depend on
    // where the previous call left the shared stream.
    queries.SetPosition(queries.GetSize());
    fSession->SearchEdit("S1", TRef<IParameters>(attributes.get()), &queries);
    TReceivedRequest edit = Only(TRequests::SearchEdit);
    queries.SetPosition(queries.GetSize());
    fSession->SearchSetDefinition("S1", &queries);
    TReceivedRequest set = Only(TRequests::SearchDefinitionSet);
    for (const TReceivedRequest* r : {&add, &edit, &set}) {
      EXPECT_EQ(VarToStr(r->Value("ID")), "S1");
      // On the way to the server the definition is compared with the raw content, so it is sent
      // uncompressed. Compression applies to the way back alone.
      EXPECT_EQ(TVarUtils::VariantArrayToBytes(r->Value("DEFINITION")), c.bytes);
    }
    // The attributes belong to adding and editing; setting the definition sends just ID and
    // DEFINITION, as checked after this loop.
    for (const TReceivedRequest* r : {&add, &edit}) {
      TRef<TParameters> fields = MakeRef<TParameters>();
      fields->FromString(VarToStr(r->Value("fields")));
      EXPECT_EQ(fields->ToString(), attributes->ToString());
    }
    EXPECT_EQ(set.Names, (std::vector<std::string>{"ID", "DEFINITION"}));

    std::unique_ptr<TMemoryStream> source = std::make_unique<TMemoryStream>(c.bytes);
    // Prepares the answer in the form SearchGetDefinition expects, the compressed content as a
    // byte array. The read below must yield the original bytes, also for the empty definition.
    const std::unique_ptr<TMemoryStream> compressed = CompressStream(source.get());
    TCannedAnswer answer;
    answer.Results = {{"DEFINITION", TVarUtils::BytesToVariantArray(compressed->Bytes())}};
    Server().Answer(TRequests::SearchDefinition, answer);
    TMemoryStream read;
    fSession->SearchGetDefinition("S1", &read);
    EXPECT_EQ(read.Bytes(), c.bytes);
    EXPECT_EQ(Only(TRequests::SearchDefinition).Names, std::vector<std::string>{"ID"});
  }
}

TEST_F(SessionInformationTest, ADefinitionThatDoesNotDecompressOrIsMissingRaises) {
  TCannedAnswer corrupt;
  // This text is no valid compressed data, so decompression must raise instead of passing the raw
  // bytes on as a definition.
  corrupt.Results = {{"DEFINITION", TVarUtils::BytesToVariantArray("plain text, not zlib")}};
  Server().Answer(TRequests::SearchDefinition, corrupt);
  TMemoryStream read;
  try {
    fSession->SearchGetDefinition("S1", &read);
    ADD_FAILURE() << "no error";
  } catch (const Exception& error) {
    // The error is caught by its base class, so the actual class is checked through its name.
    EXPECT_EQ(error.ClassName(), "EZDecompressionError");
  }
  // No second answer was canned, so DEFINITION is absent here. That is reported as a missing
  // mandatory parameter, distinct from the decompression error above.
  EXPECT_EQ(ErrorOf([&] { fSession->SearchGetDefinition("S1", &read); }), "Mandatory parameter DEFINITION is missing");
}

// ---- passwords -----------------------------------------------------------------------------

TEST_F(SessionInformationTest, AnAcceptedChangeOfTheUsersOwnPasswordIsTheOneTheReloginGives) {
  // The session keeps the password for its relogin, and it must replace the kept one only when the
  // change concerns its own user and was accepted. Each case makes a change, cuts the connection
  // and looks at the password that the relogin sends.
  const std::string own = fSession->Grantee()->GetID();
  const std::string old = fTarget->Password();
  const std::string changed = TTestSessionServer::TestPassword("u1, changed");
  struct TCase {
    const char* what;
    std::function<void()> call;
    bool refused;
    std::string relogin;  // the password of the next relogin
  };
  // The order matters, as the cases share one session and each starts from the password kept
  // before it. The relogin passwords run old, old, changed, old: another user's change and a
  // refused one leave it alone, the accepted change replaces it, and the reset brings the first
  // one back.
  const std::vector<TCase> cases = {
      {"another user's password", [&] { fSession->GranteeChangePassword("0000", changed, old); }, false, old},
      {"a refused change of its own", [&] { fSession->GranteeChangePassword(own, changed, "wrong"); }, true, old},
      {"its own, changed", [&] { fSession->GranteeChangePassword(own, changed, old); }, false, changed},
      {"its own, reset", [&] { fSession->GranteeResetPassword(own, old); }, false, old},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refused) {
      TCannedAnswer refused;
      // The refusal is canned as a server error, so the call must raise and must leave the kept
      // password as it was.
      refused.Error = EServerError("TServerSession", "GranteeChangePassword", 0, esError, "Wrong password")
                          .Data()
                          ->Text();
      Server().Answer(TRequests::GranteePasswordChange, refused);
      EXPECT_THROW(c.call(), EServerError);
    } else {
      c.call();
    }
    // The node now expects the password of the case.
    test::TTestUser user = TTestSessionServer::User("u1");
    user.Password = c.relogin;
    Server().AddUser(user);
    // Clears the request of the change itself, so the login counted below can only come from the
    // reconnect.
    Server().ClearReceived();
    fTarget->CutConnections();
    // CheckForOpenedSessions serves here as an ordinary request. Sent after the cut, it makes the
    // session connect and log in again before it is answered, without the caller seeing an error.
    EXPECT_NO_THROW(fSession->CheckForOpenedSessions());
    const std::vector<TReceivedRequest> logins = Server().Received(TRequests::Login);
    // Exactly one login is required: none would mean that the session did not log in again, and
    // more would mean repeated attempts. The assertion also guards the access to element 0.
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(VarToStr(logins[0].Value("PWD")), c.relogin);
  }
}

// ---- transactions of the session -----------------------------------------------------------

TEST_F(SessionInformationTest, AcquireTransactionGivesANewIdleTransactionAndSendsNothing) {
  // Acquiring creates a client-side object and nothing more. Its identifier stays 0 until a start
  // obtains one from the server, as with the 42 in the SQL test.
  TRef<ITransaction> first = fSession->AcquireTransaction(), second = fSession->AcquireTransaction();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_FALSE(first->InTransaction());
  EXPECT_EQ(first->ID(), 0);
  // Transactions() hands out the same list object on each call, and a transaction that was
  // acquired but not started is not in it.
  EXPECT_EQ(fSession->Transactions().get(), fSession->Transactions().get());
  EXPECT_EQ(fSession->Transactions()->Count(), 0);
  EXPECT_TRUE(Server().Received().empty());
}

}  // namespace
}  // namespace kestrova
