// Server.Storage.DataDriver.Transaction.cpp - the driver transaction: its life on the driver's
// transaction handle, the nesting of Start, Commit and Rollback, the conversion of values between
// the engine's variants and the driver's records, sequences, procedures and direct SQL.
#include "Server.Storage.DataDriver.Transaction.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"
#include "Server.Storage.DataDriver.Text.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova {

namespace {

// Runs one transaction on a driver's handle and moves values between engine variants and driver
// records. A statement's parameters are packed into a TDriverParameterArray, the driver runs it,
// and ReadResult turns its rows into a result set through FromValue. Start, Commit and Rollback
// share a nesting level and reach the driver only at the outermost one; an inner Rollback just
// sets a flag that the outermost Commit obeys. Ending the outermost level releases the handle, so
// one object serves a single run, and every driver error has to be read before that release.
constexpr const char* kClass = "TTransaction";

// ---- values -------------------------------------------------------------------------------------

// The parameter array of one call with the texts its records point into. Built once, never
// resized afterwards, so that every pointer stays valid until the call returns.
class TDriverParameterArray {
public:
  // Collects both lists first so that fItems can be sized once, then fills each record in place.
  // The order is all of first, then all of second: lists of 2 and 3 parameters take positions 0 to
  // 1 and 2 to 4. A null list counts as empty.
  TDriverParameterArray(const TRef<IParameters>& first, const TRef<IParameters>& second, bool utc, bool procedure) {
    for (const TRef<IParameters>& list : {first, second})
      for (int32_t i = 0, n = list ? list->Count() : 0; i < n; ++i) fParams.push_back(list->Get(i));
    fItems.resize(fParams.size());
    for (size_t i = 0; i < fParams.size(); ++i) {
      IParameter& p = *fParams[i];
      driver::TDriverParameter& item = fItems[i];
      item.Name = fTexts.emplace_back(Utf8ToUtf16(p.IParameter_GetName())).c_str();
      // Only a procedure call looks at the parameter's own kind; for a plain statement everything
      // is input.
      item.Kind = procedure ? KindOf(p.IParameter_GetKind()) : static_cast<uint8_t>(driver::dpkInput);
      // The record may point straight into the parameter's variant, so that value must stay
      // unchanged while the array is in use. The last argument lets only pure input text travel as
      // UTF-8; text of an output parameter goes as UTF-16.
      item.Value = ToValue(*p.IParameter_GetPValue(), utc, item.Kind == driver::dpkInput);
    }
  }

  driver::TDriverParameter* Data() { return fItems.empty() ? nullptr : fItems.data(); }
  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  const driver::TDriverParameter& Item(size_t i) const { return fItems[i]; }

private:
  // No kind means input, "out" means output, and any other text means input and output.
  static uint8_t KindOf(const std::string& kind) {
    if (kind.empty()) return driver::dpkInput;
    return SameText(kind, "out") ? driver::dpkOutput : driver::dpkInputOutput;
  }

  // True when every byte of text belongs to a character: its UTF-16 form gives back exactly
  // these bytes.
  static bool WellFormedUtf8(std::string_view text) {
    // For the bytes 'a', 0xFF the first is passed as ASCII; the second yields the replacement
    // character after one byte, so the answer is false. A genuine U+FFFD is the three bytes EF BF
    // BD and passes.
    for (size_t pos = 0; pos < text.size();) {
      if (static_cast<unsigned char>(text[pos]) < 0x80) {
        ++pos;
        continue;
      }
      const size_t at = pos;
      // A byte that begins nothing gives the replacement and one byte; the character itself three.
      if (NextCodePoint(text, pos) == kReplacementChar && pos - at != 3) return false;
    }
    return true;
  }

