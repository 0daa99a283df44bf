// Backend.sqlite.cpp - a SQLite backend for the suites that run on either driver (the engine's
// SQL, the driver entries under failing allocations): a database file in a fresh folder per test.
#include <sqlite3.h>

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
  std::vector<std::string> Keywords() override {
    std::vector<std::string> words;
    for (int i = 0, n = sqlite3_keyword_count(); i < n; ++i) {
      const char* word = nullptr;
      int length = 0;
      if (sqlite3_keyword_name(i, &word, &length) == SQLITE_OK) words.emplace_back(word, length);  // upper case already
    }
    return words;
  }

private:
  TTempDir fDir{"driver-db"};
};

}  // namespace

std::unique_ptr<TBackend> MakeBackend() { return std::make_unique<TSQLiteBackend>(); }

}  // namespace kestrova::test
