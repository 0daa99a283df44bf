// Client.Session.Operations.test.cpp - the server operations of the session: every one reaches
// the connection's operation of its name with its arguments unchanged and in order, and its result
// and errors come back unchanged; then what the session adds: transaction defaults, the packing of
// definitions, scripts and search queries, and the arguments it derives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.StringList.h"
#include "Common.ServerMessage.h"
#include "Common.Sorting.h"
#include "Common.UserStatistics.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "SessionTestSupport.h"

namespace kestrova::test {
namespace {

using ::testing::ElementsAre;
using A = TFakeRecordingSession;

// It does nothing when called. The test needs an object whose identity can be followed from
// SetDiagnostics to GetDiagnostics.
class TDiagnostics : public TInterfacedObject, public ISessionDiagnostics {
public:
  void MessageSent(TStream*, const std::string&, const std::string&) override {}
  void MessageReceived(TStream*, const std::string&, const std::string&) override {}
};

// An empty list is enough here, since the test compares the object returned by Transactions() and
// does not look into it.
class TTransactionList : public TInterfacedObject, public ITransactions {
public:
  int32_t Count() override { return 0; }
  TRef<ITransaction> Get(int32_t) override { return nullptr; }
  TRef<ITransaction> GetByID(int64_t) override { return nullptr; }
  void Append(const TRef<ITransaction>&) override {}
  void Remove(const TRef<ITransaction>&) override {}
};

//! Search queries that write and read a text of their own.
class TQueries final : public ISearchQueries {
public:
  std::string Text;
  // Loading an empty text and clearing both leave Text empty. This flag tells the two apart.
  bool Cleared = false;
  // The text is written as it is and ReadRest takes everything up to the end, so the bytes the
  // connection sees can be compared directly with Text.
  void SaveToStream(TStream& stream) override { stream.WriteString(Text); }
  void LoadFromStream(TStream& stream) override { Text = stream.ReadRest(); }
  void Clear() override {
    Text.clear();
    Cleared = true;
  }
};

// Joins the renderings of the sets in their order, each followed by a semicolon: two sets a and b
// give "a;b;". A missing, extra or swapped set therefore changes the text, and no sets give an
// empty one.
std::string Sets(const std::vector<TRef<IData>>& sets) {
  std::string text;
  for (const TRef<IData>& set : sets) text += A::Arg(set) + ";";
  return text;
}

//! A logged-in administrator's session over the fake, with distinct objects for every argument
//! and distinct answers for every result type.
class OperationsTest : public SessionTest {
protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The answers carry different IDs, 1 for the single set and 2 and 3 for the list of sets, so a
    // result taken from the wrong place does not match by chance.
    fFake->DataResult = Set({"ID"}, {{"1"}});
    fFake->DataSetsResult = {Set({"ID"}, {{"2"}}), Set({"ID"}, {{"3"}})};
    fFake->BoolResult = true;
    fFake->TextResult = "the answer";
    fFake->VariantResult = Variant(int32_t(42));
    fFake->VerifiesResult = MakeRef<TSchemaVerifies>(nullptr, nullptr, nullptr);
    fFake->MetadataResult = MakeRef<TClassMetadatas>();
    fFake->LocksResult = MakeRef<TRecordLockInfos>();
    fFake->LoggedUsersResult = MakeRef<TLoggedUsers>();
    fFake->TransactionsResult = MakeRef<TTransactionList>();
    // The Out values are what the fake hands back through output parameters. They differ from what
    // the tests pass in, so an output that was not copied back is noticed.
    fFake->OutMessages = {"created", "indexed"};
    fFake->OutFilePath = "/tmp/retrieved.bin";
    fFake->OutFileExt = ".pdf";
    fFake->OutFileFlags = TDocumentFileFlags{ffCompressed, ffSigned};
    fFake->OutAppResult = "{\"ok\":true}";
    fFake->OutAppMeta = "{\"meta\":1}";
    fGrantee->SetDistinguishedName("cn=bert,dc=example");
    fVersions.Add("V1");
    fVersions.Add("V2");
    fDefinition.SetName("DOCS");
    Accept(UserSet(kUserID, "root"));
    fSession = NewSession();
    // A fatal failure in SetUp keeps the test body from running, so the operations are not tried
    // on a session that did not log in.
    ASSERT_TRUE(fSession->Login("node.example", "root", "pw", "kes.trova.cmd", false));
  }

