// Backend.postgres.cpp - a PostgreSQL backend for the suites that run on either driver (the
// engine's SQL, the driver entries under failing allocations): one throwaway cluster for the
// whole run, a fresh database per test.
#include <gtest/gtest.h>

#include <atomic>

#include "DriverTest.h"
#include "PgSharedCluster.h"

namespace kestrova::test {

namespace {

class TPgBackend : public TBackend {
public:
  TPgBackend() : fName("ks_db_" + std::to_string(++fCounter)) { Cluster().Execute("CREATE DATABASE " + fName); }
  ~TPgBackend() override {
    try {
      Cluster().Execute("DROP DATABASE IF EXISTS " + fName + " WITH (FORCE)");
    } catch (...) {
    }
  }
  std::string Kind() const override { return "PostgreSQL"; }
  TRef<TDataDriver> Open() override {
    return MakeRef<TDataDriver>(DriverPath("kestrova.postgresql"), fName, Cluster().SocketHost(),
                                TPgTestCluster::Superuser(), "", "UTF8", true, 2, "", std::function<void()>());
  }
  std::vector<std::string> Keywords() override {
    TSession session(Open());
    std::vector<std::string> words;
    for (const std::vector<TCell>& row : session.Exec("select upper(word) from pg_get_keywords()").Rows)
      words.push_back(row[0].Text);
    return words;
  }

private:
  static inline std::atomic<int> fCounter{0};
  std::string fName;
};

}  // namespace

std::unique_ptr<TBackend> MakeBackend() { return std::make_unique<TPgBackend>(); }

}  // namespace kestrova::test
