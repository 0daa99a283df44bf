// Client.NewUser.Node.test.cpp - what a new user's first program meets against a real node
// (kestrova.server in a private root, on the embedded SQLite or, with --driver=postgres, on a
// throwaway PostgreSQL cluster), through the public API alone and with no error class registered
// by the test:
// - the node's refusals arrive as their own classes (EAccessDenied with the node's description);
// - a check-in's comment reaches the version, with changed files, without and during an edit;
// - a class named before its definition was read holds records, and one without a name is refused
//   before anything is sent;
// - a new class's storage lists follow its attach at once, and its structure's creation reports
//   nothing missing;
// - the class rights on the client are those the user holds on the class record and on the
//   record: a reader's edit is refused before anything is sent, a writer's goes through;
// - a closed port names host and port, and a refused login says why, in one text for a wrong user
//   and a wrong password.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecord.Versions.h"
#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "ClientNode.h"
#include "Common.ClassDefinition.h"
#include "Common.Query.Schema.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"

namespace kestrova::test {
namespace {

//! The socket session that counts the record edits, document edits and check-ins, class adds and
//! edits it sends.
class TCountingSession : public TClientSession {
public:
  int Edits = 0;
  int ClassSaves = 0;
  std::vector<std::string> Comments;
  void RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                  const TRef<IParameters>& attributes, bool unlockRecord, const TRef<ILogAttributes>& log) override {
    ++Edits;
    TClientSession::RecordEdit(transaction, dataClass, id, attributes, unlockRecord, log);
  }
  void DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    const std::string& versionID, const TRef<IParameters>& attributes,
                    const TRef<IFileTransfer>& fileTransfer, bool checkIn, bool unlockRecord,
                    const TRef<ILogAttributes>& log) override {
    ++Edits;
    TClientSession::DocumentEdit(transaction, dataClass, id, versionID, attributes, fileTransfer, checkIn, unlockRecord,
                                 log);
  }
  void DataClassAdd(const TRef<ITransaction>& transaction, const std::string& id, const TRef<IParameters>& attributes,
                    TStream* definition, TStream* layout, TStream* script, const TRef<IFileTransfer>& fileTransfer,
                    const TRef<ILogAttributes>& log) override {
    ++ClassSaves;
    TClientSession::DataClassAdd(transaction, id, attributes, definition, layout, script, fileTransfer, log);
  }
};

class NewUserNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fRootSession = &LogIn();
  }
  void TearDown() override {
    fLists.clear();
    fClasses.clear();
    ClientNodeTest::TearDown();
  }

  //! A session of the user over a counting connection of its own, kept until the test ends.
  TSession& LogInCounting(const std::string& user, const std::string& password, TRef<TCountingSession>& counting) {
    counting = MakeRef<TCountingSession>();
    counting->SetTrustedCertificate(Node().CertificateFile());
    auto session = std::make_unique<TSession>(TRef<ISession>(counting.get()), fSessionErrors);
    if (!session->Login(Address(), user, password, std::string(EnvApplicationType::ApplicationCommand), false))
      throw std::runtime_error("the node refused the login of " + user + ": " + session->LoginRefusal());
    fSessions.push_back(std::move(session));
    return *fSessions.back();
  }

  //! A class of root's with a text field TITLE, attached to the system storage with its tables.
  TRef<TDataClass> NewClass(const std::string& base, int32_t flags, const std::string& baseClass = "SYS$DATA") {
    TClassDefinition definition;
    TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
    fClasses.push_back(AddClass(*fRootSession, Unique(base), flags, definition, baseClass));
    return fClasses.back();
  }

  //! The record of that identifier in a fresh read of the session's list of the class.
  TDataRecord* Read(TSession& session, const std::string& className, const std::string& id) {
    fLists.push_back(Records(session, className));
    TDataRecord* record = fLists.back()->GetByID(Variant(id));
    if (!record) throw std::runtime_error("the session reads no record " + id + " of " + className);
    return record;
  }

  //! Root gives the user those rights on the class record (none: access, the records can be read).
  void RootGrantsOnClass(const std::string& className, const std::string& userID, const std::string& userName,
                         const TRights& allow) {
    auto* record = dynamic_cast<TDataClass*>(ClassNamed(*fRootSession, className).get());
    ASSERT_NE(record, nullptr);
    Security(*fRootSession, *record)
        ->GrantRights(TRef<IGrantee>(Grantee(*fRootSession, userID, userName).get()), allow, TRights::None);
  }

  //! A new class of the session (base "SYS$DATA"), not saved, named before its definition is
  //! first read, which then gets the field TITLE.
  static TRef<TDataClass> NamedFirst(TSession& session, const std::string& name, int32_t flags) {
    TRef<TRecord> made = session.GetChickenEggDataClass()->CreateRecord();
    TRef<TDataClass> dataClass(dynamic_cast<TDataClass*>(made.get()));
    dataClass->SetValueByName("ID", Variant(NewGuid()));
    dataClass->SetValueByName("STATUS", Variant(int32_t(0)));
    dataClass->SetName(name);
    dataClass->SetLabel(name + " label");
    dataClass->SetBase("SYS$DATA");
    dataClass->SetFlags(flags);
    TFakeDataClass::AddField(*dataClass->GetDefinition()->GetFields(), "TITLE")->SetSize(64);
    return dataClass;
  }

  //! A new plain user who may read the class list; her name and id (her password is "<name> pw").
  std::pair<std::string, std::string> Reader(const std::string& base) {
    const std::string name = Unique(base);
    const std::string id = AddUser(*fRootSession, name, name + " pw");
    LetRead({"SYS$CLASS"}, {{id, name}});
    return {name, id};
  }

  TSession* fRootSession = nullptr;
  std::vector<TRef<TDataClass>> fClasses;
  std::vector<TRef<TDataRecords>> fLists;
};

