// SessionDocuments.h - what the tests of the session's document and web-file operations on a
// system database of the backend share: real sessions of the callers and the real services over a
// built-in file storage (DocumentServices.h), a temporary folder of the test's own for the web
// cache, the class SYS$APP on the system tables, and applications whose version holds files.
#pragma once

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Rtl.Zip.h"
#include "DocumentServices.h"

namespace kestrova::test {

class SessionDocuments : public DocumentServicesTest {
protected:
  void SetUp() override {
    DocumentServicesTest::SetUp();
    // The web cache lies in the temporary folder, which this test has for itself.
    TEnvironmentOptions options;
    options.TempDir = fTemp.Path();
    ResetEnvironment(options);
  }
  void TearDown() override {
    fNode.Server->LockService = nullptr;
    fNode.Server->Session = TRef<IServerSession>(fNode.Root.get());
    ResetEnvironment({});
    DocumentServicesTest::TearDown();
  }

  void Acl(const std::string& id, const std::string& acl) {
    Exec("DELETE FROM SYS$ACL WHERE ID = :ID", {{"ID", id}});
    Exec("INSERT INTO SYS$ACL (ID, ACL) VALUES (:ID, :ACL)", {{"ID", id}, {"ACL", acl}});
  }
  //! The operation in a new transaction of the session, not started, as a request without one
  //! runs: each step commits implicitly.
  template <class F>
  void Do(const TRef<TServerSession>& session, F&& operation) {
    operation(session->AcquireTransaction());
  }
  //! The text of the error the operation raised: "denied: ", "malformed: " or "error: " before it.
  template <class F>
  std::string Outcome(F&& operation) {
    try {
      operation();
    } catch (const EAccessDenied& e) {
      return "denied: " + e.Description();
    } catch (const EMalformedInput& e) {
      return "malformed: " + e.Message();
    } catch (const EBaseError& e) {
      return "error: " + e.Message();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return "";
  }
  static TRef<IDataClass> C(const TRef<TFakeDataClass>& cls) { return TRef<IDataClass>(cls.get()); }

  TTempDir fTemp{"session-documents"};
};

class SessionWebFiles : public SessionDocuments {
protected:
  void SetUp() override {
    SessionDocuments::SetUp();
    // The system tables hold SYS$APP's, of the columns its definition file gives.
    fApps = Class("SYS$APP", TFakeDataClass::kDocumentClass, C(fData));
    fApps->Definition().LoadFromFile(Environment().ApplicationDir() + "$app.def");
    Acl(fApps->GetID(), "alice:c,fc,w,fw");
    Grant(kOwnerID, fApps->GetID());
    // The node's own session retrieves for the requests that skip the check.
    fNode.Server->Session = TRef<IServerSession>(Session(TCaller::Node).get());
    fNode.Server->SystemStorage = System();
  }
  void TearDown() override {
    fNode.Server->SystemStorage = nullptr;
    SessionDocuments::TearDown();
  }
  //! An application named name, checked in, whose version holds these files (name, bytes, flag).
  std::string AddApp(const std::string& name, int n,
                     const std::vector<std::tuple<std::string, std::string, int32_t>>& files) {
    const std::string id = Id(n);
    std::vector<TFileTransferItem> items;
    int f = 0;
    for (const auto& [file, bytes, flag] : files) {
      TFileTransferItem item = Inline(Id(n * 10 + ++f), file, bytes);
      item.fFlags = TDocumentFileFlags::FromBits(static_cast<uint8_t>(flag));
      items.push_back(item);
    }
    TRef<TServerSession> alice = Session(TCaller::Owner);
    Do(alice, [&](const TRef<ITransaction>& t) {
      alice->DocumentAdd(t, C(fApps), id, Values({{"NAME", Variant(name)}}), Transfer(items), true, nullptr);
    });
    return id;
  }
  //! A zip archive of these entries.
  std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string path = fTemp.Path() + "/made." + NewGuid() + ".zip";
    {
      TZipFile zip;
      zip.Open(path, TZipMode::zmWrite);
      for (const auto& [name, bytes] : entries) zip.AddBytes(bytes, name);
    }
    return ReadFile(path);
  }
  std::string CacheOf(const std::string& version) {
    return Environment().TemporaryDir() + "webcache/" + version;
  }
  //! The names in the web cache that are not a version's folder or a kept file.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(Environment().TemporaryDir() + "webcache"))
      if (entry.path().filename().string().front() == '~') found.push_back(entry.path().filename().string());
    return found;
  }
  TRef<TFakeDataClass> fApps;
};

}  // namespace kestrova::test
