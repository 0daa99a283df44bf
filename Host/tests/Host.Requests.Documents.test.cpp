// Host.Requests.Documents.test.cpp - the host's reading of the document rows, in the process, on a
// session that writes down what it is asked: the contents of a document's files come from the
// request's attachments (the request's file or a private copy, removed with the request), never
// from a path a client names; an index past the attachments is refused; the version lists read
// with LF or CR LF; the change-log entry, the flags and the names arrive; a retrieved file goes
// back as the first attachment with its extension and flags; and a web row reached natively says
// that it is served over HTTP only.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "FakeServerDataClasses.h"
#include "FakeServerSession.h"
#include "FakeStorage.h"
#include "FakeksServer.h"
#include "Host.Requests.h"
#include "Host.ServerConnection.h"
#include "Server.Storage.FileStorage.h"
#include "Socket.Request.h"
#include "Socket.RequestTable.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// A private folder, removed with the object.
struct TScratch {
  std::string Path;
  TScratch() {
    std::string pattern = (fs::temp_directory_path() / "ks-host-docs-XXXXXX").string();
    Path = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TScratch() {
    std::error_code ignored;
    if (!Path.empty()) fs::remove_all(Path, ignored);
  }
};

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// What the session was asked.
class TRecordingSession : public TFakeServerSession {
public:
  TRecordingSession() : TFakeServerSession(1, std::make_shared<TFakeDatabase>()) {}
  std::vector<std::string> Calls;
  //! Each item of the last list: its name, its path and the content there during the call.
  struct TItem {
    std::string Name, Path, Content;
  };
  std::vector<TItem> Items;
  std::string ChangeLog;
  std::vector<std::string> Versions;