// ---------------------------------------------------------------------------------------------
// The node's refusals

TEST_F(NewUserNode, TheNodesRefusalArrivesAsItsOwnClassWithTheNodesDescription) {
  TRef<TDataClass> plain = NewClass("KSNU_REFUSED", 0);
  const std::string id =
      AddRecord(*fRootSession, TRef<IDataClass>(plain.get()), {{"TITLE", Variant(std::string("first"))}});
  const auto [name, userID] = Reader("ks-nu-ref");
  RootGrantsOnClass(plain->GetName(), userID, name, TRights::None);
  TRef<TCountingSession> counting;
  TSession& reader = LogInCounting(name, name + " pw", counting);
  TDataRecord* record = Read(reader, plain->GetName(), id);
  // With the client's courtesy check off, the edit reaches the node, which refuses it.
  record->SetDisableSecurity(true);
  record->Edit();
  record->SetValueByName("TITLE", Variant(std::string("changed")));
  try {
    record->Save();
    ADD_FAILURE() << "the node took a reader's edit";
  } catch (const EAccessDenied& e) {
    // The node names the right by its label, which names the class too.
    EXPECT_EQ(std::string(e.what()),
              "You do not have 'Change " + plain->GetLabel() + "' right granted on " + plain->GetLabel());
    EXPECT_EQ(e.Description(), e.what());
    EXPECT_EQ(e.Class_(), "TServerSession");
    EXPECT_EQ(e.Method(), "CheckRight");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not the node's EAccessDenied: " << e.what();
  }
  EXPECT_EQ(counting->Edits, 1);
}

// ---------------------------------------------------------------------------------------------
// The check-in comment