  // Builds a record that owns nothing: texts and bytes are pointers into the variant or into
  // fTexts and fBytes. The type starts as null, so a variant type without a case below is sent as
  // null.
  driver::TValue ToValue(const Variant& v, bool utc, bool input) {
    driver::TValue out{};
    out.Type = driver::dvtNull;
    if (v.IsArray()) {
      // Bytes go as they are; any other array as the memory of its elements.
      const std::string& bytes = v.ArrayElementType() == varByte ? v.ArrayBytes() : fBytes.emplace_back(VarArrayMemory(v));
      out.Type = driver::dvtBytes;
      out.AsBytes.Size = static_cast<uint32_t>(bytes.size());
      out.AsBytes.Data = reinterpret_cast<const uint8_t*>(bytes.data());
      return out;
    }
    switch (v.Type()) {
      // Unassigned and null stay distinct for the driver, although FromValue reads neither back as
      // a value.
      case varEmpty: out.Type = driver::dvtUnassigned; break;
      case varNull: break;
      case varSmallint:
        out.Type = driver::dvtInt16;
        out.AsInt16 = static_cast<int16_t>(v.RawInt());
        break;
      case varInteger:
        out.Type = driver::dvtInt32;
        out.AsInt32 = static_cast<int32_t>(v.RawInt());
        break;
      case varSingle:
        out.Type = driver::dvtFloat;
        out.AsFloat = static_cast<float>(v.RawDouble());
        break;
      case varDouble:
        out.Type = driver::dvtDouble;
        out.AsDouble = v.RawDouble();
        break;
      case varCurrency:
        out.Type = driver::dvtCurrency;
        // The scaled integer is handed over as it is, and FromValue takes it back the same way, so
        // no floating-point rounding touches the amount.
        out.AsCurrency = v.RawCurrency().Scaled;
        break;
      case varDate: {
        const TDateTime dt = v.RawDouble();
        // Day 0 is midnight of 1899-12-30, so that one moment cannot be sent as a date.
        if (dt == 0 || dt == NullDate) break;  // an empty date is sent as null
        int y, mo, d, h, mi, s, ms;
        // Dates in the engine are universal time. Unless the driver works in UTC they are sent as
        // local time, and FromValue makes the opposite shift: at two hours ahead of UTC, 10:00
        // goes out as 12:00 and comes back as 10:00. The two conversions must change together.
        DecodeDateTime(utc ? dt : UniversalTimeToLocal(dt), y, mo, d, h, mi, s, ms);
        out.Type = driver::dvtDateTime;
        out.AsDateTime = {static_cast<uint16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
                          static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s),
                          static_cast<uint16_t>(ms)};
        break;
      }
      case varBoolean:
        out.Type = driver::dvtBool;
        // True goes out as 0xFFFF, while FromValue accepts every value but 0 as true.
        out.AsBool = v.RawBool() ? 0xFFFF : 0;
        break;
      case varShortInt:
        out.Type = driver::dvtInt8;
        out.AsInt8 = static_cast<int8_t>(v.RawInt());
        break;
      case varByte:
        out.Type = driver::dvtUInt8;
        out.AsUInt8 = static_cast<uint8_t>(v.RawUInt());
        break;
      case varWord:
        out.Type = driver::dvtUInt16;
        out.AsUInt16 = static_cast<uint16_t>(v.RawUInt());
        break;
      case varUInt32:
        out.Type = driver::dvtUInt32;
        out.AsUInt32 = static_cast<uint32_t>(v.RawUInt());
        break;
      case varInt64:
        out.Type = driver::dvtInt64;
        out.AsInt64 = v.RawInt();
        break;
      case varUInt64:
        out.Type = driver::dvtUInt64;
        out.AsUInt64 = v.RawUInt();
        break;
      case varString:
        out.Type = driver::dvtAnsiString;
        out.AsAnsiString.Size = static_cast<uint32_t>(v.RawString().size());
        out.AsAnsiString.Data = v.RawString().data();
        break;
      case varOleStr:
      case varUString: {
        // A well-formed input text goes as its own UTF-8 bytes, which the drivers take as they
        // would its UTF-16 form, without a converted copy (and SQLite's conversion back). An OLE
        // string ends at its first NUL either way.
        const std::string& bytes = v.RawString();
        if (input && WellFormedUtf8(bytes)) {
          // For an OLE string holding "ab", a NUL and "cd", end is 2 and only "ab" is sent; a
          // varUString keeps its NULs and goes at full length.
          const size_t end = v.Type() == varOleStr ? bytes.find('\0') : std::string::npos;
          out.Type = driver::dvtAnsiString;
          out.AsAnsiString.Size = static_cast<uint32_t>(end == std::string::npos ? bytes.size() : end);
          out.AsAnsiString.Data = bytes.data();
          break;
        }
        // Reached by output parameters and by text with malformed bytes. The converted copy has to
        // live in fTexts, because the record keeps only a pointer to it.
        const std::u16string& text = fTexts.emplace_back(Utf8ToUtf16(bytes));
        // An OLE string ends at its first NUL.
        const size_t size = v.Type() == varOleStr ? std::u16string_view(text).find(u'\0') : std::u16string::npos;
        out.Type = driver::dvtWideString;
        // The size counts UTF-16 units, not bytes: "é" is two bytes in UTF-8 but gives a size of 1
        // here.
        out.AsWideString.Size = static_cast<uint32_t>(size == std::u16string::npos ? text.size() : size);
        out.AsWideString.Data = text.data();
        break;
      }
      default: break;
    }
    return out;
  }

