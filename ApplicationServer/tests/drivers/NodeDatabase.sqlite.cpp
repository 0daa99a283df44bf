// NodeDatabase.sqlite.cpp - the node's databases of the SQLite program: a file in a folder of its
// own for each.
#include "NodeDatabase.h"

namespace kestrova::test {

namespace {

class TSQLiteDatabase : public TTestDatabase {
public:
  std::string Kind() const override { return "SQLite"; }
  TRef<TDataStorage> DataStorage(uint32_t poolSize) override {
    TRef<TDataStorage> data = MakeRef<TDataStorage>();
    data->SetDriver("kestrova.sqlite");
    data->SetName(fDir.Path() + "/node.db");
    data->SetUTC(true);
    data->SetPoolSize(poolSize);
    data->LoadDrivers();
    return data;
  }

private:
  TTempDir fDir{"node-sqlite"};
};

}  // namespace

std::unique_ptr<TTestDatabase> MakeSQLiteDatabase() { return std::make_unique<TSQLiteDatabase>(); }

}  // namespace kestrova::test