TEST_F(NewUserNode, TheCheckInCommentReachesTheVersionOnEveryPath) {
  TRef<TDataClass> papers = NewClass("KSNU_PAPER", TDataClass::kFiles);
  TRef<TDataRecords> list = MakeRef<TDataRecords>(fRootSession, ClassNamed(*fRootSession, papers->GetName()), false);
  TRef<TDataRecord> paper = list->AddRecord();
  paper->SetValueByName("TITLE", Variant(std::string("paper")));
  const std::string source = fRoot.Path() + "/a.txt";
  std::ofstream(source, std::ios::binary) << "first";
  paper->Files()->Add("a.txt", source);
  paper->Save();
  ASSERT_FALSE(paper->IsCheckedOut());

  const struct {
    const char* Path;
    const char* Comment;
    std::function<void()> CheckIn;
  } paths[] = {
      {"with a replaced file (one edit that uploads and checks in)", "second version",
       [&] {
         const std::string replacement = fRoot.Path() + "/b.txt";
         std::ofstream(replacement, std::ios::binary) << "second";
         paper->Files()->GetByName("a.txt", false)->ReplaceFile(replacement);
         paper->CheckIn(-1, -1, "second version");
       }},
      {"without a change (the node's check-in)", "third version", [&] { paper->CheckIn(-1, -1, "third version"); }},
      {"during an edit (its save checks in)", "fourth version",
       [&] {
         paper->Edit();
         paper->SetValueByName("TITLE", Variant(std::string("paper, edited")));
         paper->CheckIn(-1, -1, "fourth version");
         paper->Save();
       }},
  };
  int32_t minor = 0;
  for (const auto& path : paths) {
    SCOPED_TRACE(path.Path);
    paper->CheckOut();
    ASSERT_TRUE(paper->IsCheckedOut());
    path.CheckIn();
    ASSERT_FALSE(paper->IsCheckedOut());
    ++minor;
    // A fresh session reads the version list as the node keeps it.
    TSession& reader = LogIn();
    auto document = reader.Get<TDataRecord>(ClassNamed(reader, papers->GetName()), false, paper->GetID(), nullptr);
    ASSERT_TRUE(document.get());
    TDataRecordVersions* versions = document->Versions();
    ASSERT_NE(versions, nullptr);
    std::string comment = "(no version 1." + std::to_string(minor) + ")";
    for (int32_t i = 0; i < versions->Count(); ++i)
      if (versions->GetVersion(i)->VersionMajor() == 1 && versions->GetVersion(i)->VersionMinor() == minor)
        comment = versions->GetVersion(i)->GetVersionComment();
    EXPECT_EQ(comment, path.Comment);
  }
}

// ---------------------------------------------------------------------------------------------
// A class named early, and one without a name

TEST_F(NewUserNode, AClassNamedBeforeItsDefinitionWasReadHoldsRecords) {
  const std::string name = Unique("KSNU_EARLY");
  // The name first, the fields later: the definition is made on the way and takes the name.
  TRef<TDataClass> early = NamedFirst(*fRootSession, name, 0);
  EXPECT_EQ(early->GetDefinition()->GetName(), name);
  EXPECT_EQ(early->GetDefinition()->GetJavaScriptName(), early->GetJSName());
  early->Save();
  TRef<TDataClassStorages> working = MakeRef<TDataClassStorages>(fRootSession, true, early.get(), 'W');
  TRef<IStorage> attached = working->Append(SystemStorage(*fRootSession));
  attached->Save();
  dynamic_cast<TDataClassStorage&>(*attached).StructureCreate(kAllSchemaKinds, nullptr);

  TRef<TDataRecords> records = MakeRef<TDataRecords>(fRootSession, TRef<IDataClass>(early.get()), false);
  TRef<TDataRecord> record = records->AddRecord();
  record->SetValueByName("TITLE", Variant(std::string("held")));
  record->Save();
  // A second session reads it.
  TRef<TDataRecords> read = Records(LogIn(), name);
  ASSERT_EQ(read->Count(), 1);
  EXPECT_EQ(V2Str(read->Get<TDataRecord>(0)->GetValueByName("TITLE")), "held");
}

TEST_F(NewUserNode, AClassWhoseDefinitionHasNoNameIsRefusedBeforeAnythingIsSent) {
  TRef<TCountingSession> counting;
  TSession& root = LogInCounting("root", Node().RootPassword(), counting);
  TRef<TRecord> made = root.GetChickenEggDataClass()->CreateRecord();
  TRef<TDataClass> nameless(dynamic_cast<TDataClass*>(made.get()));
  const std::string id = NewGuid();
  nameless->SetValueByName("ID", Variant(id));
  nameless->SetValueByName("STATUS", Variant(int32_t(0)));
  nameless->SetLabel("nameless");
  nameless->SetBase("SYS$DATA");
  // The definition is made first, and the name then written into the field alone, past SetName.
  TFakeDataClass::AddField(*nameless->GetDefinition()->GetFields(), "TITLE")->SetSize(64);
  nameless->SetValueByName("NAME", Variant(Unique("KSNU_NAMELESS")));
  ASSERT_EQ(nameless->GetDefinition()->GetName(), "");
  try {
    nameless->Save();
    ADD_FAILURE() << "a class whose definition has no name was saved";
  } catch (const EClientError& e) {
    EXPECT_EQ(std::string(e.what()), "The data class " + id +
                                         " has no name in its definition and cannot be saved: give it a name "
                                         "(SetName) first");
  }
  EXPECT_EQ(counting->ClassSaves, 0);
  EXPECT_FALSE(root.GetDataClasses()->GetByID(id));
  // Named through SetName, the same class saves.
  nameless->SetName(V2Str(nameless->GetValueByName("NAME")));
  EXPECT_EQ(nameless->GetDefinition()->GetName(), nameless->GetName());
  nameless->Save();
  EXPECT_EQ(counting->ClassSaves, 1);
}