  // Holds a reference on each parameter, so the variants that records point into outlive the call.
  std::vector<TRef<IParameter>> fParams;
  std::vector<driver::TDriverParameter> fItems;
  // A deque does not move its elements when it grows at the end. In a vector, growth would move
  // short strings, whose characters lie inside the string object, and leave earlier records
  // pointing at freed memory.
  std::deque<std::u16string> fTexts;
  std::deque<std::string> fBytes;
};

// The engine's value of a driver value; false when the type carries none (null, unassigned,
// unknown codes, a date the calendar does not have).
bool FromValue(const driver::TValue& raw, bool utc, Variant& out) {
  // The copy covers the record only; texts, bytes and GUIDs are still behind driver pointers and
  // must be readable during this call.
  driver::TValue v;
  std::memcpy(&v, &raw, sizeof v);  // records lie in packed arrays
  switch (v.Type) {
    case driver::dvtInt8: out = Variant::FromShortInt(v.AsInt8); return true;
    case driver::dvtInt16: out = Variant::FromSmallint(v.AsInt16); return true;
    case driver::dvtInt32: out = Variant(v.AsInt32); return true;
    case driver::dvtInt64: out = Variant(v.AsInt64); return true;
    case driver::dvtCurrency: out = Variant::FromCurrency(TCurrency{v.AsCurrency}); return true;
    case driver::dvtBool: out = Variant(v.AsBool != 0); return true;
    case driver::dvtUInt8: out = Variant::FromByte(v.AsUInt8); return true;
    case driver::dvtUInt16: out = Variant::FromWord(v.AsUInt16); return true;
    case driver::dvtUInt32: out = Variant(v.AsUInt32); return true;
    case driver::dvtUInt64: out = Variant(v.AsUInt64); return true;
    case driver::dvtFloat: out = Variant(static_cast<double>(v.AsFloat)); return true;
    case driver::dvtDouble: out = Variant(v.AsDouble); return true;
    // A date or a time on its own is taken as it stands; only a full date and time is shifted
    // between local and universal time.
    case driver::dvtDate: {
      TDateTime d;
      if (!TryEncodeDate(v.AsDate.Year, v.AsDate.Month, v.AsDate.Day, d)) return false;
      out = Variant::FromDate(d);
      return true;
    }
    case driver::dvtTime: {
      TDateTime t;
      if (!TryEncodeTime(v.AsTime.Hour, v.AsTime.Minute, v.AsTime.Second, v.AsTime.Milliseconds, t)) return false;
      out = Variant::FromDate(t);
      return true;
    }
    case driver::dvtDateTime: {
      const driver::TDateTimeStamp& s = v.AsDateTime;
      TDateTime d, t;
      // Both parts are checked before they are joined, so an impossible date such as 30 February
      // is reported as no value instead of raising. For 1899-12-29 06:00, d is -1 and t is 0.25,
      // which gives -1.25 and not -0.75.
      if (!TryEncodeDate(s.Year, s.Month, s.Day, d) || !TryEncodeTime(s.Hour, s.Minute, s.Second, s.Milliseconds, t))
        return false;
      // Before 1899-12-30 the day count is negative and the time of day counts away from zero.
      const TDateTime dt = d >= 0 ? d + t : d - t;
      out = Variant::FromDate(utc ? dt : LocalTimeToUniversal(dt));
      return true;
    }
    case driver::dvtAnsiString:
      // A null pointer gives an empty string, not a null value; wide strings and bytes below
      // follow the same rule.
      out = Variant(v.AsAnsiString.Data ? std::string(v.AsAnsiString.Data, v.AsAnsiString.Size) : std::string());
      return true;
    case driver::dvtWideString: {
      // Size is in UTF-16 units. The units are copied bytewise because the driver's pointer need
      // not be aligned for char16_t.
      std::u16string units(v.AsWideString.Data ? v.AsWideString.Size : 0, u'\0');
      if (!units.empty()) std::memcpy(units.data(), v.AsWideString.Data, units.size() * sizeof(char16_t));
      out = Variant(Utf16ToUtf8(units));
      return true;
    }
    case driver::dvtBytes:
      out = Variant::FromBytes(std::string_view(reinterpret_cast<const char*>(v.AsBytes.Data), v.AsBytes.Data ? v.AsBytes.Size : 0));
      return true;
    case driver::dvtGuid: {
      if (!v.AsGuid) return false;
      // The first three fields are read with the low byte first, whatever the byte order of the
      // machine: bytes 01 02 03 04 give D1 = 0x04030201. The last eight bytes are taken in order.
      const uint8_t* b = v.AsGuid;
      TGUID g;
      g.D1 = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
             static_cast<uint32_t>(b[3]) << 24;
      g.D2 = static_cast<uint16_t>(b[4] | b[5] << 8);
      g.D3 = static_cast<uint16_t>(b[6] | b[7] << 8);
      std::memcpy(g.D4, b + 8, 8);
      out = Variant(g.ToString());
      return true;
    }
    default: return false;
  }
}