  std::unique_ptr<TProbeSession> fSession;
  TRef<TFakeRecordingTransaction> fTransaction = MakeRef<TFakeRecordingTransaction>(77);
  // This is the same object as fTransaction, seen through the interface the session takes. It is
  // initialised from that member and must stay declared after it; fTransaction remains for the
  // calls of Start and Commit.
  TRef<ITransaction> fTx = fTransaction;
  TRef<IDataClass> fClass = MakeRef<TFakeDataClass>("DOCS");
  TRef<IDataClass> fOtherClass = MakeRef<TFakeDataClass>("FOLDERS");
  TRef<IStorage> fStorage = MakeRef<TFakeStorage>("S1", "Main");
  TRef<IParameters> fAttributes = MakeRef<TParameters>();
  TRef<ILogAttributes> fChangeLog = MakeRef<TLogAttributes>();
  TRef<IFileTransfer> fTransfer = MakeRef<TFileTransfer>();
  TRef<ICondition> fCondition = MakeRef<TCondition>();
  TRef<ISorting> fSorting = MakeRef<TSorting>();
  TRef<IRecordLockInfos> fLocks = MakeRef<TRecordLockInfos>();
  TRef<IServerMessage> fMessage = MakeRef<TServerMessage>(100002, "hello");
  TRef<ISessionDiagnostics> fDiagnostics = MakeRef<TDiagnostics>();
  TRef<TFakeGrantee> fGrantee = MakeRef<TFakeGrantee>(kOtherUserID, "bert");
  TStringList fVersions;
  TClassDefinition fDefinition;
  TSchemaKinds fKinds{sdkTable, sdkIndices};
  std::vector<std::string> fFields{"TITLE", "AUTHOR"};
  std::vector<std::string> fIndices{"IX_TITLE"};
  // The session gets the address of this vector, and the fake fills it with OutMessages. It has to
  // be emptied between rows, or old messages would satisfy the check of a later one.
  std::vector<std::string> fMessages;
  // The fraction is a quarter of a day, 06:00, and the value is exact in binary, so it can be
  // passed on and rendered without a rounding difference.
  const TDateTime fDate = 45000.25;
};

// One row per operation: the session's operation called (its result rendered as the fake renders
// arguments, "" for none), the operation and the arguments the connection sees, the result the
// connection gave, and what else to check. kNew stands for the transaction the session acquired.
struct TRow {
  // The name has three uses: the operation expected at the connection, the key under which a
  // failure is planted, and the method name expected in the resulting error.
  const char* Operation;
  std::function<std::string(TSession&)> Call;
  std::vector<std::string> Args;
  std::string Result;
  // It stays empty for rows without output parameters and is called only when set. It runs after
  // the call, when those outputs have been filled.
  std::function<void()> Check = nullptr;
};

// Most void operations are written as "return s.Operation(...), kNone": the comma operator makes
// the call first and then yields this empty text, which matches the empty Result of the row.
const std::string kNone;
// The transaction does not exist yet while the table is built, so its rendering cannot be written
// down there. This text marks the place and is replaced after the call.
const std::string kNew = "<the transaction the session acquired>";

TEST_F(OperationsTest, EveryOperationPassesItsArgumentsAndResultUnchanged) {
  TFakeRecordingSession& f = *fFake;
  // The expected texts are rendered once by the same A::Arg the fake uses for what it receives, so
  // comparing two texts amounts to comparing the arguments.
  const std::string data = A::Arg(f.DataResult), sets = Sets(f.DataSetsResult), yes = A::Arg(true), no = A::Arg(false);
  const std::string text = A::Arg(f.TextResult), verifies = A::Arg(f.VerifiesResult);
  auto stream = [](const std::string& bytes) { return "stream:" + bytes; };
  // The definition is saved here in the way the session is expected to pack it, and the resulting
  // bytes become the expected stream. Changing fDefinition after this point would break the rows
  // that use them.
  TMemoryStream definition;
  fDefinition.SaveToStream(definition);
  const std::string defined = stream(definition.Bytes());
  // FileRetrieve receives path and ext, sends their values on and then overwrites them. The first
  // pass sends "/tmp/wanted.bin" and leaves "/tmp/retrieved.bin". The second pass sends the
  // changed value, which does no harm because it checks errors and not arguments.
  std::string path = "/tmp/wanted.bin", ext, meta, result;
  TDocumentFileFlags flags;
  const std::string tx = A::Arg(fTx), cls = A::Arg(fClass), other = A::Arg(fOtherClass), st = A::Arg(fStorage);
  const std::string attrs = A::Arg(fAttributes), log = A::Arg(fChangeLog), files = A::Arg(fTransfer);
  const std::string out = A::Arg(&fMessages), locks = A::Arg(fLocks), r1 = A::Arg("R1"), d1 = A::Arg("D1");
  const std::string v1 = A::Arg("V1"), s9 = A::Arg("S9"), u1 = A::Arg("U1"), kinds = A::Arg(fKinds);
  const std::string fields = A::Arg(fFields), indices = A::Arg(fIndices), date = A::Arg(fDate);
  // It reads fMessages when it is called, not when the table is built, so it sees what the row's
  // own call has delivered.
  auto messagesCame = [this] { EXPECT_EQ(fMessages, fFake->OutMessages); };
  using R = TDataClassTypes::DependencyRelation;
  using T = TDataClassTypes::DependencyType;
  TQueries queries;
  queries.Text = R"([{"Type":"qtNormal","DataClass":"DOCS"}])";
  // The fake gives this text back for SearchGetDefinition. It differs from queries.Text, so the
  // row cannot pass by returning the text that was sent for another operation.
  f.SearchDefinition = R"({"stored":1})";
  const std::string q1 = A::Arg("Q1");

  // Args holds what must arrive, which is not always what was passed. StoragesRead(fClass) arrives
  // as the class name "DOCS", StoragesRead() as an empty text, and the password rows arrive as the
  // result of CryptPassword. The order of the rows matters in one place: GetDiagnostics expects
  // the object that the SetDiagnostics row before it has set.
  const std::vector<TRow> rows = {
      // records and documents
      {"RecordsRead",
       [&](TSession& s) { return Sets(s.RecordsRead(fTx, fClass, fStorage, true, fCondition, fSorting, 500, false)); },
       {tx, cls, st, yes, A::Arg(fCondition), A::Arg(fSorting), A::Arg(500), no},
       sets},
      {"RecordAdd", [&](TSession& s) { return s.RecordAdd(fTx, fClass, "R1", fAttributes, fChangeLog), kNone; },
       {tx, cls, r1, attrs, log}, ""},
      {"RecordEdit", [&](TSession& s) { return s.RecordEdit(fTx, fClass, "R1", fAttributes, true, fChangeLog), kNone; },
       {tx, cls, r1, attrs, yes, log}, ""},
      {"RecordDelete", [&](TSession& s) { return s.RecordDelete(fTx, fClass, "R1", false, fChangeLog), kNone; },
       {tx, cls, r1, no, log}, ""},
      {"RecordReplace", [&](TSession& s) { return s.RecordReplace(fTx, fClass, "R1", "R2", true), kNone; },
       {tx, cls, r1, A::Arg("R2"), yes}, ""},
      {"RecordMarkAsRead", [&](TSession& s) { return s.RecordMarkAsRead(fTx, fClass, "R1", fDate), kNone; },
       {tx, cls, r1, date}, ""},
      {"RecordFinalize", [&](TSession& s) { return s.RecordFinalize(fTx, fClass, "R1"), kNone; }, {tx, cls, r1}, ""},
      {"DocumentAdd",
       [&](TSession& s) { return s.DocumentAdd(fTx, fClass, "D1", fAttributes, fTransfer, true, fChangeLog), kNone; },
       {tx, cls, d1, attrs, files, yes, log}, ""},
      {"DocumentEdit",
       [&](TSession& s) {
         // The two flags next to each other have opposite values, so exchanging them would change
         // the recorded arguments.
         return s.DocumentEdit(fTx, fClass, "D1", "V1", fAttributes, fTransfer, false, true, fChangeLog), kNone;
       },
       {tx, cls, d1, v1, attrs, files, no, yes, log}, ""},
      {"DocumentDelete", [&](TSession& s) { return s.DocumentDelete(fTx, fClass, "D1", true, fChangeLog), kNone; },
       {tx, cls, d1, yes, log}, ""},
      {"DocumentCheckIn", [&](TSession& s) { return s.DocumentCheckIn(fTx, fClass, "D1", "W1", 2, 7, "seen"), kNone; },
       {tx, cls, d1, A::Arg("W1"), A::Arg(2), A::Arg(7), A::Arg("seen")}, ""},
      {"DocumentCheckOut",
       [&](TSession& s) { return A::Arg(s.DocumentCheckOut(fTx, fClass, "D1", "V1", "W1", "Draft")); },
       {tx, cls, d1, v1, A::Arg("W1"), A::Arg("Draft")}, data},
      {"DocumentUndoCheckOut", [&](TSession& s) { return s.DocumentUndoCheckOut(fTx, fClass, "D1", "W1"), kNone; },
       {tx, cls, d1, A::Arg("W1")}, ""},
      {"DocumentFinalize", [&](TSession& s) { return s.DocumentFinalize(fTx, fClass, "D1", fVersions), kNone; },
       {tx, cls, d1, A::Arg(fVersions)}, ""},
      {"DocumentPack", [&](TSession& s) { return s.DocumentPack(fTx, fClass, "D1", fVersions), kNone; },
       {tx, cls, d1, A::Arg(fVersions)}, ""},
      {"DocumentVersionsRead", [&](TSession& s) { return Sets(s.DocumentVersionsRead(fTx, fClass, fStorage, "D1")); },
       {tx, cls, st, d1}, sets},
      {"FilesRead", [&](TSession& s) { return A::Arg(s.FilesRead(fTx, fClass, fStorage, "V1")); }, {tx, cls, st, v1},
       data},
      {"FileVersionsRead", [&](TSession& s) { return A::Arg(s.FileVersionsRead(fTx, fClass, fStorage, "F1")); },
       {tx, cls, st, A::Arg("F1")}, data},
      {"FileRetrieve",
       [&](TSession& s) { return s.FileRetrieve(fTx, fClass, fStorage, "A1", path, true, ext, true, flags), kNone; },
       {tx, cls, st, A::Arg("A1"), A::Arg("/tmp/wanted.bin"), yes, A::Arg(""), yes, A::Arg(TDocumentFileFlags())}, "",
       [&] {
         // The three outputs are compared with the values prepared in SetUp. The flags are
         // compared by their bits.
         EXPECT_EQ(path, f.OutFilePath);
         EXPECT_EQ(ext, f.OutFileExt);
         EXPECT_EQ(flags.ToBits(), f.OutFileFlags.ToBits());
       }},
      {"RemarksRead", [&](TSession& s) { return A::Arg(s.RemarksRead(fTx, fClass, fStorage, "R1")); },
       {tx, cls, st, r1}, data},
      {"RemarkAdd", [&](TSession& s) { return s.RemarkAdd(fTx, fClass, "R1", fDate, "checked"), kNone; },
       {tx, cls, r1, date, A::Arg("checked")}, ""},
      {"RemarkDelete", [&](TSession& s) { return s.RemarkDelete(fTx, fClass, "R1", fDate), kNone; },
       {tx, cls, r1, date}, ""},
      // locks
      {"RecordsLock", [&](TSession& s) { return A::Arg(s.RecordsLock(fLocks)); }, {locks}, yes},
      {"RecordsUnlock", [&](TSession& s) { return A::Arg(s.RecordsUnlock(true, fLocks)); }, {yes, locks}, yes},
      // data classes
      {"DataClassAdd",
       [&](TSession& s) {
         // The layout and the script contain letters outside ASCII, so the row also shows that
         // their bytes go into the streams without conversion. The definition travels as a stream
         // too, whereas DataClassSetMetadata sends all three as plain texts.
         return s.DataClassAdd(fTx, "C1", fAttributes, &fDefinition, "layout ä", "script ö", fTransfer, fChangeLog),
                kNone;
       },
       {tx, A::Arg("C1"), attrs, defined, stream("layout ä"), stream("script ö"), files, log}, ""},
      {"DataClassEdit",
       [&](TSession& s) {
         // Editing adds the version after the class ID and a flag before the change log. The
         // expected arguments below follow that same order.
         return s.DataClassEdit(fTx, "C1", "V1", fAttributes, &fDefinition, "layout", "script", fTransfer, true,
                                fChangeLog),
                kNone;
       },
       {tx, A::Arg("C1"), v1, attrs, defined, stream("layout"), stream("script"), files, yes, log}, ""},
      {"DataClassDelete", [&](TSession& s) { return s.DataClassDelete(fTx, "C1", "DOCS", fChangeLog), kNone; },
       {tx, A::Arg("C1"), A::Arg("DOCS"), log}, ""},
      {"DataClassGetMetadata", [&](TSession& s) { return A::Arg(s.DataClassGetMetadata(fTx, fClass, fDate)); },
       {tx, cls, date}, A::Arg(f.MetadataResult)},
      {"DataClassSetMetadata",
       [&](TSession& s) { return s.DataClassSetMetadata(fTx, fClass, &fDefinition, "layout", "script"), kNone; },
       {tx, cls, A::Arg(fDefinition.ToString()), A::Arg("layout"), A::Arg("script")}, ""},
      {"DataClassSaveScript",
       [&](TSession& s) { return s.DataClassSaveScript(fTx, fClass, "export default 1;"), kNone; },
       {tx, cls, stream("export default 1;")}, ""},
      {"DataClassDependencysRead",
       [&](TSession& s) { return A::Arg(s.DataClassDependencysRead(fClass, R::ClassesDependOnMe)); },
       {kNew, cls, A::Arg(R::ClassesDependOnMe)}, data},
      {"DataClassDependencyEdit",
       [&](TSession& s) {
         // The call takes no transaction, yet the connection expects one in first place, so the
         // expected arguments begin with kNew and the caller's own follow after it.
         return s.DataClassDependencyEdit("Folder", "folder", fClass, "FOLDER", fOtherClass, "ID",
                                          T::MasterDetailDependency, R::IDependOnClasses, 3),
                kNone;
       },
       {kNew, A::Arg("Folder"), A::Arg("folder"), cls, A::Arg("FOLDER"), other, A::Arg("ID"),
        A::Arg(T::MasterDetailDependency), A::Arg(R::IDependOnClasses), A::Arg(3)},
       ""},
      // storages and schemas
      {"StoragesRead", [&](TSession& s) { return A::Arg(s.StoragesRead()); }, {A::Arg("")}, data},
      {"StoragesRead", [&](TSession& s) { return A::Arg(s.StoragesRead(fClass)); }, {A::Arg("DOCS")}, data},
      {"StoragesRead", [&](TSession& s) { return A::Arg(s.StoragesReadAll()); }, {}, data},
      {"StorageAdd",
       [&](TSession& s) {
         // The session takes one structure and the connection takes its 22 fields one by one. The
         // texts all differ, so two exchanged fields show up in the comparison.
         return s.StorageAdd({"S9", 'A', "archive", "Archive", "old", true, false, "opt", "db", "dbhost", "dbuser",
                              "dbpass", "UTF8", true, "sqlite", 4, "fs", "fshost", "fsuser", "fspass", "builtin", 2}),
                kNone;
       },
       {s9, A::Arg('A'), A::Arg("archive"), A::Arg("Archive"), A::Arg("old"), yes, no, A::Arg("opt"), A::Arg("db"),
        A::Arg("dbhost"), A::Arg("dbuser"), A::Arg("dbpass"), A::Arg("UTF8"), yes, A::Arg("sqlite"), A::Arg(4),
        A::Arg("fs"), A::Arg("fshost"), A::Arg("fsuser"), A::Arg("fspass"), A::Arg("builtin"), A::Arg(2)},
       ""},
      {"StorageEdit",
       [&](TSession& s) {
         // The three flags are false, true, false here and true, false, true in the row above.
         // Together the two rows would reveal a flag that is fixed to one value. The empty texts
         // must arrive as empty arguments and not be left out.
         return s.StorageEdit({"S9", 'W', "work", "Work", "", false, true, "", "db2", "h2", "u2", "p2", "", false,
                               "postgresql", 8, "fs2", "fh2", "fu2", "fp2", "builtin", 1}),
                kNone;
       },
       {s9, A::Arg('W'), A::Arg("work"), A::Arg("Work"), A::Arg(""), no, yes, A::Arg(""), A::Arg("db2"), A::Arg("h2"),
        A::Arg("u2"), A::Arg("p2"), A::Arg(""), no, A::Arg("postgresql"), A::Arg(8), A::Arg("fs2"), A::Arg("fh2"),
        A::Arg("fu2"), A::Arg("fp2"), A::Arg("builtin"), A::Arg(1)},
       ""},
      {"StorageDelete", [&](TSession& s) { return s.StorageDelete("S9"), kNone; }, {s9}, ""},
      {"StorageTestDataStorageConnection",
       [&](TSession& s) { return A::Arg(s.StorageTestDataStorageConnection("S9")); }, {s9}, yes},
      {"StorageTestFileStorageConnection",
       [&](TSession& s) { return A::Arg(s.StorageTestFileStorageConnection("S9")); }, {s9}, yes},
      {"StorageBackupDataStorage", [&](TSession& s) { return A::Arg(s.StorageBackupDataStorage("S9", "/tmp/b")); },
       {s9, A::Arg("/tmp/b")}, yes},
      {"StorageBackupFileStorage", [&](TSession& s) { return A::Arg(s.StorageBackupFileStorage("S9", "/tmp/c")); },
       {s9, A::Arg("/tmp/c")}, yes},
      {"DataClassStorageAttach",
       [&](TSession& s) { return A::Arg(s.DataClassStorageAttach(fClass, fStorage, true, false, &fMessages)); },
       {cls, st, yes, no, out}, verifies, messagesCame},
      {"DataClassStorageDetach",
       [&](TSession& s) { return A::Arg(s.DataClassStorageDetach(fClass, fStorage, true, &fMessages)); },
       {cls, st, yes, out}, yes, messagesCame},
      {"DataClassStorageCreate",
       [&](TSession& s) { return A::Arg(s.DataClassStorageCreate(fClass, fStorage, fKinds, &fMessages)); },
       {cls, st, kinds, out}, verifies, messagesCame},
      {"DataClassStorageCreateDDL",
       [&](TSession& s) { return A::Arg(s.DataClassStorageCreateDDL(fClass, fStorage, fKinds)); }, {cls, st, kinds},
       text},
      {"DataClassStorageAlterDDL",
       [&](TSession& s) { return A::Arg(s.DataClassStorageAlterDDL(fClass, fStorage, fKinds)); }, {cls, st, kinds},
       text},
      {"DataClassStorageUpdate", [&](TSession& s) { return s.DataClassStorageUpdate(fClass, fStorage, true), kNone; },
       {cls, st, yes}, ""},
      {"DataClassSchemaAlter",
       [&](TSession& s) { return A::Arg(s.DataClassSchemaAlter(fClass, fStorage, fFields, fIndices, &fMessages)); },
       {cls, st, fields, indices, out}, verifies, messagesCame},
      {"DataClassSchemaDrop",
       [&](TSession& s) { return A::Arg(s.DataClassSchemaDrop(fClass, fStorage, fFields, fIndices, nullptr)); },
       {cls, st, fields, indices, "nil"}, verifies},
      {"DataClassSchemaRebuild",
       [&](TSession& s) { return A::Arg(s.DataClassSchemaRebuild(fClass, fStorage, fFields, fIndices, &fMessages)); },
       {cls, st, fields, indices, out}, verifies, messagesCame},
      {"DataClassStorageVerify", [&](TSession& s) { return A::Arg(s.DataClassStorageVerify(fClass, fStorage)); },
       {cls, st}, verifies},
      {"DataClassDocumentSchema", [&](TSession& s) { return s.DataClassDocumentSchema(fClass, fStorage), kNone; },
       {cls, st}, ""},
      {"DataClassAccessSchema", [&](TSession& s) { return s.DataClassAccessSchema(fClass, fStorage), kNone; },
       {cls, st}, ""},
      // saved searches and generators
      {"SearchesRead", [&](TSession& s) { return A::Arg(s.SearchesRead(kUserID)); }, {A::Arg(kUserID)}, data},
      {"SearchAdd", [&](TSession& s) { return s.SearchAdd("Q1", fAttributes, queries), kNone; },
       {q1, attrs, stream(queries.Text)}, ""},
      {"SearchEdit", [&](TSession& s) { return s.SearchEdit("Q1", fAttributes, queries), kNone; },
       {q1, attrs, stream(queries.Text)}, ""},
      {"SearchDelete", [&](TSession& s) { return s.SearchDelete("Q1"), kNone; }, {q1}, ""},
      {"SearchGetDefinition",
       [&](TSession& s) {
         // The queries start empty, so the text returned can only have come from the connection.
         // The expected argument stream("") shows that the session hands over an empty stream for
         // the answer to be written into.
         TQueries loaded;
         s.SearchGetDefinition("Q1", loaded);
         return loaded.Text;
       },
       {q1, stream("")}, f.SearchDefinition},
      {"SearchSetDefinition", [&](TSession& s) { return s.SearchSetDefinition("Q1", &queries), kNone; },
       {q1, stream(queries.Text)}, ""},
      {"SearchSetDefinition", [&](TSession& s) { return s.SearchSetDefinition("Q1", nullptr), kNone; }, {q1, "nil"},
       ""},
      {"GeneratorsRead", [&](TSession& s) { return A::Arg(s.GeneratorsRead()); }, {}, data},
      {"GeneratorAdd", [&](TSession& s) { return s.GeneratorAdd("G1", "INVOICE", "code", 100, 5), kNone; },
       {A::Arg("G1"), A::Arg("INVOICE"), A::Arg("code"), A::Arg(100), A::Arg(5)}, ""},
      {"GeneratorEdit", [&](TSession& s) { return s.GeneratorEdit("G1", "INVOICE", "code", 100, 5, true), kNone; },
       {A::Arg("G1"), A::Arg("INVOICE"), A::Arg("code"), A::Arg(100), A::Arg(5), yes}, ""},
      {"GeneratorDelete", [&](TSession& s) { return s.GeneratorDelete("G1", "INVOICE"), kNone; },
       {A::Arg("G1"), A::Arg("INVOICE")}, ""},
      {"GeneratorNextValue", [&](TSession& s) { return "v:" + V2Str(s.GeneratorNextValue("INVOICE")); },
       {A::Arg("INVOICE")}, "v:42"},
      // grantees, rights and settings
      {"GranteesRead", [&](TSession& s) { return A::Arg(s.GranteesRead()); }, {}, data},
      {"GranteesRead", [&](TSession& s) { return A::Arg(s.GranteesRead(uint16_t(2))); }, {A::Arg(uint16_t(2))}, data},
      {"GranteeAdd",
       [&](TSession& s) {
         // The grantee kind is a plain 1 here but is expected as a uint16_t, the type in which the
         // connection receives it.
         return s.GranteeAdd("U1", "bert", "Bert", "cn=bert", true, 1, "desc", "clerk", "Mr", "b@x", 30), kNone;
       },
       {u1, A::Arg("bert"), A::Arg("Bert"), A::Arg("cn=bert"), yes, A::Arg(uint16_t(1)), A::Arg("desc"),
        A::Arg("clerk"), A::Arg("Mr"), A::Arg("b@x"), A::Arg(30)},
       ""},
      {"GranteeEdit",
       [&](TSession& s) { return s.GranteeEdit("U1", "bert", "B.", "", false, 2, "", "", "", "", 0), kNone; },
       {u1, A::Arg("bert"), A::Arg("B."), A::Arg(""), no, A::Arg(uint16_t(2)), A::Arg(""), A::Arg(""), A::Arg(""),
        A::Arg(""), A::Arg(0)},
       ""},
      {"GranteeDelete", [&](TSession& s) { return s.GranteeDelete("U1"), kNone; }, {u1}, ""},
      {"GranteeMembersRead", [&](TSession& s) { return A::Arg(s.GranteeMembersRead(fGrantee)); },
       {A::Arg(kOtherUserID), A::Arg("cn=bert,dc=example")}, data},
      {"GranteeMemberOfRead", [&](TSession& s) { return A::Arg(s.GranteeMemberOfRead(fGrantee)); },
       {A::Arg(kOtherUserID), A::Arg("cn=bert,dc=example")}, data},
      {"GranteeRelationAdd", [&](TSession& s) { return s.GranteeRelationAdd("U1", "G1"), kNone; }, {u1, A::Arg("G1")},
       ""},
      {"GranteeRelationDelete", [&](TSession& s) { return s.GranteeRelationDelete("U1", "G1"), kNone; },
       {u1, A::Arg("G1")}, ""},
      {"GranteeLogin", [&](TSession& s) { return Sets(s.GranteeLogin("h", "u", "p", "c", "uid", "kind")); },
       {A::Arg("h"), A::Arg("u"), A::Arg("p"), A::Arg("c"), A::Arg("uid"), A::Arg("kind")}, Sets(f.LoginResult)},
      {"GranteeChangePassword", [&](TSession& s) { return s.GranteeChangePassword("U1", "new", "old"), kNone; },
       {u1, A::Arg(CryptPassword("new")), A::Arg(CryptPassword("old"))}, ""},
      {"GranteeResetPassword", [&](TSession& s) { return s.GranteeResetPassword("U1", "new"), kNone; },
       {u1, A::Arg(CryptPassword("new"))}, ""},
      {"GranteeChangeLanguage", [&](TSession& s) { return s.GranteeChangeLanguage("U1", "de-AT"), kNone; },
       {u1, A::Arg("de-AT")}, ""},
      {"RightsOnObjectRead", [&](TSession& s) { return A::Arg(s.RightsOnObjectRead(fClass, "R1")); }, {cls, r1}, text},
      {"RightsOnObjectGrant", [&](TSession& s) { return s.RightsOnObjectGrant(fClass, "R1", "U1", "c,w,-d"), kNone; },
       {cls, r1, u1, A::Arg("c,w,-d")}, ""},
      {"RightsOnObjectRevoke", [&](TSession& s) { return s.RightsOnObjectRevoke(fClass, "R1", "U1", "w"), kNone; },
       {cls, r1, u1, A::Arg("w")}, ""},
      {"SettingsRead", [&](TSession& s) { return A::Arg(s.SettingsRead()); }, {}, data},
      {"SettingsUpdate", [&](TSession& s) { return s.SettingsUpdate("openai-auth", "token"), kNone; },
       {A::Arg("openai-auth"), A::Arg("token")}, ""},
      {"SettingsDelete", [&](TSession& s) { return s.SettingsDelete("openai-auth"), kNone; }, {A::Arg("openai-auth")},
       ""},
      // server, sessions and applications
      {"Transactions", [&](TSession& s) { return A::Arg(s.Transactions()); }, {}, A::Arg(f.TransactionsResult)},
      {"AcquireTransaction", [&](TSession& s) { return A::Arg(s.AcquireTransaction()); }, {}, kNew},
      {"GetLockedRecords", [&](TSession& s) { return A::Arg(s.GetLockedRecords()); }, {}, A::Arg(f.LocksResult)},
      {"GetLoggedUsers", [&](TSession& s) { return A::Arg(s.GetLoggedUsers()); }, {}, A::Arg(f.LoggedUsersResult)},
      {"PostServerMessage",
       [&](TSession& s) { return s.PostServerMessage(int64_t(9), "bert", "pc-7", fMessage, true), kNone; },
       {A::Arg(int64_t(9)), A::Arg("bert"), A::Arg("pc-7"), A::Arg(fMessage), yes}, ""},
      {"EndSession", [&](TSession& s) { return s.EndSession(int64_t(9)), kNone; }, {A::Arg(int64_t(9))}, ""},
      {"CheckForOpenedSessions", [&](TSession& s) { return A::Arg(s.CheckForOpenedSessions()); }, {}, text},
      {"AppRun", [&](TSession& s) { return s.AppRun("APP1", "report", "{}", "", true, &result, &meta), kNone; },
       {A::Arg("APP1"), A::Arg("report"), A::Arg("{}"), A::Arg(""), yes}, "",
       [&] {
         // The two output texts do not appear among the recorded arguments, which end with the
         // flag, so this check is what covers them.
         EXPECT_EQ(result, f.OutAppResult);
         EXPECT_EQ(meta, f.OutAppMeta);
       }},
      {"ResetAppRunners", [&](TSession& s) { return s.ResetAppRunners(), kNone; }, {}, ""},
      {"ServerRestart", [&](TSession& s) { return s.ServerRestart(), kNone; }, {}, ""},
      {"SchedulerRecheck", [&](TSession& s) { return s.SchedulerRecheck(), kNone; }, {}, ""},
      {"SetDiagnostics", [&](TSession& s) { return s.SetDiagnostics(fDiagnostics), kNone; }, {A::Arg(fDiagnostics)},
       ""},
      {"GetDiagnostics", [&](TSession& s) { return A::Arg(s.GetDiagnostics()); }, {}, A::Arg(fDiagnostics)},
  };

  // It looks at the newest transaction at the moment it is called, so it has to run after the
  // row's operation. When none was acquired it gives a readable text that fails the comparison,
  // since back() on an empty vector is undefined.
  auto acquired = [&f] {
    return f.Acquired.empty() ? std::string("nothing acquired") : A::Arg(TRef<ITransaction>(f.Acquired.back()));
  };
  // The arguments are taken by value, so the markers in the table stay in place and the rows can
  // be run again in the second loop.
  auto resolved = [&](std::vector<std::string> args) {
    for (std::string& arg : args) {
      if (arg == kNew) arg = acquired();
    }
    return args;
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Operation);
    // The list of calls is cleared for each row, so the last entry belongs to this row. Without it
    // an operation that sent nothing could be judged by the call of the row before.
    fFake->Calls.clear();
    fMessages.clear();
    const std::string got = row.Call(*fSession);
    ASSERT_FALSE(fFake->Calls.empty());
    // The last call is the one examined, because a row may cause more than one: those with kNew
    // first record AcquireTransaction and then their own operation.
    const A::TCall& call = fFake->Calls.back();
    EXPECT_EQ(call.Operation, row.Operation);
    EXPECT_EQ(call.Args, resolved(row.Args));
    // The AcquireTransaction row is the one whose Result is the marker. The transaction it
    // returned must be the one the fake has just handed out.
    EXPECT_EQ(got, row.Result == kNew ? acquired() : row.Result);
    if (row.Check) row.Check();
  }