// ---------------------------------------------------------------------------------------------
// Storages after an attach, and the structure's creation

TEST_F(NewUserNode, ANewClassesStorageListsFollowItsAttachAndItsCreationFindsNothingMissing) {
  for (const int32_t flags : {0, TDataClass::kFiles, TDataClass::kSecurity}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    const std::string name = Unique("KSNU_ATTACH");
    TRef<TDataClass> fresh = NamedFirst(*fRootSession, name, flags);
    fresh->Save();
    // Asked before the attach, the lists are empty.
    EXPECT_EQ(fresh->GetWorkingStorages()->Count(), 0);
    EXPECT_FALSE(fresh->GetPrimaryStorage());

    TRef<TDataClassStorages> working = MakeRef<TDataClassStorages>(fRootSession, true, fresh.get(), 'W');
    TRef<IStorage> attached = working->Append(SystemStorage(*fRootSession));
    attached->Save();
    std::vector<std::string> messages;
    TRef<ISchemaVerifies> missing =
        dynamic_cast<TDataClassStorage&>(*attached).StructureCreate(kAllSchemaKinds, &messages);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->Count(), 0) << missing->Description();
    EXPECT_TRUE(messages.empty()) << messages.front();

    // Without a new login the class knows its storage, and so does the session's own object.
    ASSERT_EQ(fresh->GetWorkingStorages()->Count(), 1);
    ASSERT_TRUE(fresh->GetPrimaryStorage());
    EXPECT_EQ(fresh->GetPrimaryStorage()->GetID(), kSystemStorageID);
    TRef<IDataClass> listed = ClassNamed(*fRootSession, name);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(listed->GetPrimaryStorage());
    // Its records save through the client and read back.
    TRef<TDataRecords> records = MakeRef<TDataRecords>(fRootSession, listed, false);
    TRef<TDataRecord> record = records->AddRecord();
    record->SetValueByName("TITLE", Variant(std::string("stored")));
    record->Save();
    EXPECT_EQ(Records(*fRootSession, name)->Count(), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// The class rights on the client

TEST_F(NewUserNode, AReadersEditIsRefusedByTheClientAndAWritersGoesThrough) {
  TRef<TDataClass> plain = NewClass("KSNU_RIGHTS", 0);
  const std::string id =
      AddRecord(*fRootSession, TRef<IDataClass>(plain.get()), {{"TITLE", Variant(std::string("first"))}});
  const auto [readerName, readerID] = Reader("ks-nu-reader");
  const auto [writerName, writerID] = Reader("ks-nu-writer");
  // An entry without codes: the reader may read the records, nothing more.
  RootGrantsOnClass(plain->GetName(), readerID, readerName, TRights::None);
  RootGrantsOnClass(plain->GetName(), writerID, writerName, "w");

  TRef<TCountingSession> readerConnection, writerConnection;
  TSession& reader = LogInCounting(readerName, readerName + " pw", readerConnection);
  TDataRecord* read = Read(reader, plain->GetName(), id);
  EXPECT_FALSE(read->CheckRightSilent("w", true));
  EXPECT_FALSE(read->CheckRightSilent("d", true));
  try {
    read->Edit();
    ADD_FAILURE() << "the client let a reader edit";
  } catch (const EAccessDenied& e) {
    EXPECT_EQ(e.Class_(), "TDataRecord");
    EXPECT_NE(std::string(e.what()).find("right granted on " + plain->GetJSName()), std::string::npos) << e.what();
  }
  EXPECT_EQ(readerConnection->Edits, 0);

  TSession& writer = LogInCounting(writerName, writerName + " pw", writerConnection);
  TDataRecord* written = Read(writer, plain->GetName(), id);
  EXPECT_TRUE(written->CheckRightSilent("w", true));
  EXPECT_FALSE(written->CheckRightSilent("d", true));
  written->Edit();
  written->SetValueByName("TITLE", Variant(std::string("written")));
  written->Save();
  EXPECT_EQ(writerConnection->Edits, 1);
  EXPECT_EQ(V2Str(Read(*fRootSession, plain->GetName(), id)->GetValueByName("TITLE")), "written");
}

TEST_F(NewUserNode, OnASecuredClassTheRecordsOwnListAddsItsRights) {
  TRef<TDataClass> secured = NewClass("KSNU_SECURED", TDataClass::kSecurity);
  const std::string mine =
      AddRecord(*fRootSession, TRef<IDataClass>(secured.get()), {{"TITLE", Variant(std::string("mine"))}});
  const std::string other =
      AddRecord(*fRootSession, TRef<IDataClass>(secured.get()), {{"TITLE", Variant(std::string("other"))}});
  const auto [name, userID] = Reader("ks-nu-sec");
  RootGrantsOnClass(secured->GetName(), userID, name, TRights::None);
  // On one record she may write, the other she may only read.
  for (const auto& [id, allow] : {std::pair<std::string, TRights>{mine, "w"}, {other, TRights::None}}) {
    TDataRecord* record = Read(*fRootSession, secured->GetName(), id);
    Security(*fRootSession, *record)
        ->GrantRights(TRef<IGrantee>(Grantee(*fRootSession, userID, name).get()), allow, TRights::None);
  }

  TRef<TCountingSession> counting;
  TSession& user = LogInCounting(name, name + " pw", counting);
  TDataRecord* hers = Read(user, secured->GetName(), mine);
  TDataRecord* theirs = Read(user, secured->GetName(), other);
  ASSERT_NE(hers->Security(), nullptr);
  EXPECT_TRUE(hers->CheckRightSilent("w", true));
  EXPECT_FALSE(theirs->CheckRightSilent("w", true));
  EXPECT_THROW(theirs->Edit(), EAccessDenied);
  EXPECT_EQ(counting->Edits, 0);
  hers->Edit();
  hers->SetValueByName("TITLE", Variant(std::string("hers, edited")));
  hers->Save();
  EXPECT_EQ(counting->Edits, 1);
}

// ---------------------------------------------------------------------------------------------
// Connecting and logging in

TEST_F(NewUserNode, AClosedPortIsNamedAndARefusedLoginSaysWhyInOneText) {
  const uint16_t closed = THostNode::FreePort();
  {
    auto session = std::make_unique<TSession>(TRef<ISession>(Connection().get()), fSessionErrors);
    try {
      session->Login("127.0.0.1:" + std::to_string(closed), "root", "x",
                     std::string(EnvApplicationType::ApplicationCommand), false);
      ADD_FAILURE() << "a login reached a closed port";
    } catch (const EClientError& e) {
      EXPECT_EQ(std::string(e.what()), "Server '127.0.0.1:" + std::to_string(closed) + "' is not available!");
    }
  }
  const auto [name, id] = Reader("ks-nu-login");
  std::vector<std::string> reasons;
  for (const auto& [user, password] : {std::pair<std::string, std::string>{name, "wrong"}, {"ks-nobody", "wrong"}}) {
    SCOPED_TRACE(user);
    auto session = std::make_unique<TSession>(TRef<ISession>(Connection().get()), fSessionErrors);
    EXPECT_FALSE(session->Login(Address(), user, password, std::string(EnvApplicationType::ApplicationCommand), false));
    EXPECT_FALSE(session->IsLoggedIn());
    reasons.push_back(session->LoginRefusal());
    // The next login that the node accepts has nothing to say.
    if (user == name) {
      EXPECT_TRUE(
          session->Login(Address(), name, name + " pw", std::string(EnvApplicationType::ApplicationCommand), false));
      EXPECT_EQ(session->LoginRefusal(), "");
    }
  }
  EXPECT_EQ(reasons[0], "The login failed: the user name or the password is wrong.");
  EXPECT_EQ(reasons[1], reasons[0]);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_newuser"); }