// The rows of a driver result as a result set: the column names, then Fetched rows read one by
// one into the grid, row after row.
TRef<IData> ReadResult(TDataDriver& driver, void* handle, driver::TDriverResult& result,
                       const std::map<std::string, std::string>* spelling) {
  // A statement without columns, such as a plain update, yields no result set at all, which
  // differs from a result set with columns and zero rows.
  if (!handle || result.FieldCount < 1) return nullptr;
  const int32_t fieldCount = result.FieldCount;
  // The count is taken once, before reading, because each ReadSQLResult call receives the address
  // of result.Fetched and may change it. A negative count is read as no rows.
  const int32_t rows = std::max(result.Fetched, 0);
  TRef<TData> data = MakeRef<TData>();
  TStringList* fields = data->GetFields();
  for (int32_t i = 0; i < fieldCount; ++i) {
    driver::TFieldInfo info{};
    if (result.Fields)
      std::memcpy(&info, reinterpret_cast<const char*>(result.Fields) + static_cast<size_t>(i) * sizeof info, sizeof info);
    std::string name = DriverText(info.Name);
    if (spelling) {
      // The map is keyed by lower-case names, so a database that returns ORDERID or orderid still
      // gives the spelling stored under "orderid". A column that is not in the map keeps the
      // driver's name.
      if (auto it = spelling->find(LowerAscii(name)); it != spelling->end()) name = it->second;
    }
    fields->Add(std::move(name));
  }
  data->SetRecordsCount(rows);
  // Columns and row count have to be set before this point, since the loop writes rows times
  // fieldCount cells through the pointer. Cells run row by row: with 3 columns, row 2 and field 1
  // is cell 2 * 3 + 1 = 7.
  Variant* grid = data->GetValues();
  std::vector<driver::TValue> row(static_cast<size_t>(fieldCount));
  for (int32_t r = 0; r < rows; ++r) {
    // Cleared for every row, so a field the driver leaves untouched cannot show the value or a
    // stale pointer of the row before.
    std::memset(row.data(), 0, row.size() * sizeof(driver::TValue));
    driver.Entries().ReadSQLResult(handle, row.data(), &result.Fetched);
    for (int32_t f = 0; f < fieldCount; ++f) {
      Variant value;
      // When FromValue finds no value, the cell keeps what the new grid held.
      if (FromValue(row[static_cast<size_t>(f)], driver.UTC(), value))
        grid[static_cast<size_t>(r) * static_cast<size_t>(fieldCount) + static_cast<size_t>(f)] = std::move(value);
    }
  }
  return TRef<IData>(data.get());
}

// Frees a driver result when it goes out of scope.
class TResultGuard {
public:
  TResultGuard(TDataDriver& driver, void* handle) : fDriver(driver), fHandle(handle) {}
  ~TResultGuard() { Free(); }
  // May be called early and again by the destructor; the flag makes sure the driver sees a single
  // free.
  void Free() noexcept {
    if (!fFreed) fDriver.Entries().FreeSQLResult(fHandle);
    fFreed = true;
  }
  TResultGuard(const TResultGuard&) = delete;
  TResultGuard& operator=(const TResultGuard&) = delete;

private:
  TDataDriver& fDriver;
  void* fHandle;
  bool fFreed = false;
};

}  // namespace

// ---- life of the transaction --------------------------------------------------------------------

// The driver's transactions are made here, beside the class, so that the driver's own module
// does not depend on it.
TRef<IDataDriverTransaction> TDataDriver::AcquireTransaction(const TRef<ILog>& log) {
  {
    std::lock_guard<std::mutex> lock(fLogLock);
    fLog = log;
  }
  TRef<IDataDriverTransaction> transaction(New<TTransaction>(TRef<TDataDriver>(this)));
  // Set only once the constructor has succeeded; if it raises, the flag is left as it was.
  fInTransaction = true;
  return transaction;
}

