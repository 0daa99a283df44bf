// DocumentFilesTestSupport.h - what the document-file tests share: a session logged in over a
// fake that serves stored contents by archive id (and can fail half-way, as a dropped connection
// does), answers queued file lists, and a document class "ORDERS" with the file fields of the
// program folder's "files.fields" and the deployment's file key.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Client.DataRecord.h"
#include "Client.DocumentFiles.h"
#include "Common.Consts.h"
#include "Common.Exception.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Zip.h"
#include "Common.Utils.Crypto.h"
#include "DataRecordsTestSupport.h"

namespace kestrova::test {

//! The reading fake that serves file contents and file lists.
class TFileServingSession : public TReadingSession {
public:
  //! The stored bytes by archive id.
  std::map<std::string, std::string> Stored;
  //! Answers of FilesRead and FileVersionsRead, in turn (an empty set once none is left).
  std::deque<TRef<IData>> FileSets;
  std::deque<TRef<IData>> VersionSets;
  //! The next retrieval writes half of the content and fails, as a dropped connection does.
  bool DropHalfWay = false;
  //! When set, a retrieval writes half of the content, tells this pipe and waits to be killed.
  int BlockFd = -1;
  //! The archive ids retrieved, in order.
  std::vector<std::string> Retrieved;
  std::vector<std::string> VersionReads;

  TRef<IData> FilesRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                        const std::string&) override {
    return Next(FileSets);
  }
  TRef<IData> FileVersionsRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                               const std::string& fileID) override {
    VersionReads.push_back(fileID);
    return Next(VersionSets);
  }
  void FileRetrieve(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                    const std::string& archiveID, std::string& filePath, bool, std::string&, bool,
                    TDocumentFileFlags&) override {
    Retrieved.push_back(archiveID);
    const std::string bytes = Stored.at(archiveID);
    if (BlockFd >= 0) {
      std::ofstream(filePath, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
      if (::write(BlockFd, "x", 1) != 1) ::_exit(3);
      for (;;) ::pause();
    }
    if (DropHalfWay) {
      // Worse than the socket session, which writes beside the target: the half lands on the path.
      std::ofstream(filePath, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
      throw Exception("Connection closed by the peer");
    }
    std::ofstream(filePath, std::ios::binary) << bytes;
  }

private:
  static TRef<IData> Next(std::deque<TRef<IData>>& sets) {
    if (sets.empty()) return MakeRef<TData>();
    TRef<IData> set = sets.front();
    sets.pop_front();
    return set;
  }
};

//! One row of a file list as the node sends it.
struct TFileRow {
  TFileRow(std::string name, std::string archID, int32_t flag = 0, std::string hash = {}, std::string id = {},
           std::string linkC = {}, std::string linkD = {}, int32_t major = 1, int32_t minor = 0)
      : Name(std::move(name)),
        ArchID(std::move(archID)),
        Flag(flag),
        Hash(std::move(hash)),
        ID(std::move(id)),
        LinkC(std::move(linkC)),
        LinkD(std::move(linkD)),
        Major(major),
        Minor(minor) {}
  std::string Name;
  std::string ArchID;
  int32_t Flag = 0;
  std::string Hash;
  std::string ID;
  std::string LinkC, LinkD;
  int32_t Major = 1, Minor = 0;
};

//! The last write time the rows carry (UTC).
inline const TDateTime kLwt = EncodeDateTime(2025, 3, 4, 5, 6, 7, 0);

inline int64_t UnixMs(TDateTime value) {
  return static_cast<int64_t>(std::llround((value - UnixToDateTime(0)) * 86400000.0));
}
inline int64_t FileMs(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}
inline void SetFileMs(const std::string& path, int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}
inline std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

//! The files below a folder by their paths relative to it, with their bytes.
inline std::map<std::string, std::string> FilesBelow(const std::string& dir) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) found[std::filesystem::relative(entry.path(), dir).string()] = Bytes(entry.path());
  return found;
}

