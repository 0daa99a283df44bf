// TransactionChild.cpp - the child process of the tests of transactions across storages.
//
//   kestrova.transaction.child first
//     starts the first transaction of the process and prints its ID and Name;
//   kestrova.transaction.child run|turns <point> <id> <decisions folder> <storage>...
//     inserts row id into KST of every storage (TransactionPairs.h) in one transaction of the node
//     "node2", by one statement over all of them (run) or one for each in turn (turns), and commits it, killing itself with SIGKILL when the commit reaches the point
//     ("prepare:0", "decide", "deciding", "decided", "commit:1" ...). Ends with 0 when the point
//     never came, 2 when the transaction failed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FakeServerSession.h"
#include "Server.Transaction.h"
#include "TransactionPairs.h"

using namespace kestrova;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  test::UseFaultDrivers();
  TRef<TFakeksServer> server = test::NodeServer("node2");
  if (args.size() == 1 && args[0] == "first") {
    TRef<TFakeServerSession> session = MakeRef<TFakeServerSession>(1);
    session->OpenTransactions = TRef<ITransactions>(MakeRef<TServerTransactions>().get());
    TRef<TServerTransaction> t =
        MakeRef<TServerTransaction>(TRef<IksServer>(server.get()), TRef<IServerSession>(session.get()), TRef<ILog>());
    t->Start();
    std::printf("%lld %s\n", static_cast<long long>(t->ID()), t->Name().c_str());
    t->Rollback();
    return 0;
  }
  if (args.size() < 5 || (args[0] != "run" && args[0] != "turns")) {
    std::fprintf(stderr, "usage: %s first | run|turns <point> <id> <decisions folder> <storage>...\n", argv[0]);
    return 1;
  }
  const std::string point = args[1];
  try {
    TTransactionDecisions::SetCurrent(std::make_shared<TTransactionDecisions>(args[3]));
    std::vector<TRef<IStorage>> storages;
    for (size_t i = 4; i < args.size(); ++i) storages.push_back(test::OpenStorage(test::TStorageSettings::Parse(args[i])));
    TServerTransaction::SetCommitHook([point](const char* name, int32_t index) {
      const std::string here = index < 0 ? std::string(name) : std::string(name) + ":" + std::to_string(index);
      if (here == point) ::kill(::getpid(), SIGKILL);
    });
    test::InsertEverywhere(*server, storages, std::stoi(args[2]), args[0] == "turns");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  return 0;
}