// The handle is stored in fHandle only after the driver has reported no error. When a constructor
// throws, its destructor does not run, so the error path has to free the handle itself, after
// copying the message.
TTransaction::TTransaction(const TRef<TDataDriver>& driver) : fDriver(driver) {
  fDriver->CheckDriver();
  void* handle = fDriver->Entries().CreateTransaction(fDriver->Handle());
  if (!handle) Fail("DataStorage.CreateTransaction", "Failed to create transaction on " + StorageName());
  const std::string error = DriverText(fDriver->Entries().TransactionError(handle));
  if (!error.empty()) {
    // Not obtained: the handle goes back to the driver without the pool hearing of it.
    fDriver->Entries().FreeTransaction(handle);
    Fail("DataStorage.CreateTransaction", error);
  }
  fHandle = handle;
}

TTransaction::~TTransaction() { ReleaseTransaction(); }

// Clearing fHandle first makes a second call do nothing, so the destructor can follow a Commit or
// Rollback. The handle is freed before the driver instance is reported released, so that the next
// user of the instance does not find it still open.
void TTransaction::ReleaseTransaction() {
  if (!fHandle) return;
  void* handle = std::exchange(fHandle, nullptr);
  fDriver->Entries().FreeTransaction(handle);
  fDriver->TransactionReleased();
}

void TTransaction::Fail(const char* method, const std::string& message) const {
  throw EServerError(kClass, method, 0, esError, message);
}

void* TTransaction::LiveHandle(const char* method) const {
  if (!fHandle) Fail(method, "The transaction on " + StorageName() + " has already ended");
  return fHandle;
}

// Gives an empty text once the handle is gone, so callers must read the error before
// ReleaseTransaction.
std::string TTransaction::HandleError() const {
  return fHandle ? DriverText(fDriver->Entries().TransactionError(fHandle)) : std::string();
}

const std::string& TTransaction::StorageName() const { return fDriver->DatabaseName(); }

std::string TTransaction::Kind() { return fDriver->Kind(); }

void TTransaction::Start() { StartRun(false); }

void TTransaction::StartDistributed() { StartRun(true); }

// Start, Start, Commit, Commit moves the level through 1, 2, 1, 0, and the driver hears only of
// the first and the last call. The distributed flag matters at level 0 only; an inner
// StartDistributed does not change the mode of a run already open.
void TTransaction::StartRun(bool distributed) {
  if (fLevel.load() == 0) {
    // Ending the outermost level released the handle, so a finished transaction cannot be started
    // again; a new one must be acquired.
    if (!fHandle)
      Fail("DataStorage.StartTransaction",
           "Cannot start a transaction on already commited transaction on " + StorageName());
    distributed = distributed && fDriver->CanPrepare();
    const int32_t id = distributed ? fDriver->Entries().StartDistributedTransaction(fHandle)
                                   : fDriver->Entries().StartTransaction(fHandle);
    // A start that fails leaves the level at 0 and the handle in place, because the level is
    // raised last.
    if (id == 0) Fail("DataStorage.StartTransaction", HandleError());
    fID = id;
    fRollbackOnly = false;
    fDistributed = distributed;
  }
  fLevel.fetch_add(1);
}

bool TTransaction::CanPrepare() { return fDistributed && fLevel.load() > 0 && fHandle; }

void TTransaction::TryCommit(const std::string& globalId) {
  const char* method = "DataStorage.PrepareTransaction";
  const int32_t level = fLevel.load();
  if (level < 1) Fail(method, "Cannot prepare: no transaction is open on " + StorageName());
  // Only the outermost level is prepared. The level itself is not lowered, so a Commit or Rollback
  // must still follow, also after a failure here.
  if (level != 1) return;
  if (fRollbackOnly)
    Fail(method, "Cannot commit: the transaction on " + StorageName() + " was rolled back at an inner level");
  if (!CanPrepare()) Fail(method, "The transaction on " + StorageName() + " cannot be prepared");
  const std::u16string id = Utf8ToUtf16(globalId);
  if (!fDriver->Entries().PrepareTransaction(LiveHandle(method), id.c_str())) Fail(method, HandleError());
}

// Requires level 0 and a live handle, so that work on prepared ids does not mix with an open run.
void* TTransaction::IdleHandle(const char* method) {
  if (!fDriver->CanPrepare()) Fail(method, "Storage " + StorageName() + " cannot prepare transactions");
  if (fLevel.load() > 0) Fail(method, "The transaction on " + StorageName() + " is open");
  return LiveHandle(method);
}