//! A session over TFileServingSession, a document class with the file key of the deployment.
class DocumentFilesTest : public DataRecordsTest {
protected:
  void SetUp() override {
    DataRecordsTest::SetUp();
    fFiles = MakeRef<TFileServingSession>();
    fFiles->SystemName = kAddress;
    fFiles->Info = fFake->Info;
    fFiles->LoggedGrantee = fFake->LoggedGrantee;
    fReading = fFiles;
    fFake = fFiles;
    std::filesystem::copy_file(DefinitionFile("files.fields"), ProgramFile("files.fields"),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directories(Environment().ConfigDir());
    std::ofstream(SecretsFileName()) << "[File]\nKey=" << std::string(32, 'k') << "\nIV=" << std::string(16, 'v')
                                     << "\n";
    ReloadDeploymentSecrets();
    fClass->Flags |= TFakeDataClass::kDocumentClass;
    fClass->Granted = TRights("w,fa,fc");
    LogIn();
  }
  void TearDown() override {
    fDocuments.clear();
    std::error_code ec;
    std::filesystem::remove(SecretsFileName(), ec);
    ReloadDeploymentSecrets();
    DataRecordsTest::TearDown();
  }

  //! A saved document, checked out by the logged user (or checked in, or checked out by another).
  enum class TState { CheckedOutByMe, CheckedIn, CheckedOutByOther, New };
  TDataRecord* Document(TState state, const std::string& caption = "Doc") {
    TRef<TDataRecord> record = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass), nullptr);
    Put(record, "ID", Variant(std::string("D0000000000000000000000000000001")));
    Put(record, "NAME", Variant(caption));
    Put(record, "VER", Variant(std::string("V0000000000000000000000000000001")));
    Put(record, "WVER", Variant(std::string("W0000000000000000000000000000001")));
    const bool out = state == TState::CheckedOutByMe || state == TState::CheckedOutByOther;
    Put(record, "STATUS", Variant(out ? 1 : 0));
    Put(record, "WVERC", Variant(std::string(state == TState::CheckedOutByOther ? kOtherUserID : kUserID)));
    if (state != TState::New) record->InternalSetStatus(usUnmodified);
    fDocuments.push_back(record);
    return record.get();
  }

  //! A file list of these rows.
  static TRef<IData> FileSet(const std::vector<TFileRow>& rows) {
    TRef<TData> data = MakeRef<TData>();
    for (const char* f :
         {"ID", "VER", "NAME", "ARCHID", "FLAG", "FSIZE", "FHASH", "LWT", "LINKC", "LINKD", "VERC", "MAJOR", "MINOR"})
      data->GetFields()->Add(f);
    for (size_t r = 0; r < rows.size(); ++r) {
      const TFileRow& row = rows[r];
      const int32_t i = static_cast<int32_t>(r);
      char id[33];
      std::snprintf(id, sizeof id, "F%031zu", r + 1);
      data->SetValue(i, 0, Variant(row.ID.empty() ? std::string(id) : row.ID));
      data->SetValue(i, 1, Variant(std::string("V0000000000000000000000000000001")));
      data->SetValue(i, 2, Variant(row.Name));
      data->SetValue(i, 3, Variant(row.ArchID));
      data->SetValue(i, 4, Variant(row.Flag));
      data->SetValue(i, 5, Variant(int64_t(0)));
      data->SetValue(i, 6, Variant(row.Hash));
      data->SetValue(i, 7, Variant::FromDate(kLwt));
      data->SetValue(i, 8, row.LinkC.empty() ? Variant() : Variant(row.LinkC));
      data->SetValue(i, 9, row.LinkD.empty() ? Variant() : Variant(row.LinkD));
      data->SetValue(i, 10, Variant(std::string(kUserID)));
      data->SetValue(i, 11, Variant(row.Major));
      data->SetValue(i, 12, Variant(row.Minor));
    }
    return data;
  }

  //! The document's list, read from the node as these rows.
  TDocumentFiles* Open(TDataRecord* document, const std::vector<TFileRow>& rows) {
    fFiles->FileSets.push_back(FileSet(rows));
    TDocumentFiles* files = document->Files();
    EXPECT_NE(files, nullptr);
    return files;
  }

  //! A zip of these members.
  std::string Zip(const std::vector<std::pair<std::string, std::string>>& members) {
    const std::string path = fRoot.Path() + "/made.zip";
    {
      TZipFile zip;
      zip.Open(path, TZipMode::zmWrite);
      for (const auto& [name, bytes] : members) zip.AddBytes(bytes, name);
    }
    std::string bytes = Bytes(path);
    std::filesystem::remove(path);
    return bytes;
  }
  static std::string Encrypted(const std::string& bytes) {
    return Encrypt(bytes, static_cast<int64_t>(bytes.size()), FileEncryptKey(), FileEncryptIV());
  }

  TRef<TFileServingSession> fFiles;
  std::vector<TRef<TDataRecord>> fDocuments;
};

}  // namespace kestrova::test