  void DocumentAdd(const TRef<ITransaction>&, const TRef<IDataClass>& dataClass, const std::string& id,
                   const TRef<IParameters>& attributes, const TRef<IFileTransfer>& files, bool checkIn,
                   const TRef<ILogAttributes>& changeLog) override {
    Calls.push_back("DocumentAdd " + dataClass->GetName() + " " + id + (checkIn ? " in " : " out ") +
                    V2Str(attributes->Value("TITLE", Variant(std::string()))));
    Take(files, changeLog);
  }
  void DocumentEdit(const TRef<ITransaction>&, const TRef<IDataClass>& dataClass, const std::string& id,
                    const std::string& versionID, const TRef<IParameters>&, const TRef<IFileTransfer>& files,
                    bool checkIn, bool unlock, const TRef<ILogAttributes>& changeLog) override {
    Calls.push_back("DocumentEdit " + dataClass->GetName() + " " + id + " " + versionID + (checkIn ? " in" : " out") +
                    (unlock ? " unlock" : ""));
    Take(files, changeLog);
  }
  void DocumentFinalize(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string& id,
                        const TStringList& versions) override {
    Calls.push_back("DocumentFinalize " + id);
    Versions.clear();
    for (int i = 0; i < versions.Count(); ++i) Versions.push_back(versions[i]);
  }
  void DocumentCheckIn(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string& id,
                       const std::string& working, int32_t major, int32_t minor, const std::string& comment) override {
    Calls.push_back("DocumentCheckIn " + id + " " + working + " " + std::to_string(major) + "." +
                    std::to_string(minor) + " " + comment);
  }
  void FileRetrieve(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                    const std::string& archiveID, std::string& filePath, bool retrieveExt, std::string& ext,
                    bool retrieveFlags, TDocumentFileFlags& flags) override {
    Calls.push_back("FileRetrieve " + archiveID);
    AskedPath = filePath;
    if (Files)
      Files->FileRetrieve(archiveID, filePath);
    else
      std::ofstream(filePath, std::ios::binary) << "%PDF content";
    RetrievedAt = filePath;
    // A delete that comes between the lookup and the handler's open.
    if (RemoveRetrieved) fs::remove(filePath);
    if (retrieveExt) ext = ".pdf";
    if (retrieveFlags) flags = TDocumentFileFlags{ffCompressed, ffSigned};
    if (FailRetrieve) throw EServerError("TRecordingSession", "FileRetrieve", 0, esError, "half written");
  }
  std::string RetrievedAt, AskedPath;
  bool FailRetrieve = false, RemoveRetrieved = false;
  //! Where retrievals read when set (the class's file storage, as the node's service reads it).
  TRef<IFileStorage> Files;

private:
  void Take(const TRef<IFileTransfer>& files, const TRef<ILogAttributes>& changeLog) {
    Items.clear();
    for (int32_t i = 0; files && i < files->Count(); ++i) {
      TFileTransferItem* item = files->Get(i);
      Items.push_back({item->fFileName, item->fFilePath, item->fFilePath.empty() ? "" : FileText(item->fFilePath)});
      // What the node completes goes back to the client.
      item->fArchiveID = "000100010000000" + std::to_string(i + 1);
    }
    ChangeLog = changeLog ? changeLog->GetLogID() + " " + changeLog->GetLogLabel() : "none";
  }
};

class DocumentRows : public ::testing::Test {
protected:
  static void SetUpTestSuite() { RegisterRequestTable(); }
  void SetUp() override {
    fClasses->Add("00000000000000000000000000000501", "", "DOCS", "Documents", 1 << 9, nullptr);
    fServer->DataClasses = TRef<IServerDataClasses>(fClasses.get());
    fSession->Server = fServer.get();
  }
  // Runs the row's handler on a request with these parameters and attachments (their contents).
  TRef<TParameters> Run(int32_t code, const std::vector<std::pair<std::string, Variant>>& params,
                        const std::vector<std::string>& attachments = {}) {
    TSocketRequest request(nullptr);
    request.SetRequestID(code);
    for (const auto& [name, value] : params) request.AddParam(name, value);
    for (const std::string& bytes : attachments) {
      auto* stream = new TMemoryStream();
      stream->WriteString(bytes);
      stream->SetPosition(0);
      request.GetData()->Add(stream, true, true);
    }
    fResponse = std::make_unique<TSocketResponse>(nullptr);
    TKSServerConnection record(nullptr);
    const TRequestHandlers::TEntry* entry = RequestHandlers().Find(code);
    if (!entry) throw std::runtime_error("the host has no handler of " + std::to_string(code));
    entry->Handler(record, TRef<IServerSession>(fSession.get()), request, *fResponse);
    return TRef<TParameters>(fResponse->GetResults());
  }
  std::string Refusal(int32_t code, const std::vector<std::pair<std::string, Variant>>& params,
                      const std::vector<std::string>& attachments = {}) {
    try {
      Run(code, params, attachments);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  static std::string Files(std::vector<TFileTransferItem> items) {
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    for (const TFileTransferItem& item : items) {
      TFileTransferItem* added = transfer->AddFile(item.fFileID, item.fFileName, "", "", 0, 0, item.fArchiveID, 0, 1,
                                                   item.fAction, item.fFilePath, {}, "", "");
      added->fLargeDataIndex = item.fLargeDataIndex;
      added->fData = item.fData;
    }
    return transfer->ToString();
  }
  static TFileTransferItem Item(const std::string& name, const std::string& action, int32_t index) {
    TFileTransferItem item;
    item.fFileID = "F-" + name;
    item.fFileName = name;
    item.fAction = action;
    item.fLargeDataIndex = index;
    return item;
  }

  TRef<TFakeksServer> fServer = MakeRef<TFakeksServer>();
  TRef<TFakeServerDataClasses> fClasses = MakeRef<TFakeServerDataClasses>();
  TRef<TRecordingSession> fSession = MakeRef<TRecordingSession>();
  std::unique_ptr<TSocketResponse> fResponse;
};

TEST_F(DocumentRows, TheFilesOfADocumentAreTheRequestsAttachmentsAndGoWithTheRequest) {
  const std::string secret = fs::temp_directory_path().string() + "/node-secret";
  std::ofstream(secret) << "SECRET OF THE NODE";
  // The second item names a path of the node: it travels nowhere, and only its attachment counts.
  TFileTransferItem named = Item("b.txt", "insert", 1);
  named.fFilePath = secret;
  TFileTransferItem link = Item("link.txt", "insert", -1);
  link.fArchiveID = "0001000100000009";
  TRef<TLogAttributes> log = MakeRef<TLogAttributes>();
  log->SetLogID("LOG-1");
  log->SetLogLabel("Documents");
  TRef<TParameters> fields = MakeRef<TParameters>();
  fields->Add("TITLE", Variant("report"));
  TRef<TParameters> results =
      Run(TRequests::DocumentAdd,
          {{"CLS", Variant("docs")},
           {"ID", Variant("D1")},
           {"CHECKIN", Variant(true)},
           {"fields", Variant(fields->ToString())},
           {"changedFields", Variant(log->ToString(false))},
           {"files", Variant(Files({Item("a.txt", "insert", 0), named, link, Item("gone.txt", "delete", 0)}))}},
          {"first content", "second content"});
  ASSERT_EQ(fSession->Calls, std::vector<std::string>{"DocumentAdd DOCS D1 in report"});
  ASSERT_EQ(fSession->Items.size(), 4u);
  EXPECT_EQ(fSession->Items[0].Content, "first content");
  EXPECT_EQ(fSession->Items[1].Content, "second content");
  EXPECT_NE(fSession->Items[1].Path, secret);
  // A link brings no content, nor does a delete.
  EXPECT_EQ(fSession->Items[2].Path, "");
  EXPECT_EQ(fSession->Items[3].Path, "");
  EXPECT_EQ(fSession->ChangeLog, "LOG-1 Documents");
  // The copies the request made went with it.
  for (const auto& item : fSession->Items)
    if (!item.Path.empty()) {
      EXPECT_FALSE(fs::exists(item.Path)) << item.Name;
    }
  // The list as the node completed it goes back.
  TRef<TFileTransfer> back = MakeRef<TFileTransfer>();
  back->FromString(V2Str(results->Value("files")));
  ASSERT_EQ(back->Count(), 4);
  EXPECT_EQ(back->Get(0)->fArchiveID, "0001000100000001");
  EXPECT_EQ(V2Str(results->Value("files")).find("node-secret"), std::string::npos);
  fs::remove(secret);
}

TEST_F(DocumentRows, AnItemNamingAnAttachmentTheRequestLacksIsRefusedBeforeTheSessionIsAsked) {
  const std::string refusal =
      Refusal(TRequests::DocumentEdit,
              {{"CLS", Variant("DOCS")}, {"ID", Variant("D1")}, {"files", Variant(Files({Item("a.txt", "update", 2)}))}},
              {"only one"});
  EXPECT_NE(refusal.find("names the attachment 2"), std::string::npos) << refusal;
  EXPECT_TRUE(fSession->Calls.empty());
  // A class the node does not know is refused by name.
  EXPECT_EQ(Refusal(TRequests::DocumentAdd, {{"CLS", Variant("NOPE")}, {"ID", Variant("D1")}}),
            "Data class NOPE does not exist");
  EXPECT_TRUE(fSession->Calls.empty());
}

TEST_F(DocumentRows, AnEditAndACheckInArriveWithTheirFlagsAndNumbers) {
  Run(TRequests::DocumentEdit, {{"CLS", Variant("DOCS")},
                                {"ID", Variant("D1")},
                                {"VER", Variant("V2")},
                                {"CHECKIN", Variant(true)},
                                {"unlock", Variant(true)}});
  Run(TRequests::DocumentCheckin, {{"CLS", Variant("DOCS")},
                                   {"ID", Variant("D1")},
                                   {"WVER", Variant("W1")},
                                   {"MAJOR", Variant(int32_t{3})},
                                   {"MINOR", Variant(int32_t{2})},
                                   {"CMNT", Variant("done")}});
  EXPECT_EQ(fSession->Calls,
            (std::vector<std::string>{"DocumentEdit DOCS D1 V2 in unlock", "DocumentCheckIn D1 W1 3.2 done"}));
  EXPECT_EQ(fSession->ChangeLog, "none");
}

TEST_F(DocumentRows, VersionListsReadWithEitherLineEnd) {
  for (const char* text : {"V1\nV2\nV3", "V1\r\nV2\r\nV3\r\n", "\nV1\n\nV2\r\nV3"}) {
    SCOPED_TRACE(text);
    Run(TRequests::DocumentFinalize, {{"CLS", Variant("DOCS")}, {"ID", Variant("D1")}, {"VERS", Variant(text)}});
    EXPECT_EQ(fSession->Versions, (std::vector<std::string>{"V1", "V2", "V3"}));
  }
}

TEST_F(DocumentRows, ARetrievedFileIsTheFirstAttachmentWithItsExtensionAndFlags) {
  TRef<TParameters> results = Run(TRequests::DocumentFile, {{"CLS", Variant("DOCS")},
                                                            {"ARCHID", Variant("0001000100000001")},
                                                            {"GETEXT", Variant(true)},
                                                            {"GETFLAGS", Variant(true)}});
  EXPECT_EQ(fSession->Calls, std::vector<std::string>{"FileRetrieve 0001000100000001"});
  ASSERT_TRUE(fResponse->IsDataStored());
  ASSERT_EQ(fResponse->GetData()->Count(), 1);
  EXPECT_EQ(StreamToBytes(*fResponse->GetData()->Get(0)->GetStream()), "%PDF content");
  EXPECT_EQ(V2Str(results->Value("EXT")), ".pdf");
  EXPECT_EQ(V2Int(results->Value("FLAG")), int32_t{(TDocumentFileFlags{ffCompressed, ffSigned}).ToBits()});
  // A class whose storage cannot be read in place: the copy the session wrote into the request's
  // own file goes with the answer.
  EXPECT_FALSE(fSession->AskedPath.empty());
  EXPECT_TRUE(fs::exists(fSession->RetrievedAt));
  fResponse.reset();
  EXPECT_FALSE(fs::exists(fSession->RetrievedAt));
  // Without asking, neither comes back.
  results = Run(TRequests::DocumentFile, {{"CLS", Variant("DOCS")}, {"ARCHID", Variant("0001000100000001")}});
  EXPECT_FALSE(results->Exists("EXT"));
  EXPECT_FALSE(results->Exists("FLAG"));
  // A retrieval that fails leaves no file behind.
  fSession->FailRetrieve = true;
  EXPECT_EQ(Refusal(TRequests::DocumentFile, {{"CLS", Variant("DOCS")}, {"ARCHID", Variant("0001000100000001")}}),
            "half written");
  EXPECT_FALSE(fs::exists(fSession->RetrievedAt));
}

TEST_F(DocumentRows, TheBuiltInArchivesFileIsAnsweredInPlaceAndReadWholeThoughDeletedMeanwhile) {
  TScratch dir;
  ASSERT_FALSE(dir.Path.empty());
  TRef<TFileStorage> files = MakeRef<TFileStorage>();
  files->SetName("docs");
  files->SetHostName(dir.Path + "/archive");
  files->LoadDrivers();
  TRef<TFakeStorage> storage = MakeRef<TFakeStorage>("S1", "Primary");
  storage->FileStorage = TRef<IFileStorage>(files.get());
  dynamic_cast<TFakeDataClass&>(*fClasses->Get(0)).PrimaryStorage = TRef<IStorage>(storage.get());
  fSession->Files = TRef<IFileStorage>(files.get());
  const std::string source = dir.Path + "/upload";
  const std::string stored(3 << 20, 'k');
  std::ofstream(source, std::ios::binary) << stored;
  std::string id;
  files->FileArchive(source, id);

  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted after the answer was made" : "kept");
    Run(TRequests::DocumentFile, {{"CLS", Variant("DOCS")}, {"ARCHID", Variant(id)}});
    // No copy: the session was asked for the stored file itself, and the answer leaves it be.
    EXPECT_EQ(fSession->AskedPath, "");
    EXPECT_TRUE(fs::equivalent(fSession->RetrievedAt, dir.Path + "/archive/docs/" +
                                                          GetArchiveTypeSubFolderFromID(id) + "/" + id));
    if (deleted) fs::remove(fSession->RetrievedAt);
    ASSERT_EQ(fResponse->GetData()->Count(), 1);
    EXPECT_EQ(StreamToBytes(*fResponse->GetData()->Get(0)->GetStream()), stored);
    fResponse.reset();
    EXPECT_EQ(fs::exists(fSession->RetrievedAt), !deleted);
  }
  // Deleted before the handler opened it: not found, as a delete that came before the lookup.
  fSession->RemoveRetrieved = true;
  std::ofstream(source, std::ios::binary) << stored;
  std::string kept;
  files->FileArchive(source, kept);
  EXPECT_EQ(Refusal(TRequests::DocumentFile, {{"CLS", Variant("DOCS")}, {"ARCHID", Variant(kept)}}),
            "Document with archive id " + kept + " does not exist");
}

TEST_F(DocumentRows, AWebRowReachedNativelyIsServedOverHTTPOnly) {
  for (int32_t code : {TRequests::Any, TRequests::WebAny, TRequests::AppAny})
    EXPECT_NE(Refusal(code, {}).find("is served over HTTP only"), std::string::npos) << code;
}

}  // namespace
}  // namespace kestrova
