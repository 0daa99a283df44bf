// Server.Storage.FileStorage.Concurrency.test.cpp - many threads archiving into one archive type
// at once, through one instance and through two instances on the same folder (as two registries of
// one process have): every file gets an identifier of its own and lands whole. And a process killed
// while it archives: under each identifier lies the whole file or none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ArchiveContent.h"
#include "Server.Storage.FileStorage.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

TEST(BuiltInArchiveConcurrency, ThreadsGetTheirOwnIdentifiersAndEveryFileLandsWhole) {
  test::TTempDir dir("archive-threads");
  test::TTempDir sources("archive-sources");
  const std::string root = dir.Path() + "/root";
  TRef<TFileDriver> first = MakeRef<TFileDriver>("", "docs", root, "", "", 1, "");
  TRef<TFileDriver> second = MakeRef<TFileDriver>("", "docs", root, "", "", 1, "");
  // A few files per subfolder, so that the threads also cross into new subfolders together.
  first->GetArchiveType()->SetDocumentsPerFolder(9);
  second->GetArchiveType()->SetDocumentsPerFolder(9);
  constexpr int kThreads = 8;
  constexpr int kFiles = 40;
  std::mutex sync;
  std::map<std::string, uint64_t> hashes;
  int duplicates = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TFileDriver& driver = t % 2 == 0 ? *first : *second;
      for (int i = 0; i < kFiles; ++i) {
        const uint64_t seed = static_cast<uint64_t>(t) * 1000 + static_cast<uint64_t>(i);
        const std::string content = test::ArchiveContent(seed, 16 + (seed * 7919) % 70000);
        const std::string path = sources.Path() + "/" + std::to_string(seed);
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        std::string id;
        try {
          driver.FileArchive(path, id);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          continue;
        }
        std::lock_guard<std::mutex> lock(sync);
        if (!hashes.emplace(id, test::ContentHash(content)).second) ++duplicates;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(duplicates, 0);
  ASSERT_EQ(hashes.size(), static_cast<size_t>(kThreads * kFiles));
  for (const auto& [id, hash] : hashes) {
    ASSERT_TRUE(IsArchiveID(id)) << id;
    std::string path;
    first->FileRetrieve(id, path);
    const std::string bytes = test::ReadFile(path);
    EXPECT_EQ(test::ContentHash(bytes), hash) << id;
    EXPECT_TRUE(test::IsWholeContent(bytes)) << id;
  }
}

void WriteSource(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

TEST(BuiltInArchiveCrash, AKilledArchiverLeavesUnderEachIdentifierTheWholeFileOrNone) {
  namespace fs = std::filesystem;
  test::TTempDir dir("archive-kill");
  const std::string root = dir.Path() + "/root";
  const std::string sources = dir.Path() + "/sources";
  fs::create_directories(sources);
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Archives large files until it is killed.
      try {
        TRef<TFileDriver> driver = MakeRef<TFileDriver>("", "docs", root, "", "", 1, "");
        for (uint64_t i = 0;; ++i) {
          const uint64_t seed = static_cast<uint64_t>(round) * 1000000 + i;
          const std::string path = sources + "/" + std::to_string(seed);
          WriteSource(path, test::ArchiveContent(seed, (256 << 10) + (seed * 7919) % (768 << 10)));
          std::string id;
          driver->FileArchive(path, id);
        }
      } catch (...) {
      }
      ::_exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 23 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the archiver ended by itself: " << status;
  }
  // Every file under an identifier is whole; any other is a temporary name.
  int whole = 0;
  std::set<std::string> ids;
  for (const auto& entry : fs::recursive_directory_iterator(root + "/docs")) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.rfind("working.data", 0) == 0) continue;  // the counter, or its replacement being written
    if (!IsArchiveID(name)) {
      EXPECT_EQ(name.front(), '~') << name;
      continue;
    }
    EXPECT_EQ(GetArchiveTypeSubFolderFromID(name), entry.path().parent_path().filename().string());
    EXPECT_TRUE(test::IsWholeContent(test::ReadFile(entry.path().string()))) << name;
    ids.insert(name);
    ++whole;
  }
  EXPECT_GT(whole, 0);
  // A new archiver goes on beside them and replaces none.
  TRef<TFileDriver> driver = MakeRef<TFileDriver>("", "docs", root, "", "", 1, "");
  const std::string path = sources + "/after";
  WriteSource(path, test::ArchiveContent(7, 1000));
  std::string id;
  driver->FileArchive(path, id);
  EXPECT_EQ(ids.count(id), 0u);
  for (const std::string& old : ids) EXPECT_TRUE(test::IsWholeContent(test::ReadFile(driver->ArchivePath(old))));
}

}  // namespace
}  // namespace kestrova
