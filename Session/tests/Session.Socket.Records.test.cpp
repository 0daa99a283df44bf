// Session.Socket.Records.test.cpp - the rights, data-class, dependency and record operations
// against the test server: each request's names and values with its conditional parameters both
// ways and its transaction identifier, the result sets of a read, the lock lists refilled or left
// alone, the upload of a file-transfer list (which items attach a file, their indexes, the list
// refilled from the reply without a local path), and the required arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Sorting.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "SessionTest.h"
#include "TestErrorOf.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

using test::ErrorOf;
using test::TCannedAnswer;
using test::TReceivedRequest;

// Builds the text form of a lock list whose entries differ only in their ID; the class ORDERS and
// the user u2 are fixed. The tests use this text both as input to FromString and as the expected
// value, so two lists count as equal when ToString gives the same text for both.
std::string LockList(std::initializer_list<const char*> ids) {
  TRef<TRecordLockInfos> locks = MakeRef<TRecordLockInfos>();
  for (const char* id : ids) {
    TRef<IRecordLockInfo> lock = locks->Add();
    lock->SetCls("ORDERS");
    lock->SetID(id);
    lock->SetUser("u2");
  }
  return locks->ToString();
}

// Adds to the connected session of the base fixture a fake class, a class it refers to, a storage
// and a transaction that is already running under the identifier 42. Tests pass fTransaction or
// nullptr to see a request go out with 42 or with 0.
class SessionRecordTest : public SessionOnTestServerTest {
protected:
  void SetUp() override {
    SessionOnTestServerTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself;
    // otherwise it would go on with a server and a session that were not set up.
    if (IsSkipped()) return;
    fClass = MakeRef<TFakeDataClass>("ORDERS");
    // Differs from the class name on purpose: some requests identify the class by this ID and
    // others by "ORDERS", and the expected parameters below tell the two apart.
    fClass->ID = std::string(32, 'C');
    fRefClass = MakeRef<TFakeDataClass>("CUSTOMERS");
    // The storage also has an ID unlike its name; the record reads are expected to send the name,
    // "Second", as "storage".
    fStorage = MakeRef<TFakeStorage>(std::string(32, 'S'), "Second");
    TCannedAnswer started;
    started.Results = {{"transactionId", Variant(int64_t(42))}};
    // Has to be in place before Start below, which sends the request that this answers. The 42 in
    // it is the identifier that the later requests carry.
    Server().Answer(TRequests::TransactionStart, started);
    fTransaction = fSession->AcquireTransaction();
    fTransaction->Start();
    // Drops the request of the transaction start, so a test sees just its own requests. The last
    // test relies on this when it expects that nothing at all was received.
    Server().ClearReceived();
  }
  // Ends a transaction that is still open while the session exists, and lets go of it before the
  // base class tears the session down. The pointer is null when SetUp stopped early, hence the
  // first check.
  void TearDown() override {
    if (fTransaction && fTransaction->InTransaction()) fTransaction->Rollback();
    fTransaction = nullptr;
    SessionOnTestServerTest::TearDown();
  }

  // Gives a further reference to the fixture's object under its interface type. It is built from
  // the bare pointer, so the reference count has to live in the object itself.
  TRef<IDataClass> Class() { return TRef<IDataClass>(fClass.get()); }
  TRef<IStorage> Store() { return TRef<IStorage>(fStorage.get()); }

  TRef<TFakeDataClass> fClass, fRefClass;
  TRef<TFakeStorage> fStorage;
  TRef<ITransaction> fTransaction;
};

