// DocumentServices.h - what the tests of the document service on a system database of the backend
// share: a built-in file storage in a private folder behind the system storage, the stored
// procedures of the version cycle (created from the repository's text on PostgreSQL), and the two
// kinds of document class: one rooted in SYS$DATA (the procedure path) and one of its own root.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Rtl.StringList.h"
#include "RecordServices.h"
#include "Server.Service.Document.h"
#include "Server.Service.Storage.h"
#include "Server.Storage.FileStorage.h"
#include "SystemViews.h"
#include "TestTempDir.h"

namespace kestrova::test {

using DT = TDataClassField::DataType;

inline TRef<IParameters> Values(const std::vector<std::pair<std::string, Variant>>& values) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const auto& [name, value] : values) list->Add(name, value);
  return TRef<IParameters>(list.get());
}

//! The columns of a document class of its own root: the identifier, the system columns a document
//! has and a title.
inline void AddRootFields(TFakeDataClass& cls) {
  cls.AddField("ID", DT::dtFixString)->SetSize(32);
  for (const char* column : {"VER", "VERC", "WVER", "WVERC", "OUSR", "CUSR", "MUSR"})
    cls.AddField(column, DT::dtFixString)->SetSize(32);
  for (const char* column : {"VERD", "WVERD", "MDAT", "CDAT"}) cls.AddField(column, DT::dtDateTime);
  for (const char* column : {"STATUS", "MAJOR", "MINOR"}) cls.AddField(column, DT::dtInteger);
  cls.AddField("CLS")->SetSize(20);
  cls.AddField("TITLE")->SetSize(100);
}

//! Makes the archive type of the root's file storage one whose contents FileDelete removes.
inline void MakeArchiveTemporary(const std::string& root) {
  const std::string meta = root + "/meta";
  const std::string text = ReadFile(meta);
  std::ofstream(meta, std::ios::trunc) << std::regex_replace(text, std::regex("\"Temporary\": *false"),
                                                             "\"Temporary\": true");
}

//! A transfer of these items.
inline TRef<IFileTransfer> MakeTransfer(std::vector<TFileTransferItem> items) {
  TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
  for (TFileTransferItem& item : items) {
    TFileTransferItem* added =
        transfer->AddFile(item.fFileID, item.fFileName, item.fHash, item.fSignedHash, item.fLastWriteTime,
                          item.fSignTime, item.fArchiveID, item.fSize, item.fBuild, item.fAction, item.fFilePath,
                          item.fFlags, item.fLinkClass, item.fLinkID);
    added->fData = item.fData;
  }
  return TRef<IFileTransfer>(transfer.get());
}
//! An item of that file id, name and action whose content comes inline.
inline TFileTransferItem InlineItem(const std::string& fileID, const std::string& name, const std::string& bytes,
                                    const std::string& action = "insert") {
  TFileTransferItem item;
  item.fFileID = fileID;
  item.fFileName = name;
  item.fAction = action;
  item.fData = Base64Encode(bytes, 0);
  return item;
}
//! A system database with the callers, a file storage and the document classes.
class DocumentServicesTest : public RecordServicesTest {
protected:
  void SetUp() override {
    RecordServicesTest::SetUp();
    fData = SysData();
    fFiles = MakeRef<TFileStorage>();
    fFiles->SetName("docs");
    fFiles->SetDriver("builtin");
    fFiles->SetHostName(fArchive.Path());
    fFiles->LoadDrivers();
    fSystem->FileStorage = TRef<IFileStorage>(fFiles.get());
    if (fBackend->Kind() == "PostgreSQL")
      for (const std::string& statement :
           ViewStatements(std::string(KS_SYSTEM_SQL_DIR) + "/procedures.postgresql.sql"))
        MakeRef<TTransaction>(fDriver)->ExecuteDDL(statement, nullptr);
    fDocs = Class("DOCS", TFakeDataClass::kDocumentClass, TRef<IDataClass>(fData.get()));
    fDocs->AddField("TITLE")->SetSize(100);
    MakeTable(TRef<IDataClass>(fDocs.get()));
    fReports = OwnRoot("REPORTS");
  }
  void TearDown() override {
    fSystem->FileStorage = nullptr;
    RecordServicesTest::TearDown();
  }

