// Server.Service.Document.Crash.Drivers.test.cpp - a child process adding and editing a document with
// files (DocumentChild.cpp) is killed with SIGKILL at a point of the file work; after it, every
// file row names a content that is there whole, its size and hash those of the row. Contents that
// no row names may remain. The child works on a SQLite file, so the test runs on that backend.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Common.Utils.Crypto.h"
#include "DocumentServices.h"

extern char** environ;

namespace kestrova {
namespace {

using test::Id;

// Runs the child to its end; its wait status.
int RunChild(const std::vector<std::string>& arguments) {
  std::vector<std::string> args{KS_DOCUMENT_CHILD};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

class DocumentCrash : public test::DocumentServicesTest {
protected:
  //! The document's rows, for the next run of the child.
  void Forget(const std::string& id) {
    Exec("DELETE FROM REPORTS$F WHERE VER IN (SELECT VER FROM REPORTS$V WHERE ID = :ID)", {{"ID", id}});
    Exec("DELETE FROM REPORTS$V WHERE ID = :ID", {{"ID", id}});
    Exec("DELETE FROM REPORTS WHERE ID = :ID", {{"ID", id}});
  }
};

TEST_F(DocumentCrash, AfterAKillAtAnyPointEveryFileRowNamesAWholeContent) {
  if (fBackend->Kind() != "SQLite") GTEST_SKIP() << "the child works on a SQLite file";
  // Removed contents really go, so that a removal before the commit would show.
  test::MakeArchiveTemporary(fArchive.Path());
  struct TCase {
    const char* Point;
    int32_t Rows;  // file rows of the document after the kill
  };
  // The add archives a.txt and b.txt and commits; the edit archives c.txt, drops a.txt's row and
  // commits, then removes a.txt's content.
  const std::vector<TCase> cases{{"archived:1", 0}, {"archived:2", 0},  {"committed:1", 2},
                                 {"archived:3", 2}, {"committed:2", 2}, {"removing:1", 2}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Point);
    Forget(Id(1001));
    const int status = RunChild({c.Point, fDriver->DatabaseName(), fArchive.Path()});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    TRef<IData> rows = Select(
        "SELECT F.NAME, F.ARCHID, F.FSIZE, F.FHASH FROM REPORTS$F F INNER JOIN REPORTS$V V ON "
        "V.VER = F.VER WHERE V.ID = :ID ORDER BY F.NAME",
        {{"ID", Id(1001)}});
    EXPECT_EQ(rows->GetRecordsCount(), c.Rows);
    for (int32_t r = 0; r < rows->GetRecordsCount(); ++r) {
      const std::string archiveID = V2Str(rows->GetValueByName(r, "ARCHID"));
      SCOPED_TRACE(V2Str(rows->GetValueByName(r, "NAME")) + " " + archiveID);
      std::string path;
      ASSERT_NO_THROW(fFiles->FileRetrieve(archiveID, path));
      const std::string content = test::ReadFile(path);
      EXPECT_EQ(static_cast<int64_t>(content.size()), V2Int64(rows->GetValueByName(r, "FSIZE"), -1));
      EXPECT_EQ(GetHashString(content), V2Str(rows->GetValueByName(r, "FHASH")));
    }
  }
  // Run through, the edit's state is there and a.txt's content is gone with its row.
  Forget(Id(1001));
  ASSERT_EQ(RunChild({"never:1", fDriver->DatabaseName(), fArchive.Path()}), 0);
  TRef<IData> names = Select("SELECT NAME FROM REPORTS$F WHERE VER = :V ORDER BY NAME", {{"V", Id(1001)}});
  ASSERT_EQ(names->GetRecordsCount(), 2);
  EXPECT_EQ(V2Str(names->GetValue(0, 0)), "b.txt");
  EXPECT_EQ(V2Str(names->GetValue(1, 0)), "c.txt");
}

}  // namespace
}  // namespace kestrova
