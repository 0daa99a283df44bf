// Server.Session.WebRetrieve.Concurrency.test.cpp - requests for one application's web files at
// once on a system database of the backend's real driver: each sees the version whole, and the
// version's archive leaves one folder in the web cache and nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SessionDocuments.h"

namespace kestrova {
namespace {

using test::SessionWebFiles;
using test::TCaller;

TEST_F(SessionWebFiles, RequestsAtOnceSeeTheWholeVersionAndLeaveOneFolder) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 200; ++i) entries.push_back({"f" + std::to_string(i) + ".txt", std::string(2000, 'a' + i % 26)});
  const std::string id = AddApp("Big", 3001, {{"", Zip(entries), 2}});
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      try {
        TRef<TServerSession> alice = Session(TCaller::Owner);
        std::string appID, path;
        const std::string name = "f" + std::to_string(199 - t) + ".txt";
        if (alice->WebRetrieve(alice->AcquireTransaction(), "Big", name, true, appID, path) != wrrAppAndFileExist ||
            test::ReadFile(path) != std::string(2000, 'a' + (199 - t) % 26))
          ++wrong;
      } catch (const std::exception&) {
        ++failed;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  int32_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(CacheOf(id))) files += entry.is_regular_file();
  EXPECT_EQ(files, 200);
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace kestrova
