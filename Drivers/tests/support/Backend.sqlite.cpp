// Backend.sqlite.cpp - a SQLite backend for the suites that run on either driver (the engine's
// SQL, the driver entries under failing allocations): a database file in a fresh folder per test.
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
  TTempDir fDir{"driver-db"};
};

}  // namespace

std::unique_ptr<TBackend> MakeBackend() { return std::make_unique<TSQLiteBackend>(); }

}  // namespace kestrova::test
