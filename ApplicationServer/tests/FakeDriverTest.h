// FakeDriverTest.h - what the tests of the driver transaction share: the fake driver library of
// stubs/FakeDriver.cpp held open with a fresh state, driver instances and transactions on it, a
// dialect for the SQL texts, a log that keeps what it is given, and values for result rows.
#pragma once

#include <dlfcn.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "Common.Log.h"
#include "FakeDriver.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova::test {

inline const std::string kFakeDriverDir = std::string(KS_FAKE_DRIVER_DIR) + "/";

//! Points the environment's drivers folder at the folder of the fake and stub driver libraries
//! (the program is taken to lie beside it); ResetEnvironment({}) restores it.
inline void UseFakeDriverFolder() {
  const std::string drivers = KS_FAKE_DRIVER_DIR;
  TEnvironmentOptions options;
  options.ApplicationFileName = drivers.substr(0, drivers.rfind('/')) + "/kestrova.server.tests";
  ResetEnvironment(options);
}

//! The fake library, open for one test, its state reset before and after.
class TFakeDriver {
public:
  explicit TFakeDriver(std::string name = "kestrova.fake")
      : fName(std::move(name)), fLib(dlopen((kFakeDriverDir + fName + ".so").c_str(), RTLD_NOW)) {
    if (!fLib) throw std::runtime_error(dlerror());
    fState = reinterpret_cast<TFakeDriverStateEntry>(dlsym(fLib, "FakeDriverState"))();
    *fState = TFakeDriverState{};
  }
  ~TFakeDriver() {
    *fState = TFakeDriverState{};
    dlclose(fLib);
  }
  TFakeDriver(const TFakeDriver&) = delete;
  TFakeDriver& operator=(const TFakeDriver&) = delete;

  TFakeDriverState& State() { return *fState; }
  //! What read returns from the state, read under the lock of the library's entries.
  template <class F>
  auto Locked(F&& read) {
    struct TLock {
      TFakeDriverLockEntry Entry;
      explicit TLock(TFakeDriverLockEntry e) : Entry(e) { Entry(true); }
      ~TLock() { Entry(false); }
    } lock(reinterpret_cast<TFakeDriverLockEntry>(dlsym(fLib, "FakeDriverLock")));
    return read(*fState);
  }
  const std::string& Path() const { return fName; }

  //! A new driver instance on the database "main.db".
  TRef<TDataDriver> Open(std::function<void()> release = {}, bool utc = true) {
    return MakeRef<TDataDriver>(kFakeDriverDir + fName, "main.db", "dbhost", "dbuser", "secret", "UTF8", utc, 2, "",
                                std::move(release));
  }
  //! A transaction on a new instance.
  TRef<TTransaction> Transaction(bool utc = true) { return MakeRef<TTransaction>(Open({}, utc)); }

  //! The texts of the calls the engine made, in order.
  std::vector<std::string> Statements() const;

private:
  std::string fName;
  void* fLib;
  TFakeDriverState* fState;
};

//! A log that keeps its operation and error entries.
class TCaptureLog : public TInterfacedObject, public ILog {
public:
  void Log(const std::string& text) override { Plain.push_back(text); }
  void LogError(const std::string& error, const std::string& description) override {
    Errors.push_back(error + "|" + description);
  }
  void LogOperation(const std::string& text) override { Operations.push_back(text); }
  void LogOperation(const std::string& format, const TVariantArray&) override { Operations.push_back(format); }
  void LogInfo(const std::string& text) override { Plain.push_back(text); }
  void LogInfo(const std::string& format, const TVariantArray&) override { Plain.push_back(format); }
  void Save() override {}

  std::vector<std::string> Plain, Errors, Operations;
};

//! The dialect the SQL texts are written in: SQLite's templates with a paging clause in the
//! select head, so that every kind of template shows.
driver::TDriverSyntax TestSyntax();

// ---- values of result rows ---------------------------------------------------------------------

driver::TValue NullValue();
driver::TValue Int32Value(int32_t v);
driver::TValue Int64Value(int64_t v);
driver::TValue DoubleValue(double v);
//! A UTF-8 text; the text must outlive the call (a literal).
driver::TValue Utf8Value(const char* text);
//! A UTF-16 text; the text must outlive the call (a literal).
driver::TValue WideValue(const char16_t* text);
driver::TValue DateTimeValue(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms);

}  // namespace kestrova::test