  // An error of the connection reaches the caller unchanged: the same class, the same text.
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Operation);
    const std::string message = std::string("refused: ") + row.Operation;
    // The failure is planted for this operation alone. A row that acquires a transaction first
    // still gets it, and the error arises in the operation under test.
    fFake->Failures[row.Operation] =
        std::make_exception_ptr(ENotFoundError("TServerSession", row.Operation, -1, esError, message));
    // The handler takes ENotFoundError, so an error rewrapped as a more general class would not be
    // caught here and would fail the test. When nothing is thrown, ADD_FAILURE reports it and the
    // loop goes on.
    try {
      row.Call(*fSession);
      ADD_FAILURE() << "no error came through";
    } catch (const ENotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_EQ(e.Method(), row.Operation);
    }
    // The planted failure is removed before the next row, so that at most one operation fails at a
    // time.
    fFake->Failures.clear();
  }
}

// Where a nil transaction is replaced by a new one, where it is passed on, and where a new one
// is taken even though the caller has one open.
TEST_F(OperationsTest, TransactionDefaults) {
  // Given means that the caller's transaction arrives, Nil that none arrives, and New that the
  // session has acquired one for the call.
  enum TExpect { Given, Nil, New };
  struct TCase {
    const char* Operation;
    // When false, the call gets nil in place of fTx. For the two dependency operations it merely
    // labels the case, as they have no parameter for a transaction.
    bool PassTransaction;
    TExpect Expect;
    std::function<void(TSession&, const TRef<ITransaction>&)> Call;
  };
  const std::vector<TCase> cases = {
      {"DataClassAdd", false, New,
       [&](TSession& s, const TRef<ITransaction>& t) {
         // The remaining arguments are nil or empty because the test looks only at the first
         // argument the connection receives.
         s.DataClassAdd(t, "C1", nullptr, nullptr, "", "", nullptr, nullptr);
       }},
      {"DataClassAdd", true, Given,
       [&](TSession& s, const TRef<ITransaction>& t) {
         s.DataClassAdd(t, "C1", nullptr, nullptr, "", "", nullptr, nullptr);
       }},
      {"DataClassEdit", false, New,
       [&](TSession& s, const TRef<ITransaction>& t) {
         s.DataClassEdit(t, "C1", "V1", nullptr, nullptr, "", "", nullptr, false, nullptr);
       }},
      {"DataClassDelete", false, New,
       [&](TSession& s, const TRef<ITransaction>& t) { s.DataClassDelete(t, "C1", "DOCS", nullptr); }},
      {"DataClassGetMetadata", false, New,
       [&](TSession& s, const TRef<ITransaction>& t) { s.DataClassGetMetadata(t, fClass, 0); }},
      {"DataClassSetMetadata", false, New,
       [&](TSession& s, const TRef<ITransaction>& t) { s.DataClassSetMetadata(t, fClass, &fDefinition, "", ""); }},
      {"DataClassSetMetadata", true, Given,
       [&](TSession& s, const TRef<ITransaction>& t) { s.DataClassSetMetadata(t, fClass, &fDefinition, "", ""); }},
      {"DataClassSaveScript", false, Nil,
       [&](TSession& s, const TRef<ITransaction>& t) { s.DataClassSaveScript(t, fClass, "x"); }},
      {"DataClassSaveScript", true, Given,
       [&](TSession& s, const TRef<ITransaction>& t) { s.DataClassSaveScript(t, fClass, "x"); }},
      {"RecordAdd", false, Nil,
       [&](TSession& s, const TRef<ITransaction>& t) { s.RecordAdd(t, fClass, "R1", nullptr, nullptr); }},
      {"DataClassDependencysRead", true, New,
       [&](TSession& s, const TRef<ITransaction>&) {
         // The transaction offered to the lambda cannot be passed on here. The case shows that the
         // caller's open transaction is not picked up silently, and a new one is acquired.
         s.DataClassDependencysRead(fClass, TDataClassTypes::DependencyRelation::IDependOnClasses);
       }},
      {"DataClassDependencyEdit", true, New,
       [&](TSession& s, const TRef<ITransaction>&) {
         s.DataClassDependencyEdit("", "", fClass, "", fClass, "", TDataClassTypes::DependencyType::LookupDependency,
                                   TDataClassTypes::DependencyRelation::IDependOnClasses, 0);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Operation) + (c.PassTransaction ? " with a transaction" : " without one"));
    fFake->Calls.clear();
    // The transaction is opened in the cases without one too, so the session has the chance to
    // find it. Commit after the call closes it again for the next round.
    fTransaction->Start();  // the caller's transaction is open
    c.Call(*fSession, c.PassTransaction ? fTx : nullptr);
    fTransaction->Commit();
    const std::vector<std::string> operations = fFake->Operations();
    if (c.Expect == New) {
      // ElementsAre demands exactly these two calls in this order, and a failed ASSERT ends the
      // test, so Calls[1] below is known to exist. Acquiring after the operation, or twice, would
      // not match.
      ASSERT_THAT(operations, ElementsAre("AcquireTransaction", c.Operation));
      ASSERT_FALSE(fFake->Acquired.empty());
      EXPECT_EQ(fFake->Calls[1].Args[0], A::Arg(TRef<ITransaction>(fFake->Acquired.back())));
      // The first comparison shows that the new transaction was used; this one shows that it is
      // not the caller's.
      EXPECT_NE(fFake->Calls[1].Args[0], A::Arg(fTx));
    } else {
      // There is a single call here, so nothing was acquired. RecordAdd without a transaction must
      // arrive with "nil", and DataClassSaveScript with one must arrive with fTx.
      ASSERT_THAT(operations, ElementsAre(c.Operation));
      EXPECT_EQ(fFake->Calls[0].Args[0], c.Expect == Nil ? "nil" : A::Arg(fTx));
    }
  }
}