std::vector<std::string> TTransaction::PreparedTransactions(const std::string& prefix) {
  const char* method = "DataStorage.PreparedTransactions";
  // Answers with an empty list instead of the error IdleHandle would raise, so a caller may ask
  // every storage.
  if (!fDriver->CanPrepare()) return {};
  void* handle = IdleHandle(method);
  const std::u16string text = Utf8ToUtf16(prefix);
  driver::TDriverResult result{};
  void* rows = fDriver->Entries().PreparedTransactions(handle, text.c_str(), &result);
  // Guarded before the error is looked at, so the result is freed when Fail throws as well.
  TResultGuard guard(*fDriver, rows);
  const std::string error = DriverText(result.Error);
  if (!error.empty()) Fail(method, error);
  std::vector<std::string> ids;
  // Each row carries one global id in its first column.
  if (TRef<IData> data = ReadResult(*fDriver, rows, result, nullptr))
    for (int32_t i = 0, n = data->GetRecordsCount(); i < n; ++i) ids.push_back(VarToStr(data->GetValue(i, 0)));
  return ids;
}

// Neither the level nor the handle changes on success, so several ids can be settled one after
// another on the same transaction.
void TTransaction::CommitPrepared(const std::string& globalId) {
  const char* method = "DataStorage.CommitPreparedTransaction";
  void* handle = IdleHandle(method);
  const std::u16string id = Utf8ToUtf16(globalId);
  if (!fDriver->Entries().CommitPreparedTransaction(handle, id.c_str())) Fail(method, HandleError());
}

void TTransaction::RollbackPrepared(const std::string& globalId) {
  const char* method = "DataStorage.RollbackPreparedTransaction";
  void* handle = IdleHandle(method);
  const std::u16string id = Utf8ToUtf16(globalId);
  if (!fDriver->Entries().RollbackPreparedTransaction(handle, id.c_str())) Fail(method, HandleError());
}

// Checks and runs phase 1 without ending the level. If it raises, the run is still open at level 1
// and the caller has to roll back.
void TTransaction::TryCommit() {
  const int32_t level = fLevel.load();
  if (level < 1)
    Fail("DataStorage.CommitTransactionPhase1", "Cannot commit: no transaction is open on " + StorageName());
  if (level != 1) return;
  if (fRollbackOnly)
    Fail("DataStorage.CommitTransactionPhase1",
         "Cannot commit: the transaction on " + StorageName() + " was rolled back at an inner level");
  if (!fDriver->Entries().CommitTransactionPhase1(LiveHandle("DataStorage.CommitTransactionPhase1")))
    Fail("DataStorage.CommitTransactionPhase1", HandleError());
}

void TTransaction::Commit() {
  if (fLevel.load() < 1)
    Fail("DataStorage.CommitTransactionPhase2", "Cannot commit: no transaction is open on " + StorageName());
  // fetch_sub returns the old level: from 2 the result is 1 and the call ends here, from 1 it is 0
  // and the driver's commit follows.
  if (fLevel.fetch_sub(1) - 1 > 0) return;
  void* handle = LiveHandle("DataStorage.CommitTransactionPhase2");
  // Start, Start, Rollback, Commit arrives here: the inner Rollback set the flag, so the whole run
  // is undone and the caller gets an error even when the driver's rollback succeeds.
  if (fRollbackOnly) {
    // Work of an inner level was rolled back: committing the rest would keep half of it.
    const bool ok = fDriver->Entries().RollbackTransaction(handle) != 0;
    const std::string error = ok ? std::string() : HandleError();
    ReleaseTransaction();
    Fail("DataStorage.CommitTransactionPhase2", "Cannot commit: the transaction on " + StorageName() +
                                                     " was rolled back at an inner level" +
                                                     (error.empty() ? std::string() : "\r\n" + error));
  }
  const bool ok = fDriver->Entries().CommitTransactionPhase2(handle) != 0;
  // Read while the handle still exists. The handle is then released whether or not the commit
  // succeeded, so a failed commit ends the transaction too.
  const std::string error = ok ? std::string() : HandleError();
  ReleaseTransaction();
  if (!ok) Fail("DataStorage.CommitTransactionPhase2", error);
}

void TTransaction::Rollback() {
  // Outside a run this is silent, so cleanup code may call Rollback after a Commit that raised at
  // the outermost level.
  if (fLevel.load() <= 0) return;
  if (fLevel.fetch_sub(1) - 1 > 0) {
    fRollbackOnly = true;
    return;
  }
  void* handle = LiveHandle("DataStorage.RollbackTransaction");
  const bool ok = fDriver->Entries().RollbackTransaction(handle) != 0;
  const std::string error = ok ? std::string() : HandleError();
  ReleaseTransaction();
  if (!ok) Fail("DataStorage.RollbackTransaction", error);
}

