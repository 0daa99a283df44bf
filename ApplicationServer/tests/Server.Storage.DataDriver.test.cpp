// Server.Storage.DataDriver.test.cpp - loading driver libraries into TDataDriver (with the stub
// libraries of stubs/), the checks before use, sequence values and the operation log entry.
#include "Server.Storage.DataDriver.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"
#include "FakeDriverTest.h"
#include "StubDriver.h"

// The test for record layout walks this function by index, so its numbering must keep the same
// order as the cpp array there: eleven record sizes, then four field offsets.
extern "C" size_t ks_c_record_size(int index);

namespace kestrova {
namespace {

// File names are appended directly, hence the trailing slash. A path containing a slash also makes
// dlopen take exactly that file instead of searching the library path.
const std::string kStubDir = std::string(KS_STUB_DIR) + "/";

// Every test driver gets the same arguments, and the load test compares them one by one with what
// the stub recorded, so a change here must be made there too. The name carries no ".so"; finding
// the real file is left to TDataDriver.
TRef<TDataDriver> Load(const std::string& name, std::function<void()> release = {}) {
  return MakeRef<TDataDriver>(kStubDir + name, "main.db", "dbhost", "dbuser", "secret", "UTF8", true, 4,
                              "/etc/drivers/kestrova.ini", std::move(release));
}

// Keeps a loaded library open to read its StubState, also after the driver unloaded it.
class TStubView {
public:
  // RTLD_NOLOAD never loads anything: it returns a handle, and adds a reference, only if the
  // library is already resident. Create the view while a driver still holds the library, otherwise
  // fLib is null and State() returns nullptr.
  explicit TStubView(const std::string& file) : fLib(dlopen((kStubDir + file).c_str(), RTLD_NOW | RTLD_NOLOAD)) {}
  ~TStubView() {
    if (fLib) dlclose(fLib);
  }
  // The stub's entry is looked up by name and called. Use the result only while the view lives,
  // because the view's reference may be the last thing keeping the library mapped.
  const test::TStubState* State() const {
    return fLib ? reinterpret_cast<test::TStubStateEntry>(dlsym(fLib, "StubState"))() : nullptr;
  }

private:
  void* fLib;
};

// A successful probe adds a reference to the library, so it is given back at once; otherwise the
// check itself would keep the library loaded and spoil later checks.
bool IsLoaded(const std::string& file) {
  void* lib = dlopen((kStubDir + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (lib) dlclose(lib);
  return lib != nullptr;
}

TEST(DriverInterface, CAndCppLayTheRecordsOutAlike) {
  const size_t cpp[] = {sizeof(driver::TDriverCreateParameters), sizeof(driver::TDriverInfo),
                        sizeof(driver::TDriverSyntax),           sizeof(driver::TDriverParameter),
                        sizeof(driver::TValue),                  sizeof(driver::TDriverResult),
                        sizeof(driver::TFieldInfo),              sizeof(driver::TDriverTableField),
                        sizeof(driver::TDriverTableIndex),       sizeof(driver::TDriverTableConstraint),
                        sizeof(driver::TDriverVariant),          offsetof(driver::TDriverInfo, Error),
                        offsetof(driver::TDriverCreateParameters, Config), offsetof(driver::TDriverParameter, Value),
                        offsetof(driver::TDriverCreateParameters, DefaultDataFolder)};
  // The records are packed, which the odd numbers show: Value starts at offset 9 of a 25-byte
  // TDriverParameter, leaving 16 bytes, and DefaultDataFolder at offset 76 of 84 leaves 8. With
  // default alignment, padding would shift these values.
  const size_t expected[] = {84, 61, 427, 25, 16, 24, 10, 802, 573, 1209, 24, 45, 68, 9, 76};
  for (int i = 0; i < 15; ++i) {
    // Comparing C with C++ finds a disagreement between the two sides; the literal numbers also
    // catch both sides changing together, which would break driver libraries that are already
    // built.
    EXPECT_EQ(ks_c_record_size(i), cpp[i]) << "record " << i;
    EXPECT_EQ(cpp[i], expected[i]) << "record " << i;
  }
}

TEST(DataDriver, LoadsAndHandsTheParametersToCreateDriver) {
  int releases = 0;
  TRef<TDataDriver> d = Load("kestrova.stub", [&] { ++releases; });
  // Taken while d holds the library and kept until the end of the test, so that s can still be
  // read after d has been released.
  TStubView view("kestrova.stub.so");
  const test::TStubState* s = view.State();
  ASSERT_NE(s, nullptr);
  // The arguments went in as narrow strings and are compared as UTF-16 here, so these checks cover
  // the conversion as well as the passing on.
  EXPECT_EQ(s->NameArgument, u"main.db");
  EXPECT_EQ(s->Name, u"main.db");
  EXPECT_EQ(s->Host, u"dbhost");
  EXPECT_EQ(s->User, u"dbuser");
  EXPECT_EQ(s->Password, u"secret");
  EXPECT_EQ(s->Charset, u"UTF8");
  EXPECT_EQ(s->Config, u"/etc/drivers/kestrova.ini");
  // Relative database names lie in the node's default data folder unless the settings name one.
  EXPECT_EQ(s->DefaultDataFolder, Utf8ToUtf16(DefaultNodeDataDir()));
  EXPECT_EQ(s->PoolSize, 4);
  EXPECT_TRUE(s->InfoClearedOnEntry);
  EXPECT_TRUE(s->AllocatorWorks);
  EXPECT_TRUE(s->AllocatorZeroes);

  EXPECT_TRUE(d->Valid());
  EXPECT_EQ(d->Kind(), "Stub");
  EXPECT_EQ(d->Error(), "");
  EXPECT_FALSE(d->InTransaction());
  EXPECT_NO_THROW(d->CheckDriver());
  // Flags 5: both bits.
  EXPECT_TRUE(d->PoolConnections());
  EXPECT_TRUE(d->ReadSchema());
  EXPECT_NE(d->Entries().ExecuteDDL, nullptr);

  // This runs the callback handed to Load, which is how the owner learns that a transaction was
  // given back.
  d->TransactionReleased();
  EXPECT_EQ(releases, 1);

  // The handle is saved first because d is gone by the time it is compared with the one FreeDriver
  // received.
  void* handle = d->Handle();
  d = nullptr;
  EXPECT_EQ(s->FreeDriverCalls, 1);
  EXPECT_EQ(s->FreedHandle, handle);
}

TEST(DataDriver, FallsBackToTheLibName) {
  TRef<TDataDriver> d = Load("kestrova.stublib");
  EXPECT_TRUE(d->Valid());
  // Load was given the name without a prefix, yet the resident file starts with "lib", which
  // proves that the second spelling was tried.
  EXPECT_TRUE(IsLoaded("libkestrova.stublib.so"));
  d = nullptr;
  // Dropping the only reference to the driver must unload its library too.
  EXPECT_FALSE(IsLoaded("libkestrova.stublib.so"));
}

TEST(DataDriver, AMissingLibraryIsALoadError) {
  try {
    Load("kestrova.nosuchdriver");
    FAIL() << "loaded";
  } catch (const EServerError& e) {
    // The message shows the path as it was passed in, without the suffix or the "lib" prefix tried
    // during the search.
    EXPECT_EQ(e.Message(), "Failed to load data storage driver: " + kStubDir + "kestrova.nosuchdriver");
    EXPECT_EQ(e.Method(), "DataStorage.LoadDriver");
    EXPECT_EQ(e.Severity(), esCritical);
    EXPECT_EQ(e.ErrorCode(), "0");
    EXPECT_EQ(e.Class_(), "TDataDriver");
  }
}

TEST(DataDriver, ARequiredEntryMissingRefusesTheLibrary) {
  const char* required[] = {"CreateDriver",     "FreeDriver",       "CreateTransaction",
                            "FreeTransaction",  "StartTransaction", "CommitTransactionPhase1",
                            "CommitTransactionPhase2", "RollbackTransaction", "TransactionError",
                            "ExecuteSQL",       "ExecuteProcedure", "ReadSQLResult",
                            "FreeSQLResult",    "GetSchema",        "FreeSchema"};
  // There is one stub library for each required entry, named after the entry it leaves out.
  for (const char* entry : required) {
    SCOPED_TRACE(entry);
    std::string name = std::string("kestrova.stubomit.") + entry;
    try {
      Load(name);
      // ADD_FAILURE lets the loop go on to the next entry, whereas FAIL would return from the test
      // at the first one.
      ADD_FAILURE() << "loaded";
    } catch (const EServerError& e) {
      EXPECT_EQ(e.Message(), std::string("Data storage driver is missing ") + entry + " method!");
      EXPECT_EQ(e.Method(), "DataStorage.LoadDriver");
      EXPECT_EQ(e.Severity(), esCritical);
    }
    // Load threw, so the caller holds no driver whose release could unload the library; the
    // failing load has to close it itself.
    EXPECT_FALSE(IsLoaded(name + ".so"));
  }
}

TEST(DataDriver, OptionalEntriesMayBeMissing) {
  TRef<TDataDriver> d = Load("kestrova.stubnoopt");
  EXPECT_TRUE(d->Valid());
  EXPECT_EQ(d->Entries().ExecuteDDL, nullptr);
  EXPECT_EQ(d->Entries().NextSequenceValue, nullptr);
  try {
    // With the entry absent, the call must end in a readable error instead of jumping through a
    // null pointer.
    d->NextSequenceValue("seq");
    FAIL() << "no error";
  } catch (const EServerError& e) {
    EXPECT_EQ(e.Message(), "Storage main.db does not support sequences");
  }
}

TEST(DataDriver, AnInstanceCanPrepareOnlyWithTheFiveEntriesAndItsFlag) {
  // The stub exports none of the five; once with the flag, once without.
  for (const char* name : {"kestrova.stub", "kestrova.stubflag8"}) {
    TRef<TDataDriver> d = Load(name);
    EXPECT_EQ(d->Entries().PrepareTransaction, nullptr) << name;
    EXPECT_FALSE(d->CanPrepare()) << name;
  }
  test::TFakeDriver fake;
  EXPECT_NE(fake.Open()->Entries().PrepareTransaction, nullptr);
  EXPECT_TRUE(fake.Open()->CanPrepare());
  // Only this one bit is cleared and the entries stay as they were, so the change to false shows
  // that having the entries is not enough.
  fake.State().Flags &= ~driver::difPreparedTransactions;
  EXPECT_FALSE(fake.Open()->CanPrepare());
}

TEST(DataDriver, ANullHandleFailsAtFirstUse) {
  // A null handle from the library does not make the load throw. The driver object exists, keeps
  // the error text and reports it when it is used.
  TRef<TDataDriver> d = Load("kestrova.stubnull");
  EXPECT_FALSE(d->Valid());
  EXPECT_EQ(d->Kind(), "Stub");  // the stub filled Kind before failing
  EXPECT_EQ(d->Error(), "no such database");
  const std::string text = "Driver for storage main.db is invalid. Error: no such database)";
  try {
    // The reported method is CheckDriver, so the handle is checked before the null log argument or
    // the library's transaction entry matters.
    d->AcquireTransaction(nullptr);
    FAIL() << "no error";
  } catch (const EServerError& e) {
    EXPECT_EQ(e.Message(), text);
    EXPECT_EQ(e.Method(), "DataDriver.CheckDriver");
    EXPECT_EQ(e.Severity(), esError);
  }
  EXPECT_THROW(d->NextSequenceValue("seq"), EServerError);
  EXPECT_FALSE(d->InTransaction());
  // Nothing to free: FreeDriver is not called for a null handle.
  TStubView view("kestrova.stubnull.so");
  // The state is fetched before d is released, and the view keeps the library resident so that the
  // counter can be read afterwards.
  const test::TStubState* s = view.State();
  d = nullptr;
  EXPECT_EQ(s->FreeDriverCalls, 0);
}

TEST(DataDriver, AKindOfTwentyCharactersIsReadWholeAndFlagsTwoMeanNeither) {
  TRef<TDataDriver> d = Load("kestrova.stub20");
  EXPECT_EQ(d->Kind(), "ABCDEFGHIJKLMNOPQRST");
  // The value 2 shares no bit with the 5 (4 + 1) that switches both properties on in the load
  // test, so both must be off.
  EXPECT_FALSE(d->PoolConnections());
  EXPECT_FALSE(d->ReadSchema());
}

TEST(DataDriver, NextSequenceValueConvertsTheVariantOrRaisesTheDriversText) {
  TRef<TDataDriver> d = Load("kestrova.stub");
  Variant v = d->NextSequenceValue("seq");
  EXPECT_EQ(v.Type(), varInt64);
  EXPECT_EQ(v.RawInt(), 42);
  try {
    d->NextSequenceValue("bad");
    FAIL() << "no error";
  } catch (const EServerError& e) {
    // The engine's own line naming the sequence comes first, then CR LF, then the driver's text
    // unchanged.
    EXPECT_EQ(e.Message(), "Error reading next value of sequence bad\r\nsequence bad does not exist");
  }
}

TEST(DataDriver, DriverVariantsBecomeEngineVariants) {
  struct TCase {
    uint16_t type;
    int64_t bits;
    uint16_t expectedType;
  };
  // Each row gives a driver type code, the raw bits and the engine type expected. 1LL << 40 does
  // not fit into 32 bits, and the unknown code 999 must give an empty variant, not an error.
  const TCase cases[] = {{driver::dvarEmpty, 0, varEmpty},        {driver::dvarNull, 0, varNull},
                         {driver::dvarSmallint, -5, varSmallint},  {driver::dvarInteger, 7, varInteger},
                         {driver::dvarInt64, 1LL << 40, varInt64}, {driver::dvarBoolean, 0xFFFF, varBoolean},
                         {driver::dvarCurrency, 12345, varCurrency}, {driver::dvarByte, 200, varByte},
                         {999, 1, varEmpty}};
  for (const TCase& c : cases) {
    driver::TDriverVariant dv{};
    dv.VType = c.type;
    // The bits are written through the 64-bit member whatever the type. This loop checks only the
    // resulting type; values are checked below for text, date and boolean.
    dv.VInt64 = c.bits;
    Variant v = DriverVariantToVariant(dv);
    EXPECT_EQ(v.Type(), c.expectedType) << c.type;
  }
  driver::TDriverVariant dv{};
  dv.VType = driver::dvarOleStr;
  dv.VOleStr = u"Grüße";
  EXPECT_EQ(VarToStr(DriverVariantToVariant(dv)), "Grüße");
  dv.VType = driver::dvarDate;
  // The fraction .5 is exact in binary, so the comparison for equality below needs no tolerance.
  dv.VDate = 45000.5;
  Variant date = DriverVariantToVariant(dv);
  EXPECT_EQ(date.Type(), varDate);
  EXPECT_EQ(date.RawDouble(), 45000.5);
  dv.VType = driver::dvarBoolean;
  dv.VBoolean = 0;
  EXPECT_FALSE(DriverVariantToVariant(dv).RawBool());
}

// ---- operation log ----------------------------------------------------------------------------

using test::TCaptureLog;

// The log level is shared by the whole process. The fixture saves and restores it, also after a
// failed assertion, so that no test changes the logging of the next. It starts without llInfo, so
// a test that wants parameters in the entry must add that level.
class DataDriverLog : public ::testing::Test {
protected:
  void SetUp() override {
    fOldLevel = TLog::LogLevel();
    TLog::SetLogLevel({llError, llOperation});
  }
  void TearDown() override { TLog::SetLogLevel(fOldLevel); }
  TLogLevels fOldLevel;
};

TEST_F(DataDriverLog, TheEntryShowsTheStatementAndEveryParameter) {
  TLog::SetLogLevel({llError, llOperation, llInfo});
  TRef<TDataDriver> d = Load("kestrova.stub");
  TRef<TCaptureLog> log = MakeRef<TCaptureLog>();
  // The stub gives no transaction handle; the log is remembered first.
  EXPECT_THROW(d->AcquireTransaction(TRef<ILog>(log.get())), EServerError);
  // The acquire call threw, yet the log must stay attached, since DoPerformSQL below writes to it.
  ASSERT_EQ(d->OperationLog().get(), static_cast<ILog*>(log.get()));

  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("ID", Variant(int32_t(7)));
  params->Add("Password", Variant("hunter2"));
  params->Add("pwd", Variant::Null());
  params->Add("EMPTYDATE", Variant::FromDate(0));
  // Besides day 0, a date far below the usual range is also shown as <null> rather than formatted.
  params->Add("OLDDATE", Variant::FromDate(-700000));
  params->Add("WHEN", Variant::FromDate(EncodeDateTime(2024, 3, 5, 14, 30, 0, 0)));
  params->Add("BLOB", Variant::FromBytes(std::string("\x01\x02", 2)));
  params->Add("LONG", Variant(std::string(2000, 'x')));
  TRef<TParameters> more = MakeRef<TParameters>();
  // The second parameter list is written after the first, so NAME ends the entry.
  more->Add("NAME", Variant("äöü😀"));

  d->DoPerformSQL("SQL", "select 1", TRef<IParameters>(params.get()), TRef<IParameters>(more.get()));
  ASSERT_EQ(log->Operations.size(), 1u);
  std::string expected = "SQL: [main.db] \n select 1";
  expected += "\n  ID=7";
  // The mask has ten asterisks for the seven characters of "hunter2", so it does not give away the
  // length. A null password, as in pwd, shows as <null> instead.
  expected += "\n  Password=**********";
  expected += "\n  pwd=<null>";
  expected += "\n  EMPTYDATE=<null>";
  expected += "\n  OLDDATE=<null>";
  expected += "\n  WHEN=" + DateTimeToStr(EncodeDateTime(2024, 3, 5, 14, 30, 0, 0));
  expected += "\n  BLOB=<value display is not possible>";
  // Of the 2000 characters only the first 512 are written, with no mark for the cut.
  expected += "\n  LONG=" + std::string(512, 'x');
  expected += "\n  NAME=äöü😀";
  EXPECT_EQ(log->Operations[0], expected);
  EXPECT_EQ(log->Operations[0].find("hunter2"), std::string::npos);
}

// The values a statement is bound to are shown only at the level of detail: a node started with
// the default level logs the statement alone.
TEST_F(DataDriverLog, TheParametersFollowOnlyAtTheInfoLevel) {
  TRef<TDataDriver> d = Load("kestrova.stub");
  TRef<TCaptureLog> log = MakeRef<TCaptureLog>();
  EXPECT_THROW(d->AcquireTransaction(TRef<ILog>(log.get())), EServerError);  // no handle from the stub
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("NAME", Variant("id"));
  params->Add("VAL", Variant("56825d4136a540fd"));
  d->DoPerformSQL("SQL", "insert into SYS$META (NAME, VAL) values (:NAME, :VAL)", TRef<IParameters>(params.get()),
                  nullptr);
  // The same statement is run before and after this change, so the two entries may differ only by
  // the parameter lines. The level is looked up at each call, not stored in the driver.
  TLog::SetLogLevel({llError, llOperation, llInfo});
  d->DoPerformSQL("SQL", "insert into SYS$META (NAME, VAL) values (:NAME, :VAL)", TRef<IParameters>(params.get()),
                  nullptr);
  ASSERT_EQ(log->Operations.size(), 2u);
  EXPECT_EQ(log->Operations[0], "SQL: [main.db] \n insert into SYS$META (NAME, VAL) values (:NAME, :VAL)");
  EXPECT_EQ(log->Operations[1], log->Operations[0] + "\n  NAME=id\n  VAL=56825d4136a540fd");
}

TEST_F(DataDriverLog, NothingIsWrittenWithoutALogOrWithoutTheOperationLevel) {
  TRef<TDataDriver> d = Load("kestrova.stub");
  // AcquireTransaction has not been called yet, so the driver has no log to write to.
  d->DoPerformSQL("DDL", "create table t (a int)", nullptr, nullptr);  // no log: nothing happens

  TRef<TCaptureLog> log = MakeRef<TCaptureLog>();
  EXPECT_THROW(d->AcquireTransaction(TRef<ILog>(log.get())), EServerError);  // no handle from the stub
  TLog::SetLogLevel({llError});
  d->DoPerformSQL("DDL", "create table t (a int)", nullptr, nullptr);
  EXPECT_TRUE(log->Operations.empty());
  TLog::SetLogLevel({llError, llOperation});
  // This repeats the call made under llError alone. A count of exactly one proves that the earlier
  // calls left nothing behind, not even a delayed entry.
  d->DoPerformSQL("DDL", "create table t (a int)", nullptr, nullptr);
  ASSERT_EQ(log->Operations.size(), 1u);
  EXPECT_EQ(log->Operations[0], "DDL: [main.db] \n create table t (a int)");
}

TEST(DataDriver, ALongTextIsCutAtACharacterBoundary) {
  // This test does not use the DataDriverLog fixture, so it saves the level itself.
  TLogLevels old = TLog::LogLevel();
  TLog::SetLogLevel({llError, llOperation, llInfo});
  TRef<TDataDriver> d = Load("kestrova.stub");
  TRef<TCaptureLog> log = MakeRef<TCaptureLog>();
  EXPECT_THROW(d->AcquireTransaction(TRef<ILog>(log.get())), EServerError);  // no handle from the stub
  // 511 ASCII characters and an emoji (two UTF-16 code units) that would cross the 512th.
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("T", Variant(std::string(511, 'a') + "😀tail"));
  d->DoPerformSQL("SQL", "s", TRef<IParameters>(params.get()), nullptr);
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // changed level to later tests.
  TLog::SetLogLevel(old);
  ASSERT_EQ(log->Operations.size(), 1u);
  // 511 + 2 code units make 513, one over the limit of 512. Cutting at 512 would leave half a
  // surrogate pair, so the whole emoji is dropped and 511 characters remain.
  EXPECT_EQ(log->Operations[0], "SQL: [main.db] \n s\n  T=" + std::string(511, 'a'));
}

// The password columns of the system tables, which drivers and the engine's mask share: exactly
// those, whatever the letter case, and each a name the engine's logs and masks know.
TEST(PasswordColumns, TheSystemTablesPasswordColumnsAreKnownByTableAndName) {
  // The false rows cover near misses: a password column name under the wrong table, names one
  // letter longer or shorter, and a longer table name. A match by prefix or by column alone would
  // fail here.
  const struct {
    const char* Table;
    const char* Column;
    bool Password;
  } cases[] = {{"SYS$GRANTEE", "PWD", true},       {"sys$grantee", "pwd", true},   {"SYS$STORAGE", "DSPWD", true},
               {"Sys$Storage", "FsPwd", true},     {"SYS$GRANTEE", "NAME", false}, {"SYS$STORAGE", "PWD", false},
               {"ORDERS", "PWD", false},           {"SYS$GRANTEE", "PWDX", false}, {"SYS$GRANTEE", "PW", false},
               {"SYS$GRANTEES", "PWD", false},     {"", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Table) + "." + c.Column);
    EXPECT_EQ(driver::KsIsPasswordColumn(c.Table, c.Column) != 0, c.Password);
    // Checked in one direction only. IsPasswordColumn sees no table name, so it cannot be expected
    // to say no for a row such as ORDERS.PWD.
    if (c.Password) {
      EXPECT_TRUE(IsPasswordColumn(c.Column));
    }
  }
  // A null table name must be answered with "no" rather than be read.
  EXPECT_EQ(driver::KsIsPasswordColumn(nullptr, "PWD"), 0);
}

TEST(PasswordColumns, TheMaskHidesEveryValueOfTheColumnsItIsGiven) {
  TRef<TData> data = MakeRef<TData>();
  for (const char* field : {"NAME", "PWD", "DSPWD"}) data->GetFields()->Add(field);
  const std::vector<std::vector<Variant>> rows = {{Variant("root"), Variant("$P6secret"), Variant("")},
                                                  {Variant("anna"), Variant::Null(), Variant("scrambled")}};
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t f = 0; f < rows[r].size(); ++f)
      data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(f), rows[r][f]);
  // The values are replaced inside data itself. Without a test function, PWD and DSPWD are masked
  // and NAME is left alone.
  MaskPasswordColumns(data.get());
  EXPECT_EQ(V2Str(data->GetValueByName(0, "NAME")), "root");
  // Six asterisks stand for any non-empty value, while an empty or null one stays empty, so a
  // reader can still tell whether a password is set.
  EXPECT_EQ(V2Str(data->GetValueByName(0, "PWD")), "******");
  EXPECT_EQ(V2Str(data->GetValueByName(0, "DSPWD")), "") << "an empty password stays empty";
  EXPECT_EQ(V2Str(data->GetValueByName(1, "PWD")), "");
  EXPECT_EQ(V2Str(data->GetValueByName(1, "DSPWD")), "******");
  // With a test, only its columns.
  data->SetValueByName(1, "DSPWD", Variant("scrambled"));
  // The given test replaces the built-in choice instead of adding to it: NAME is now hidden, and
  // DSPWD, set back to clear text just before, stays readable.
  MaskPasswordColumns(data.get(), [](const std::string& column) { return column == "NAME"; });
  EXPECT_EQ(V2Str(data->GetValueByName(0, "NAME")), "******");
  EXPECT_EQ(V2Str(data->GetValueByName(1, "DSPWD")), "scrambled");
  // Null data must simply be accepted; the test passes if the call returns.
  MaskPasswordColumns(nullptr);
}

}  // namespace
}  // namespace kestrova