// Runs a table of calls: each case makes one call, takes the one request that arrived under the
// expected code, and compares its transaction identifier and parameters. Operations with
// conditional parameters appear more than once, with and without the argument that adds them.
TEST_F(SessionRecordTest, EachOperationSendsItsRowWithItsConditionalParametersBothWays) {
  // A responder stays in place for every request with its code, which the two RecordsUnlock cases
  // need; a plain Answer is used up by one request. The results are captured by value because the
  // responder outlives this call.
  auto answer = [&](int32_t code, TNamedValues results) {
    Server().SetResponder(code, [results](const TReceivedRequest&, TCannedAnswer& a) { a.Results = results; });
  };
  answer(TRequests::RightRead, {{"RIGHS", Variant("u1:c,w")}});
  // Locking and unlocking raise an error when the reply lacks "locked" or "unlocked", so both need
  // a prepared result here, while most other cases do with a reply that holds no values.
  answer(TRequests::RecordLock, {{"locked", Variant(true)}});
  answer(TRequests::RecordUnlock, {{"unlocked", Variant(true)}});
  TRef<TParameters> attributes = MakeRef<TParameters>();
  attributes->Add("STATE", Variant("open"));
  TRef<TLogAttributes> changeLog = MakeRef<TLogAttributes>();
  changeLog->Add("STATE", Variant("closed"));
  TRef<TCondition> condition = MakeRef<TCondition>();
  // One entry with nothing set in it is enough, since the case that uses the condition checks
  // "condition" by its name only.
  condition->Add();
  TRef<TSorting> sorting = MakeRef<TSorting>();
  sorting->Add("STATE", "asc");
  // Stays empty, and is still expected to go out as "locks": an empty list is a valid argument,
  // whereas a null one raises an error.
  TRef<TRecordLockInfos> locks = MakeRef<TRecordLockInfos>();
  // The same three streams serve several cases, though earlier calls have read them already. That
  // works because a stream is sent whole wherever its position stands, which the next test checks.
  TMemoryStream definition("<class/>"), layout("{}"), script("export default 1;");
  const TRef<ILogAttributes> log(changeLog.get());
  const TRef<IParameters> fields(attributes.get());
  const Variant any;  // a value checked only by its name
  // A day number with half a day added, so noon. It is far from 0 and -328351, the two values for
  // which RecordMarkAsRead is expected to send no "ACSDAT".
  const TDateTime when = 46000.5;
  // One call with the request it should cause. The call may check its own return value, as
  // RightsOnObjectRead does.
  struct TCase {
    const char* what;
    std::function<void()> call;
    int32_t code;
    // 42 where the call is given fTransaction, 0 where it is given nullptr or takes no
    // transaction.
    int64_t transaction;
    // A conditional parameter that is missing from this list is one that the call should not send.
    TNamedValues params;
  };
  // The lambdas capture the locals above by reference, so the table must not outlive this
  // function.
  const std::vector<TCase> cases = {
      {"RightsOnObjectRead", [&] { EXPECT_EQ(fSession->RightsOnObjectRead(Class(), "R1"), "u1:c,w"); },
       TRequests::RightRead, 0, {{"CLASS", Variant("ORDERS")}, {"ID", Variant("R1")}}},
      {"RightsOnObjectGrant", [&] { fSession->RightsOnObjectGrant(Class(), "R1", "G1", "w,-d"); },
       TRequests::RightGrant, 0,
       {{"CLASS", Variant("ORDERS")}, {"ID", Variant("R1")}, {"GRANTEE", Variant("G1")}, {"ACL", Variant("w,-d")}}},
      {"RightsOnObjectRevoke", [&] { fSession->RightsOnObjectRevoke(Class(), "R1", "G1", "w"); },
       TRequests::RightRevoke, 0,
       {{"CLASS", Variant("ORDERS")}, {"ID", Variant("R1")}, {"GRANTEE", Variant("G1")}, {"ACL", Variant("w")}}},
      {"DataClassAdd without a change log",
       [&] { fSession->DataClassAdd(fTransaction, "C9", fields, &definition, &layout, &script, nullptr, nullptr); },
       TRequests::DataclassAdd, 42,
       {{"ID", Variant("C9")}, {"fields", any}, {"definition", any}, {"layout", any}, {"SCRIPT", any}}},
      {"DataClassAdd with one",
       [&] { fSession->DataClassAdd(nullptr, "C9", fields, &definition, &layout, &script, nullptr, log); },
       TRequests::DataclassAdd, 0,
       {{"ID", Variant("C9")}, {"fields", any}, {"definition", any}, {"layout", any}, {"SCRIPT", any},
        {"changedFields", any}}},
      {"DataClassEdit",
       [&] {
         // "V2" is expected as "VER" and the true as "unlock". The file list is null, so no
         // "files" is expected either.
         fSession->DataClassEdit(fTransaction, "C9", "V2", fields, &definition, &layout, &script, nullptr, true, log);
       },
       TRequests::DataclassEdit, 42,
       {{"ID", Variant("C9")}, {"unlock", Variant(true)}, {"fields", any}, {"VER", Variant("V2")},
        {"definition", any}, {"layout", any}, {"SCRIPT", any}, {"changedFields", any}}},
      {"DataClassDelete without a change log", [&] { fSession->DataClassDelete(fTransaction, "C9", "ORDERS", nullptr); },
       TRequests::DataclassDelete, 42, {{"ID", Variant("C9")}, {"NAME", Variant("ORDERS")}}},
      {"DataClassDelete with one, under fields", [&] { fSession->DataClassDelete(nullptr, "C9", "ORDERS", log); },
       TRequests::DataclassDelete, 0, {{"ID", Variant("C9")}, {"NAME", Variant("ORDERS")}, {"fields", any}}},
      {"DataClassGetMetadata of all, ever", [&] { EXPECT_FALSE(fSession->DataClassGetMetadata(nullptr, nullptr, 0)); },
       TRequests::DataclassMetadata, 0, {}},
      {"DataClassGetMetadata of a class, since", [&] { fSession->DataClassGetMetadata(fTransaction, Class(), when); },
       TRequests::DataclassMetadata, 42, {{"ID", Variant(fClass->ID)}, {"MDAT", Variant::FromDate(when)}}},
      {"DataClassSetMetadata", [&] { fSession->DataClassSetMetadata(fTransaction, Class(), "<d/>", "{l}", "s()"); },
       TRequests::DataclassMetadataSet, 42,
       {{"ID", Variant(fClass->ID)}, {"definition", Variant("<d/>")}, {"layout", Variant("{l}")},
        {"SCRIPT", Variant("s()")}}},
      {"DataClassSaveScript", [&] { fSession->DataClassSaveScript(nullptr, Class(), &script); },
       TRequests::DataclassScript, 0, {{"ID", Variant(fClass->ID)}, {"SCRIPT", any}}},
      {"DataClassDependencysRead",
       [&] {
         // The relation travels as a number: ClassesDependOnMe as 1 here, IDependOnClasses as 0 in
         // the next case.
         fSession->DataClassDependencysRead(fTransaction, Class(),
                                            TDataClassTypes::DependencyRelation::ClassesDependOnMe);
       },
       TRequests::DataclassDependencyRead, 42, {{"CLASS_NAME", Variant("ORDERS")}, {"DEPEND_RELATION", Variant(1)}}},
      {"DataClassDependencyEdit",
       [&] {
         // The label and the script name come first in the call, ahead of the class they belong
         // to, so swapped arguments would show up in "LABEL" and "JS". Both classes go out by
         // name, not by ID; the dependency type arrives as 2 and the final 7 as "POS".
         fSession->DataClassDependencyEdit(fTransaction, "Customer", "customer", Class(), "CUSTOMER_ID",
                                           TRef<IDataClass>(fRefClass.get()), "ID",
                                           TDataClassTypes::DependencyType::BaseClassDependency,
                                           TDataClassTypes::DependencyRelation::IDependOnClasses, 7);
       },
       TRequests::DataclassDependencyEdit, 42,
       {{"CLASS_NAME", Variant("ORDERS")}, {"FIELD_NAME", Variant("CUSTOMER_ID")},
        {"REF_CLASS_NAME", Variant("CUSTOMERS")}, {"REF_FIELD_NAME", Variant("ID")}, {"REF_TYPE", Variant(2)},
        {"LABEL", Variant("Customer")}, {"JS", Variant("customer")}, {"DEPEND_RELATION", Variant(0)},
        {"POS", Variant(7)}}},
      {"RecordRead of a storage", [&] { fSession->RecordRead(fTransaction, Store(), "R1"); }, TRequests::RecordGet,
       42, {{"storage", Variant("Second")}, {"ID", Variant("R1")}}},
      {"RecordRead of a class in a storage", [&] { fSession->RecordRead(nullptr, Class(), Store(), "R1"); },
       TRequests::RecordGet, 0, {{"CLS", Variant("ORDERS")}, {"storage", Variant("Second")}, {"ID", Variant("R1")}}},
      {"RecordRead of a class with its archives", [&] { fSession->RecordRead(fTransaction, Class(), true, "R1"); },
       TRequests::RecordGet, 42, {{"CLS", Variant("ORDERS")}, {"includeArchive", Variant(true)}, {"ID", Variant("R1")}}},
      {"RecordsRead with nothing optional",
       [&] { fSession->RecordsRead(fTransaction, Class(), nullptr, false, nullptr, nullptr, 0, true); },
       TRequests::RecordRead, 42,
       {{"CLS", Variant("ORDERS")}, {"includeArchive", Variant(false)}, {"security", Variant(true)}}},
      {"RecordsRead with a negative count",
       [&] { fSession->RecordsRead(nullptr, Class(), nullptr, true, nullptr, nullptr, -5, false); },
       TRequests::RecordRead, 0,
       {{"CLS", Variant("ORDERS")}, {"includeArchive", Variant(true)}, {"security", Variant(false)}}},
      {"RecordsRead with everything",
       [&] {
         // The count goes out only when it is positive: 50 gives "maxRecordsCount", while 0 and -5
         // in the two cases before give none. "includeArchive" and "security" are expected in all
         // three cases, even when false.
         fSession->RecordsRead(fTransaction, Class(), Store(), false, TRef<ICondition>(condition.get()),
                               TRef<ISorting>(sorting.get()), 50, false);
       },
       TRequests::RecordRead, 42,
       {{"CLS", Variant("ORDERS")}, {"storage", Variant("Second")}, {"includeArchive", Variant(false)},
        {"maxRecordsCount", Variant(50)}, {"condition", any}, {"sort", any}, {"security", Variant(false)}}},
      {"RecordAdd", [&] { fSession->RecordAdd(fTransaction, Class(), "R1", fields, nullptr); }, TRequests::RecordAdd,
       42, {{"CLS", Variant("ORDERS")}, {"ID", Variant("R1")}, {"fields", any}}},
      {"RecordAdd with a change log", [&] { fSession->RecordAdd(nullptr, Class(), "R1", fields, log); },
       TRequests::RecordAdd, 0, {{"CLS", Variant("ORDERS")}, {"ID", Variant("R1")}, {"fields", any}, {"changedFields", any}}},
      {"RecordEdit", [&] { fSession->RecordEdit(fTransaction, Class(), "R1", fields, true, log); },
       TRequests::RecordEdit, 42,
       {{"CLS", Variant("ORDERS")}, {"ID", Variant("R1")}, {"unlock", Variant(true)}, {"fields", any},
        {"changedFields", any}}},
      {"RecordDelete", [&] { fSession->RecordDelete(fTransaction, Class(), "R1", false, nullptr); },
       TRequests::RecordDelete, 42, {{"CLS", Variant("ORDERS")}, {"ID", Variant("R1")}, {"unlock", Variant(false)}}},
      {"RecordDelete with a change log", [&] { fSession->RecordDelete(nullptr, Class(), "R1", true, log); },
       TRequests::RecordDelete, 0,
       {{"CLS", Variant("ORDERS")}, {"ID", Variant("R1")}, {"unlock", Variant(true)}, {"changedFields", any}}},
      {"RecordReplace", [&] { fSession->RecordReplace(fTransaction, Class(), "R1", "R2", true); },
       TRequests::RecordReplace, 42,
       {{"CLS", Variant("ORDERS")}, {"ID", Variant("R1")}, {"NEW_ID", Variant("R2")},
        {"takeoverDetails", Variant(true)}}},
      {"RecordMarkAsRead without a date", [&] { fSession->RecordMarkAsRead(fTransaction, Class(), "R1", 0); },
       TRequests::RecordMarkread, 42, {{"CLS", Variant("ORDERS")}, {"ID", Variant("R1")}}},
      {"RecordMarkAsRead on the first of January 1001",
       [&] { fSession->RecordMarkAsRead(nullptr, Class(), "R1", -328351.0); }, TRequests::RecordMarkread, 0,
       {{"CLS", Variant("ORDERS")}, {"ID", Variant("R1")}}},
      {"RecordMarkAsRead on a date", [&] { fSession->RecordMarkAsRead(nullptr, Class(), "R1", when); },
       TRequests::RecordMarkread, 0,
       {{"CLS", Variant("ORDERS")}, {"ID", Variant("R1")}, {"ACSDAT", Variant::FromDate(when)}}},
      {"RecordFinalize", [&] { fSession->RecordFinalize(fTransaction, Class(), "R1"); }, TRequests::RecordFinalize, 42,
       {{"CLS", Variant("ORDERS")}, {"ID", Variant("R1")}}},
      {"RecordsLock", [&] { fSession->RecordsLock(TRef<IRecordLockInfos>(locks.get())); }, TRequests::RecordLock, 0,
       {{"locks", any}}},
      {"RecordsUnlock without force", [&] { fSession->RecordsUnlock(false, TRef<IRecordLockInfos>(locks.get())); },
       TRequests::RecordUnlock, 0, {{"locks", any}}},
      {"RecordsUnlock with force", [&] { fSession->RecordsUnlock(true, TRef<IRecordLockInfos>(locks.get())); },
       TRequests::RecordUnlock, 0, {{"force", Variant(true)}, {"locks", any}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.call();
    // Several cases share a request code, so this depends on Only taking the request away as it
    // returns it; one left behind would stand beside that of the next case.
    ExpectSent(Only(c.code), c.transaction, c.params);
  }
}

// Checks the contents that the table above compares by name only: streams arrive as byte arrays,
// while attributes and lock lists arrive as text that can be parsed back into an equal list.
TEST_F(SessionRecordTest, ObjectsAndStreamsArriveAsTheNodeReadsThem) {
  TRef<TParameters> attributes = MakeRef<TParameters>();
  attributes->Add("STATE", Variant("open"));
  attributes->Add("TOTAL", Variant(int64_t(12)));
  TMemoryStream definition("<class name=\"ORDERS\"/>"), layout("{\"a\":1}"), script("export default 1;");
  // Leaves the script stream at its end. If the upload started at the current position, "SCRIPT"
  // would arrive empty, so the check below shows that the stream is sent from its beginning.
  script.SetPosition(script.GetSize());
  fSession->DataClassAdd(nullptr, "C9", TRef<IParameters>(attributes.get()), &definition, &layout, &script, nullptr,
                         nullptr);
  const TReceivedRequest add = Only(TRequests::DataclassAdd);
  EXPECT_EQ(TVarUtils::VariantArrayToBytes(add.Value("definition")), "<class name=\"ORDERS\"/>");
  EXPECT_EQ(TVarUtils::VariantArrayToBytes(add.Value("layout")), "{\"a\":1}");
  EXPECT_EQ(TVarUtils::VariantArrayToBytes(add.Value("SCRIPT")), "export default 1;");
  TRef<TParameters> fields = MakeRef<TParameters>();
  // The received text is parsed and written out again before the comparison, so both sides pass
  // through the same ToString, with a string and an integer value among the attributes.
  fields->FromString(VarToStr(add.Value("fields")));
  EXPECT_EQ(fields->ToString(), attributes->ToString());

  TRef<TRecordLockInfos> locks = MakeRef<TRecordLockInfos>();
  locks->FromString(LockList({"R1", "R2"}));
  TCannedAnswer locked;
  locked.Results = {{"locked", Variant(true)}};
  Server().Answer(TRequests::RecordLock, locked);
  fSession->RecordsLock(TRef<IRecordLockInfos>(locks.get()));
  TRef<TRecordLockInfos> sent = MakeRef<TRecordLockInfos>();
  // The list is read from the request and not from the locks object, because the reply carries no
  // "locks" and the call therefore empties the caller's list.
  sent->FromString(VarToStr(Only(TRequests::RecordLock).Value("locks")));
  EXPECT_EQ(sent->ToString(), LockList({"R1", "R2"}));
}

// Covers both kinds of read: RecordsRead returns a vector with one set per attachment, and the
// single reads return one set that is never null, even when the reply has no attachment.
TEST_F(SessionRecordTest, AReadGivesOneResultSetPerAttachmentAndAnEmptyOneForNone) {
  TCannedAnswer three;
  // The empty attachment in the middle must keep its place as a set without records; if it were
  // skipped, the set with three records would move from index 2 to index 1.
  three.Attachments = {ResultSetBytes(2), "", ResultSetBytes(3)};
  Server().Answer(TRequests::RecordRead, three);
  const std::vector<TRef<IData>> sets = fSession->RecordsRead(nullptr, Class(), nullptr, false, nullptr, nullptr, 0, true);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0]->GetRecordsCount(), 2);
  EXPECT_EQ(sets[1]->GetRecordsCount(), 0);
  EXPECT_EQ(sets[2]->GetRecordsCount(), 3);
  // The prepared answer was used up by the first read, so this reply has no attachments. The
  // result is then an empty vector, not a vector holding one empty set.
  EXPECT_TRUE(fSession->RecordsRead(nullptr, Class(), nullptr, false, nullptr, nullptr, 0, true).empty());
  for (const std::vector<std::string>& attachments : {std::vector<std::string>{ResultSetBytes(1)},
                                                      std::vector<std::string>{""}, std::vector<std::string>{}}) {
    TCannedAnswer answer;
    // The three rounds are one set with a single record, one attachment of no bytes, and no
    // attachment at all. The expected record counts are 1, 0 and 0.
    answer.Attachments = attachments;
    for (int form = 0; form < 3; ++form) {
      // Prepared anew for each form, since one answer serves one request. The forms are the three
      // overloads: by storage, by class and storage, and by class with the archive flag.
      Server().Answer(TRequests::RecordGet, answer);
      TRef<IData> set = form == 0   ? fSession->RecordRead(nullptr, Store(), "R1")
                        : form == 1 ? fSession->RecordRead(nullptr, Class(), Store(), "R1")
                                    : fSession->RecordRead(nullptr, Class(), false, "R1");
      ASSERT_TRUE(set);
      // The test for an empty vector comes first, so element 0 is not touched when there is none.
      // The whole "or" expression is the condition of the choice between 0 and 1.
      EXPECT_EQ(set->GetRecordsCount(), attachments.empty() || attachments[0].empty() ? 0 : 1);
    }
    // Reading dependencies follows the same rule as a single record read, so the same three
    // replies give the same counts.
    Server().Answer(TRequests::DataclassDependencyRead, answer);
    EXPECT_EQ(fSession->DataClassDependencysRead(nullptr, Class(), TDataClassTypes::DependencyRelation::IDependOnClasses)
                  ->GetRecordsCount(),
              attachments.empty() || attachments[0].empty() ? 0 : 1);
  }
  // The metadata list comes from "meta", or there is none.
  TRef<TClassMetadatas> meta = MakeRef<TClassMetadatas>();
  meta->Add();
  meta->Add();
  TCannedAnswer withMeta;
  // The list travels as its text and is parsed again by the session; two blank entries are enough
  // to see that the count survives.
  withMeta.Results = {{"meta", Variant(meta->ToString())}};
  Server().Answer(TRequests::DataclassMetadata, withMeta);
  TRef<IClassMetadatas> read = fSession->DataClassGetMetadata(nullptr, Class(), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Count(), 2);
}

