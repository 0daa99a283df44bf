// Server.Service.Generator.Concurrency.test.cpp - one generator drawn from by many threads at
// once, on the program's driver: every value comes once. On SQLite also two processes drawing
// from one system database at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common.Environment.h"
#include "NodeDatabase.h"
#include "Server.Service.Generator.h"

// Checks that a generator hands out no value twice when several services draw from it at once.
// Each test creates the system tables and adds the generator through the root session's service
// before any drawing starts. All drawn values then go into one set, where a repeated value
// collapses, so the set's size must equal the number of draws. The first test's threads share one
// node, while the second's child processes share only the database file with it.
extern char** environ;

namespace kestrova::test {
namespace {

constexpr int kThreads = 16;
constexpr int kValuesPerThread = 1000;

TEST(GeneratorConcurrency, SixteenThreadsDrawDistinctValuesFromOneGenerator) {
  TNodeDatabase node;
  node.CreateSystemTables();
  MakeRef<TGeneratorService>(node.Server.get(), TRef<IServerSession>(node.Root.get()))
      ->GeneratorAdd(IdOf(1), "SHARED", "", 0, 1);
  // Sized before the threads start and never resized, so each thread appends to its own list
  // without a lock.
  std::vector<std::vector<int64_t>> drawn(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread a session of its own, as requests of different users are.
      TRef<TServerSession> session = node.Session(100 + t, "user" + std::to_string(t));
      TRef<TGeneratorService> service = MakeRef<TGeneratorService>(node.Server.get(), TRef<IServerSession>(session.get()));
      for (int i = 0; i < kValuesPerThread; ++i) {
        // An exception leaving a thread's function would end the whole program, so a failed draw
        // is counted and the loop goes on.
        try {
          drawn[t].push_back(VarToInt64(service->GeneratorNextValue("SHARED")));
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int64_t> values;
  for (const std::vector<int64_t>& list : drawn) values.insert(list.begin(), list.end());
  EXPECT_EQ(failures.load(), 0);
  // 16 threads of 1000 draws must give 16000 different values.
  EXPECT_EQ(values.size(), size_t(kThreads * kValuesPerThread));
}

#ifdef KS_GENERATOR_CHILD
// Two processes draw at once from the database file this one made.
TEST(GeneratorConcurrency, TwoProcessesDrawDistinctValuesFromOneSystemDatabase) {
  TNodeDatabase node;
  if (node.Database->Kind() != "SQLite") GTEST_SKIP() << "a SQLite system database";
  node.CreateSystemTables();
  MakeRef<TGeneratorService>(node.Server.get(), TRef<IServerSession>(node.Root.get()))
      ->GeneratorAdd(IdOf(1), "SHARED", "", 0, 1);
  const std::string database = node.System->DataStorage->GetName();
  const std::string child = Environment().ApplicationDir() + KS_GENERATOR_CHILD;
  TTempDir dir{"generator-children"};
  constexpr int kCount = 2000;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    std::vector<std::string> args{child, database, "SHARED", std::to_string(kCount)};
    // These pointers refer into the strings of args, which must stay unchanged until the spawn;
    // the null pointer ends the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = dir.Path() + "/" + std::to_string(c) + ".txt";
    // Each child's standard output goes to a file of its own, read back below.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0) << child;
    posix_spawn_file_actions_destroy(&actions);
    children.push_back(pid);
  }
  // This process draws too, meanwhile.
  std::set<int64_t> values;
  TRef<TGeneratorService> mine = MakeRef<TGeneratorService>(node.Server.get(), TRef<IServerSession>(node.Root.get()));
  for (int i = 0; i < kCount; ++i) values.insert(VarToInt64(mine->GeneratorNextValue("SHARED")));
  // A child writes its values in one go at its end, so its file is read only after it has exited.
  for (pid_t pid : children) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  size_t lines = 0;
  for (int c = 0; c < 2; ++c) {
    std::ifstream in(dir.Path() + "/" + std::to_string(c) + ".txt");
    for (std::string line; std::getline(in, line); ++lines) values.insert(std::stoll(line));
  }
  // The line count tells a child that printed too little from a repeated value: 4000 lines from
  // the children, 6000 distinct values with this process's 2000.
  EXPECT_EQ(lines, size_t(2 * kCount));
  EXPECT_EQ(values.size(), size_t(3 * kCount));
}
#endif

}  // namespace
}  // namespace kestrova::test