TEST_F(OperationsTest, ANilDefinitionTravelsAsNoStream) {
  fSession->DataClassAdd(fTx, "C1", nullptr, nullptr, "", "", nullptr, nullptr);
  const A::TCall call = fFake->LastOf("DataClassAdd");
  // Index 3 is the definition and index 4 the layout. A nil definition sends no stream at all,
  // while an empty layout sends a stream that holds no bytes, and the connection can tell the two
  // apart.
  EXPECT_EQ(call.Args[3], "nil");
  EXPECT_EQ(call.Args[4], "stream:");
  fSession->DataClassSetMetadata(fTx, fClass, nullptr, "", "");
  // This operation sends the definition as text, so a nil one cannot be expressed as a missing
  // stream and arrives as an empty text at index 2.
  EXPECT_EQ(fFake->LastOf("DataClassSetMetadata").Args[2], A::Arg(""));
}

TEST_F(OperationsTest, SearchQueriesTravelAsTheirStoredDefinition) {
  TQueries queries;
  // The expected streams below are built from this same text, so adding, editing and setting must
  // each write the queries without changing a byte.
  queries.Text = R"([{"Type":"qtNormal","DataClass":"DOCS"}])";
  fSession->SearchAdd("Q1", fAttributes, queries);
  EXPECT_EQ(fFake->LastOf("SearchAdd").Args,
            (std::vector<std::string>{A::Arg("Q1"), A::Arg(fAttributes), "stream:" + queries.Text}));
  fSession->SearchEdit("Q1", fAttributes, queries);
  EXPECT_EQ(fFake->LastOf("SearchEdit").Args,
            (std::vector<std::string>{A::Arg("Q1"), A::Arg(fAttributes), "stream:" + queries.Text}));
  fSession->SearchSetDefinition("Q1", &queries);
  EXPECT_EQ(fFake->LastOf("SearchSetDefinition").Args,
            (std::vector<std::string>{A::Arg("Q1"), "stream:" + queries.Text}));
  // Nil queries arrive as "nil" and not as "stream:", so removing a definition differs from
  // storing an empty one.
  fSession->SearchSetDefinition("Q1", nullptr);
  EXPECT_EQ(fFake->LastOf("SearchSetDefinition").Args, (std::vector<std::string>{A::Arg("Q1"), "nil"}));

  // Read back: a stored definition is loaded, none clears the queries.
  fFake->SearchDefinition = "{\"stored\":1}";
  TQueries loaded;
  // The earlier content shows that loading replaces the text and does not append to it.
  loaded.Text = "before";
  fSession->SearchGetDefinition("Q1", loaded);
  EXPECT_EQ(loaded.Text, "{\"stored\":1}");
  // A definition that exists is loaded without a call of Clear, so the flag must still be false.
  // This also makes the later check on it meaningful, as nothing resets the flag in between.
  EXPECT_FALSE(loaded.Cleared);
  fFake->SearchDefinition.clear();
  // The same object is used again and still holds the first definition. Leaving it untouched when
  // nothing is stored would keep those old queries, so the session has to clear it.
  fSession->SearchGetDefinition("Q1", loaded);
  EXPECT_TRUE(loaded.Cleared);
  EXPECT_EQ(loaded.Text, "");
  EXPECT_EQ(fFake->LastOf("SearchGetDefinition").Args[0], A::Arg("Q1"));
}

}  // namespace
}  // namespace kestrova::test