// Pins down what happens to the caller's list. A reply with "locks" replaces its contents, a reply
// without "locks" empties it, and a call that raises an error leaves R1 and R2 as they were.
TEST_F(SessionRecordTest, ALockListIsRefilledFromTheReplyOrLeftAloneWhenRefused) {
  TRef<TRecordLockInfos> locks = MakeRef<TRecordLockInfos>();
  // Refills the same object instead of making a new one, because the reference below, which is
  // passed to the calls, points to it.
  auto reset = [&] { locks->FromString(LockList({"R1", "R2"})); };
  const TRef<IRecordLockInfos> list(locks.get());
  // The unlock flag picks both the request code to answer and the method to call. An empty error
  // text means that the call should not raise.
  struct TCase {
    const char* what;
    bool unlock;
    TCannedAnswer answer;
    std::string error;
    bool result;
    std::string after;  // the list's text afterwards
  };
  TCannedAnswer lockedWithList, lockedBare, refusedLock, noAnswer, unlockedWithList;
  // A "locked" of false is a normal result, not an error: the call returns false and the list then
  // names the record concerned, here R2.
  lockedWithList.Results = {{"locked", Variant(false)}, {"locks", Variant(LockList({"R2"}))}};
  lockedBare.Results = {{"locked", Variant(true)}};
  // Takes the text of a real server error's data, so the session receives the refusal in the form
  // in which it parses errors. What comes out again is the bare message, "Locked by u2".
  refusedLock.Error = EServerError("TServerSession", "RecordsLock", 0, esError, "Locked by u2").Data()->Text();
  unlockedWithList.Results = {{"unlocked", Variant(true)}, {"locks", Variant(LockList({"R1"}))}};
  const std::vector<TCase> cases = {
      {"a lock refused for one record, which the reply lists", false, lockedWithList, "", false, LockList({"R2"})},
      {"a lock whose reply lists none", false, lockedBare, "", true, MakeRef<TRecordLockInfos>()->ToString()},
      {"a lock the node refuses", false, refusedLock, "Locked by u2", false, LockList({"R1", "R2"})},
      {"a lock without its answer", false, noAnswer, "Mandatory parameter locked is missing", false,
       LockList({"R1", "R2"})},
      {"an unlock with its list", true, unlockedWithList, "", true, LockList({"R1"})},
      {"an unlock without its answer", true, noAnswer, "Mandatory parameter unlocked is missing", false,
       LockList({"R1", "R2"})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    Server().Answer(c.unlock ? TRequests::RecordUnlock : TRequests::RecordLock, c.answer);
    // Keeps its false when the call raises, which is why the cases with an error expect a result
    // of false.
    bool result = false;
    const std::string error =
        ErrorOf([&] { result = c.unlock ? fSession->RecordsUnlock(false, list) : fSession->RecordsLock(list); });
    // ErrorOf gives "no error" when nothing was raised, while the table leaves the text empty for
    // that.
    EXPECT_EQ(error, c.error.empty() ? "no error" : c.error);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(locks->ToString(), c.after);
  }
}

// Takes four operations through three calls each. The first uploads two files and gets the list
// back from the reply, the second sends that refilled list and must attach nothing, and the third
// gets a reply without "files" and must raise.
TEST_F(SessionRecordTest, AnUploadAttachesTheFilesToInsertOrUpdateAndTheReplyRefillsTheList) {
  test::TTempDir dir("upload");
  // The second file is 300011 bytes long, so the comparison also covers an attachment far larger
  // than its neighbours.
  const std::vector<std::string> contents = {"first file", std::string(300000, 'x') + "second file", "third"};
  std::vector<std::string> paths;
  for (size_t i = 0; i < contents.size(); ++i) {
    paths.push_back(dir.Path() + "/f" + std::to_string(i));
    ReplaceFileContent(paths.back(), contents[i]);
  }
  // Makes a fresh list on each use, since a successful call replaces the contents of the one it is
  // given. Its first entry has a path to an existing file, yet "delete" must not attach it, and
  // its index of 5 must come through unchanged.
  auto list = [&] {
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    // Another action with a path, two inserts, an update without a path.
    transfer->AddFile("F0", "a.txt", "", "", 0, 0, "", 10, 1, "delete", paths[0], {}, "", "")->fLargeDataIndex = 5;
    // Indexes count attachments, not list positions: this entry is second in the list but first to
    // attach a file, so it is sent with 0 and the next one with 1.
    transfer->AddFile("F1", "b.txt", "", "", 0, 0, "", 10, 1, "insert", paths[1], {}, "", "");
    transfer->AddFile("F2", "c.txt", "", "", 0, 0, "", 10, 1, "insert", paths[2], {}, "", "");
    // The action would allow an upload, but without a path there is nothing to attach, so its
    // index is expected to be -1.
    transfer->AddFile("F3", "d.txt", "", "", 0, 0, "", 10, 1, "update", "", {}, "", "");
    return transfer;
  };
  // The node's list carries a local path of its own: it must never be uploaded from.
  const std::string reply =
      R"([{"fileID":"F1","archiveID":"A1","action":"insert","filePath":")" + paths[0] + R"("}])";
  struct TCase {
    const char* what;
    int32_t code;
    // Takes the list as a parameter so that the same operation can run with a full list, a
    // refilled one and a new one.
    std::function<void(const TRef<IFileTransfer>&)> call;
    bool asText;  // "files" as the list's text (data classes) or a nested object (documents)
  };
  const std::vector<TCase> cases = {
      {"DataClassAdd", TRequests::DataclassAdd,
       [&](const TRef<IFileTransfer>& t) {
         // Everything optional is null, which leaves the file list as the only source of
         // attachments.
         fSession->DataClassAdd(nullptr, "C9", nullptr, nullptr, nullptr, nullptr, t, nullptr);
       },
       true},
      {"DataClassEdit", TRequests::DataclassEdit,
       [&](const TRef<IFileTransfer>& t) {
         fSession->DataClassEdit(nullptr, "C9", "V1", nullptr, nullptr, nullptr, nullptr, t, false, nullptr);
       },
       true},
      {"DocumentAdd", TRequests::DocumentAdd,
       [&](const TRef<IFileTransfer>& t) { fSession->DocumentAdd(nullptr, Class(), "D1", nullptr, t, true, nullptr); },
       false},
      {"DocumentEdit", TRequests::DocumentEdit,
       [&](const TRef<IFileTransfer>& t) {
         fSession->DocumentEdit(nullptr, Class(), "D1", "V1", nullptr, t, false, false, nullptr);
       },
       false},
  };
  // Records the raw message sent. It is needed because the value of "files" can be read as text
  // from the request in both forms, so only the message itself shows which form was used.
  TRef<TMessageTexts> hook = MakeRef<TMessageTexts>();
  fSession->SetDiagnostics(TRef<ISessionDiagnostics>(hook.get()));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TRef<TFileTransfer> transfer = list();
    TCannedAnswer answer;
    answer.Results = {{"files", Variant(reply)}};
    Server().Answer(c.code, answer);
    c.call(TRef<IFileTransfer>(transfer.get()));
    const TReceivedRequest request = Only(c.code);
    // Has to stop the test on a mismatch, as the next lines index into the attachments. Two are
    // expected from four entries: the inserts F1 and F2.
    ASSERT_EQ(request.Attachments.size(), 2u);
    EXPECT_EQ(request.Attachments[0], contents[1]);
    EXPECT_EQ(request.Attachments[1], contents[2]);
    // The list the node read: the indexes of the attachments, the others' own.
    TRef<TFileTransfer> sent = MakeRef<TFileTransfer>();
    sent->FromString(VarToStr(request.Value("files")));
    ASSERT_EQ(sent->Count(), 4);
    EXPECT_EQ(sent->Get(0)->fLargeDataIndex, 5);
    EXPECT_EQ(sent->Get(1)->fLargeDataIndex, 0);
    EXPECT_EQ(sent->Get(2)->fLargeDataIndex, 1);
    EXPECT_EQ(sent->Get(3)->fLargeDataIndex, -1);
    // On the wire: a string holding the list's text, or the list itself.
    const std::string wire = hook->LastSent();
    // The patterns differ by one quotation mark before the bracket. They end ahead of the first
    // quoted name in the list, so the escaping inside a string does not matter.
    EXPECT_NE(wire.find(c.asText ? "\"files\": \"[{" : "\"files\": [{"), std::string::npos);
    // The caller's list is now the node's, without a path to upload from.
    ASSERT_EQ(transfer->Count(), 1);
    EXPECT_EQ(transfer->Get(0)->fArchiveID, "A1");
    // The reply names the path of the first file, which does exist. Had that path been kept, the
    // next call would find an insert with a path and upload this file.
    EXPECT_EQ(transfer->Get(0)->fFilePath, "");
    // The first answer is used up, so the repeated call needs its own.
    Server().Answer(c.code, answer);
    c.call(TRef<IFileTransfer>(transfer.get()));
    EXPECT_TRUE(Only(c.code).Attachments.empty());
    // A reply without the list.
    EXPECT_EQ(ErrorOf([&] { c.call(TRef<IFileTransfer>(list().get())); }), "Mandatory parameter files is missing");
    // Only was not called for the request of the failed call above, so it is still recorded and
    // has to be cleared before the next operation.
    Server().ClearReceived();
  }
  // TearDown still rolls the transaction back through this session, so the hook is taken off
  // first.
  fSession->SetDiagnostics(nullptr);
}

