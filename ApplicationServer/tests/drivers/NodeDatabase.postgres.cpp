// NodeDatabase.postgres.cpp - the node's databases of the PostgreSQL program: a database of the
// program's one throwaway cluster for each, dropped afterwards.
#include <atomic>

#include "NodeDatabase.h"
#include "PgSharedCluster.h"

namespace kestrova::test {

namespace {

class TPgDatabase : public TTestDatabase {
public:
  TPgDatabase() : fName("ks_node_" + std::to_string(++fCounter)) { Cluster().Execute("CREATE DATABASE " + fName); }
  ~TPgDatabase() override {
    try {
      Cluster().Execute("DROP DATABASE IF EXISTS " + fName + " WITH (FORCE)");
    } catch (...) {
    }
  }
  std::string Kind() const override { return "PostgreSQL"; }
  TRef<TDataStorage> DataStorage(uint32_t poolSize) override {
    TRef<TDataStorage> data = MakeRef<TDataStorage>();
    data->SetDriver("kestrova.postgresql");
    data->SetName(fName);
    data->SetHostName(Cluster().SocketHost());
    data->SetUserName(TPgTestCluster::Superuser());
    data->SetCharset("UTF8");
    data->SetUTC(true);
    data->SetPoolSize(poolSize);
    data->LoadDrivers();
    return data;
  }

private:
  static inline std::atomic<int> fCounter{0};
  std::string fName;
};

}  // namespace

std::unique_ptr<TTestDatabase> MakeTestDatabase() { return std::make_unique<TPgDatabase>(); }

}  // namespace kestrova::test