  //! A document class of its own root, with its record, version and file tables.
  TRef<TFakeDataClass> OwnRoot(const std::string& name, int32_t flags = 0) {
    TRef<TFakeDataClass> cls = Class(name, TFakeDataClass::kDocumentClass | flags);
    AddRootFields(*cls);
    MakeTable(TRef<IDataClass>(cls.get()));
    Storages()->DocumentSchema(System(), name)->Write();
    return cls;
  }
  TRef<TStorageService> Storages() {
    return MakeRef<TStorageService>(fNode.Server.get(), TRef<IServerSession>(fNode.Root.get()));
  }
  TRef<TDocumentService> Documents(const TRef<TServerSession>& session) {
    return MakeRef<TDocumentService>(fNode.Server.get(), TRef<IServerSession>(session.get()));
  }
  //! The operation in a transaction of the caller's session of its own.
  template <class F>
  auto Run(const TRef<TServerSession>& session, F&& operation) {
    TRef<ITransaction> transaction = session->AcquireTransaction();
    transaction->Start();
    try {
      if constexpr (std::is_void_v<decltype(operation(*Documents(session), transaction))>) {
        operation(*Documents(session), transaction);
        transaction->Commit();
      } else {
        auto result = operation(*Documents(session), transaction);
        transaction->Commit();
        return result;
      }
    } catch (...) {
      transaction->Rollback();
      throw;
    }
  }
  static TRef<IFileTransfer> Transfer(std::vector<TFileTransferItem> items) { return MakeTransfer(std::move(items)); }
  static TFileTransferItem Inline(const std::string& fileID, const std::string& name, const std::string& bytes,
                                  const std::string& action = "insert") {
    return InlineItem(fileID, name, bytes, action);
  }
  //! Adds a document of the class with one inline file per content given.
  void AddDocument(const TRef<TServerSession>& session, const TRef<IDataClass>& cls, const std::string& id,
                   bool checkIn, const std::vector<std::pair<std::string, std::string>>& files = {},
                   const TRef<IParameters>& attributes = nullptr) {
    std::vector<TFileTransferItem> items;
    int n = 0;
    for (const auto& [name, bytes] : files) items.push_back(Inline(Id(7000 + ++n), name, bytes));
    Run(session, [&](TDocumentService& d, const TRef<ITransaction>& t) {
      d.DocumentAdd(t, cls, id, attributes ? attributes : Values({}), Transfer(items), checkIn);
    });
  }
  //! The rows of a table where column equals value, ordered by order.
  TRef<IData> Where(const std::string& table, const std::string& column, const std::string& value,
                    const std::string& order = "VER") {
    return Select("SELECT * FROM " + table + " WHERE " + column + " = :V ORDER BY " + order, {{"V", value}});
  }
  //! The number of contents in the archive's folder.
  int32_t Contents() {
    int32_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fArchive.Path()))
      if (entry.is_regular_file() && entry.path().filename().string().size() == 16) ++n;
    return n;
  }
  //! The content archived under the identifier.
  std::string Content(const std::string& archiveID) {
    std::string path;
    fFiles->FileRetrieve(archiveID, path);
    return ReadFile(path);
  }
  //! The message of the service error the operation raised, with its severity.
  template <class F>
  std::pair<std::string, TErrorSeverity> Refusal(F&& operation) {
    try {
      operation();
    } catch (const EServerError& e) {
      return {e.Description(), e.Severity()};
    } catch (const std::exception& e) {
      return {std::string("unexpected: ") + e.what(), esCritical};
    }
    return {"no error", esInfo};
  }

  TTempDir fArchive{"archive"};
  TRef<TFileStorage> fFiles;
  TRef<TFakeDataClass> fData, fDocs, fReports;
};

}  // namespace kestrova::test