void TTransaction::EndFailedLevel() noexcept {
  // Lowers an inner level without setting fRollbackOnly, which Rollback would do, so the outer run
  // can still commit. At level 1 the whole run is rolled back; at 0, after the statement's own
  // Commit failed, Rollback finds nothing to do.
  if (fLevel.load() > 1) {
    fLevel.fetch_sub(1);
    return;
  }
  try {
    Rollback();
  } catch (...) {
    // The statement's own error is the one the caller hears of.
  }
}

// ---- sequences ------------------------------------------------------------------------------------

namespace {

// The member pointer picks which template of the driver's sequence syntax to fill. A driver
// without a syntax record gives an empty template and a quote character of 0.
std::string SequenceStatement(TDataDriver& driver, driver::PWideChar driver::TDriverSequence::*member,
                              const std::string& name, const char* method) {
  const driver::TDriverSyntax* syntax = driver.Syntax();
  const std::string tpl = syntax ? sqltext::Template(syntax->Sequence.*member) : std::string();
  const std::string quoted = sqltext::QuoteName(method, "sequence", name, syntax ? syntax->QuotedChar : 0);
  return sqltext::Substitute(tpl, {{"${DATABASE}", driver.DatabaseName()}, {"${SEQUENCE}", quoted}});
}

}  // namespace

void TTransaction::SequenceAdd(const std::string& name) {
  ExecuteDDL(SequenceStatement(*fDriver, &driver::TDriverSequence::Create, name, "DataStorage.SequenceAdd"), nullptr);
  std::string grant = SequenceStatement(*fDriver, &driver::TDriverSequence::Grant, name, "DataStorage.SequenceAdd");
  // The first pass filled in the database and the sequence; the user and host placeholders occur
  // only in the grant and are replaced here.
  grant = sqltext::Substitute(grant, {{"${USER}", fDriver->UserName()}, {"${HOST}", fDriver->HostName()}});
  ExecuteDDL(grant, nullptr);
}

void TTransaction::SequenceAlter(const std::string& name, int32_t start, int32_t increment) {
  std::string sql = SequenceStatement(*fDriver, &driver::TDriverSequence::AlterStart, name, "DataStorage.SequenceAlter");
  ExecuteDDL(sqltext::Substitute(sql, {{"${START}", std::to_string(start)}}), nullptr);
  sql = SequenceStatement(*fDriver, &driver::TDriverSequence::AlterIncrement, name, "DataStorage.SequenceAlter");
  // An increment of 1 is accepted even where the dialect has no template for it; any other step is
  // refused there.
  if (increment != 1 && sql.empty())
    Fail("DataStorage.SequenceAlter", "Cannot alter sequence increment. Database does not suport it");
  ExecuteDDL(sqltext::Substitute(sql, {{"${INCREMENT}", std::to_string(increment)}}), nullptr);
}

void TTransaction::SequenceDrop(const std::string& name) {
  ExecuteDDL(SequenceStatement(*fDriver, &driver::TDriverSequence::Drop, name, "DataStorage.SequenceDrop"), nullptr);
}

// ---- statements -----------------------------------------------------------------------------------

TRef<IData> TTransaction::ExecuteSQL(const std::string& sql, const TRef<IParameters>& params) {
  return ExecuteSQL(sql, params, nullptr);
}

TRef<IData> TTransaction::ExecuteSQL(const std::string& sql, const TRef<IParameters>& params,
                                     const TRef<IParameters>& moreParams) {
  return RunStatement("DataStorage.ExecuteSQL", "Error executing SQL: ", sql, params, moreParams,
                      TStatementKind::Engine);
}

TRef<IData> TTransaction::ExecuteAdHocSQL(const std::string& sql, const TRef<IParameters>& params) {
  return RunStatement("DataStorage.ExecuteSQL", "Error executing SQL: ", sql, params, nullptr, TStatementKind::AdHoc);
}

TRef<IData> TTransaction::ExecuteRead(const std::string& sql, const TRef<IParameters>& params,
                                      const TRef<IParameters>& moreParams) {
  // Outside a run a read needs none: a single statement is consistent by itself, and a run would
  // take SQLite's write lock at its start (BEGIN IMMEDIATE), making readers wait for writers and
  // for one another.
  return RunStatement("DataStorage.ExecuteSQL", "Error executing SQL: ", sql, params, moreParams,
                      TStatementKind::Engine, fLevel.load() == 0);
}

