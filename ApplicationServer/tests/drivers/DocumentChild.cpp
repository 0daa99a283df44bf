// DocumentChild.cpp - the child process of the crash test of the document service.
//
//   kestrova.document.child <point> <database file> <archive root>
//     on the SQLite database (a system database with the document class REPORTS of its own root)
//     and the built-in archive "docs" below the root, as the user alice: adds document 1001 checked
//     in with the files a.txt and b.txt, then edits it: inserts c.txt and deletes a.txt. Kills
//     itself with SIGKILL when the document service's file work reaches the point the n-th time
//     ("archived:3", "committed:1", "removing:1"). Ends with 0 when the point never came, 2 when
//     the work failed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DocumentServices.h"

using namespace kestrova;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <point>:<n> <database file> <archive root>\n", argv[0]);
    return 1;
  }
  const std::string point = argv[1], database = argv[2], root = argv[3];
  const size_t colon = point.find(':');
  const std::string name = point.substr(0, colon);
  const int wanted = colon == std::string::npos ? 1 : std::stoi(point.substr(colon + 1));
  try {
    test::TServiceNode node;
    TRef<TFakeServerDataClasses> classes = MakeRef<TFakeServerDataClasses>();
    node.Server->DataClasses = classes;
    TRef<TDataStorage> data = MakeRef<TDataStorage>();
    data->SetDriver("kestrova.sqlite");
    data->SetName(database);
    data->SetPoolSize(2);
    data->LoadDrivers();
    TRef<TFakeStorage> system = MakeRef<TFakeStorage>("00000000000000000000000000000000", "SYSTEM", 'W');
    system->DataStorage = TRef<IDataStorage>(data.get());
    TRef<TFileStorage> files = MakeRef<TFileStorage>();
    files->SetName("docs");
    files->SetDriver("builtin");
    files->SetHostName(root);
    files->LoadDrivers();
    system->FileStorage = TRef<IFileStorage>(files.get());
    TRef<IDataClass> added = classes->Add(test::Id(500), "", "REPORTS", "", TFakeDataClass::kDocumentClass, nullptr);
    auto& reports = dynamic_cast<TFakeDataClass&>(*added);
    test::AddRootFields(reports);
    reports.PrimaryStorage = TRef<IStorage>(system.get());
    reports.WorkingStorages =
        TRef<IStorages>(MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{TRef<IStorage>(system.get())}).get());

    TRef<TServerSession> alice = MakeRef<TServerSession>(node.Server.get(), 120);
    TServerSessionGrantee grantee;
    grantee.ID = test::kOwnerID;
    grantee.Name = "alice";
    alice->AssignGrantee(grantee);
    int reached = 0;
    TDocumentService::SetFileHook([&](const char* at) {
      if (at == name && ++reached == wanted) ::kill(::getpid(), SIGKILL);
    });
    TRef<TDocumentService> documents = MakeRef<TDocumentService>(node.Server.get(), TRef<IServerSession>(alice.get()));
    const std::string id = test::Id(1001);
    documents->DocumentAdd(alice->AcquireTransaction(), added, id, test::Values({}),
                           test::MakeTransfer({test::InlineItem(test::Id(7001), "a.txt", "alpha"),
                                               test::InlineItem(test::Id(7002), "b.txt", "beta")}),
                           true);
    TFileTransferItem gone;
    gone.fFileID = test::Id(7001);
    gone.fAction = "delete";
    documents->DocumentEdit(alice->AcquireTransaction(), added, id, id, test::Values({}),
                            test::MakeTransfer({test::InlineItem(test::Id(7003), "c.txt", "gamma"), gone}), false);
    TDocumentService::SetFileHook(nullptr);
    node.Server->DataClasses = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  return 0;
}