// Each call lacks one required object. The message must name the method and what it needs, and the
// check must come before any request is sent.
TEST_F(SessionRecordTest, ARequiredArgumentThatIsMissingRaisesBeforeAnythingIsSent) {
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"RightsOnObjectRead needs a data class", [&] { fSession->RightsOnObjectRead(nullptr, "R1"); }},
      {"DataClassSetMetadata needs a data class", [&] { fSession->DataClassSetMetadata(nullptr, nullptr, "", "", ""); }},
      {"DataClassDependencyEdit needs a data class",
       [&] {
         // The class itself is given and the referenced class is null, so this shows that the
         // second class is required as well, under the same message.
         fSession->DataClassDependencyEdit(nullptr, "", "", Class(), "", nullptr, "",
                                           TDataClassTypes::DependencyType::LookupDependency,
                                           TDataClassTypes::DependencyRelation::IDependOnClasses, 0);
       }},
      {"RecordRead needs a storage", [&] { fSession->RecordRead(nullptr, TRef<IStorage>(), "R1"); }},
      {"RecordsRead needs a data class",
       [&] { fSession->RecordsRead(nullptr, nullptr, nullptr, false, nullptr, nullptr, 0, true); }},
      {"RecordsLock needs a list of locks", [&] { fSession->RecordsLock(nullptr); }},
      {"DocumentFinalize needs a data class", [&] { fSession->DocumentFinalize(nullptr, nullptr, "D1", {}); }},
  };
  for (const auto& [error, call] : calls) EXPECT_EQ(ErrorOf(call), error);
  // Checked once after all the calls, so a single request from any of them fails the test.
  EXPECT_TRUE(Server().Received().empty());
}

}  // namespace
}  // namespace kestrova
