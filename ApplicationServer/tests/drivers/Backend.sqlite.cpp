// Backend.sqlite.cpp - the SQLite backend of the engine's SQL suite: a database file in a fresh
// folder per test.
#include "DriverTest.h"
#include "TestTempDir.h"

namespace kestrova::test {

namespace {

class TSQLiteBackend : public TBackend {
public:
  std::string Kind() const override { return "SQLite"; }
  TRef<TDataDriver> Open() override {
    return MakeRef<TDataDriver>(DriverPath("kestrova.sqlite"), fDir.Path() + "/test.db", "", "", "", "UTF8", true, 2,
                                "", std::function<void()>());
  }

private:
  TTempDir fDir{"engine-sql"};
};

}  // namespace

std::unique_ptr<TBackend> MakeBackend() { return std::make_unique<TSQLiteBackend>(); }

}  // namespace kestrova::test