TRef<IData> TTransaction::ExecuteProcedure(const std::string& name, const TRef<IParameters>& params) {
  return RunStatement("DataStorage.ExecuteProcedure", "Error executing PROCEDURE: ", name, params, nullptr,
                      TStatementKind::Procedure);
}

TRef<IData> TTransaction::RunStatement(const char* method, const char* errorHead, const std::string& sql,
                                       const TRef<IParameters>& params, const TRef<IParameters>& moreParams,
                                       TStatementKind kind, bool alone) {
  const bool procedure = kind == TStatementKind::Procedure;
  // Converted before a level is taken, so an exception while packing parameters leaves the nesting
  // as it was. The array has to outlive the driver call and the reading of output values below.
  TDriverParameterArray array(params, moreParams, fDriver->UTC(), procedure);
  // A statement alone needs the handle only; its level is the driver's own.
  if (alone)
    LiveHandle(method);
  else
    Start();
  try {
    fDriver->DoPerformSQL("SQL", procedure ? "EXECUTE PROCEDURE " + sql : sql, params, moreParams);
    const std::u16string text = Utf8ToUtf16(sql);
    driver::TDriverResult result{};
    void* handle = LiveHandle(method);
    const TDataDriverEntries& entries = fDriver->Entries();
    // The ad hoc entry is optional in a driver; without it a client's statement goes through the
    // ordinary one.
    const driver::TExecuteSQLEntry run =
        kind == TStatementKind::AdHoc && entries.ExecuteAdHocSQL ? entries.ExecuteAdHocSQL : entries.ExecuteSQL;
    void* rows = procedure ? entries.ExecuteProcedure(handle, text.c_str(), array.Data(), array.Count(), &result)
                           : run(handle, text.c_str(), array.Data(), array.Count(), &result);
    // Declared inside the try block, so on an exception the result is freed before the catch block
    // can release the transaction handle it came from.
    TResultGuard guard(*fDriver, rows);
    const std::string error = DriverText(result.Error);
    TRef<IData> data;
    if (error.empty()) {
      const std::map<std::string, std::string>* spelling = nullptr;
      // Found by the exact SQL text, so a statement that differs by even a space from the
      // remembered one keeps the driver's column names.
      if (!procedure)
        if (auto it = fSpellings.find(sql); it != fSpellings.end()) spelling = &it->second;
      data = ReadResult(*fDriver, rows, result, spelling);
      // Output values come back into the caller's parameters.
      for (size_t i = 0; procedure && i < static_cast<size_t>(array.Count()); ++i) {
        const driver::TDriverParameter& item = array.Item(i);
        if (item.Kind == driver::dpkInput) continue;
        Variant value;
        // Matched by name, and only in the first list. An output without a value leaves the
        // caller's parameter unchanged.
        TRef<IParameter> p = params ? params->Get(DriverText(item.Name)) : nullptr;
        if (p && FromValue(item.Value, fDriver->UTC(), value)) p->IParameter_SetValue(value);
      }
    }
    // The result must go before Commit, which at the outermost level frees the handle. The error
    // text and the rows have already been copied out.
    guard.Free();
    if (!error.empty()) Fail(method, errorHead + sql + "\r\n" + error);
    // When the statement opened the outermost level itself, this commits and releases the handle,
    // so the object is finished after one such call. A read run alone skips it and can be followed
    // by another.
    if (!alone) Commit();
    return data;
  } catch (...) {
    if (!alone) EndFailedLevel();
    throw;
  }
}

void TTransaction::ExecuteDDL(const std::string& sql, const TRef<IParameters>& params) {
  // The DDL entry is optional in a driver, so it is tested before anything is converted or
  // reported.
  if (!fDriver->Entries().ExecuteDDL) Fail("DataStorage.ExecuteDDL", "Storage " + StorageName() + " does not support DDL");
  TDriverParameterArray array(params, nullptr, fDriver->UTC(), false);
  fDriver->DoPerformSQL("DDL", sql, params, nullptr);
  const std::u16string text = Utf8ToUtf16(sql);
  fDriver->Entries().ExecuteDDL(LiveHandle("DataStorage.ExecuteDDL"), text.c_str(), array.Data(), array.Count());
  // The call's own result is not used; success is judged by whether the handle carries an error
  // text afterwards. No level is taken or ended here, so after a failure inside a run the caller
  // decides how that run ends.
  const std::string error = HandleError();
  if (!error.empty()) Fail("DataStorage.ExecuteDDL", "Error executing DDL: " + sql + "\r\n" + error);
}

}  // namespace kestrova
