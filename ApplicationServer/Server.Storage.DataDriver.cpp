// Server.Storage.DataDriver.cpp - loading a driver library and the TDataDriver operations.
#include "Server.Storage.DataDriver.h"

#include <cstring>
#include <utility>

#include "Common.Exception.h"
#include "Common.Interfaces.Data.h"
#include "Common.Parameters.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// The first n UTF-16 code units of a UTF-8 text, never splitting a character.
std::string CutToUtf16Units(const std::string& text, size_t n) {
  // Two cursors walk the text: pos marks the end of what is known to fit, and next is moved past
  // the character being measured. Lengths are counted in UTF-16 units while the cut itself is a
  // byte offset into the UTF-8 text.
  size_t units = 0, pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    char32_t cp = NextCodePoint(text, next);
    units += Utf16Units(cp);
    // The character that crosses the limit is left out whole. With n = 512 and 511 units counted,
    // a character outside the basic plane adds 2, giving 513, so the text ends before it at 511
    // units. Exactly 512 units still pass.
    if (units > n) return text.substr(0, pos);
    pos = next;
  }
  return text;
}

// A parameter whose value the log hides: one named like a password column (a statement of its
// own names them so), or one the SQL writer bound to a password column under a generated name.
bool IsSecretParameter(IParameter& param) {
  // The kind is tested as well as the name because a generated parameter name says nothing of the
  // column it is bound to.
  if (SameText(param.IParameter_GetKind(), kSecretParameterKind)) return true;
  return IsPasswordColumn(param.IParameter_GetName());
}

// One parameter line of the operation log.
std::string LogParameter(IParameter& param) {
  std::string name = param.IParameter_GetName();
  const Variant& value = *param.IParameter_GetPValue();
  std::string line = "\n  " + name;
  // The order of these tests decides what a line shows. Arrays and nulls leave before the secret
  // test, so a password parameter holding null reads "<null>", and asterisks mean that a value was
  // bound.
  if (value.IsArray()) return line + "=<value display is not possible>";
  if (value.IsNull() || VarIsNullOrZeroDate(value)) return line + "=<null>";
  if (IsSecretParameter(param)) return line + "=**********";
  if (VarIsDate(value)) return line + "=" + DateTimeToStr(value.RawDouble());
  std::string text;
  // A value that cannot be turned into text must not make the logged statement fail, so the
  // conversion error becomes a placeholder in the line.
  try {
    text = VarToStr(value);
  } catch (const Exception&) {
    text = "<value display is not possible>";
  }
  return line + "=" + CutToUtf16Units(text, 512);
}

}  // namespace

void MaskPasswordColumns(IData* data, const std::function<bool(const std::string&)>& isPassword) {
  // The result is changed in place. A null result is accepted and left alone, and the loop
  // condition below does the same for a result without a field list.
  if (!data) return;
  TStringList* fields = data->GetFields();
  for (int32_t f = 0; fields && f < fields->Count(); ++f) {
    const std::string name = (*fields)[f];
    // A given test replaces the default one and is not added to it: a column named PWD stays
    // readable if isPassword rejects it.
    if (isPassword ? !isPassword(name) : !IsPasswordColumn(name)) continue;
    // Empty values are skipped, so a reader of the answer can still tell a password that is not
    // set from one that is hidden.
    for (int32_t row = 0; row < data->GetRecordsCount(); ++row)
      if (!V2Str(data->GetValueByName(row, name)).empty())
        data->SetValueByName(row, name, Variant(std::string(kMaskedPasswordValue)));
  }
}

std::string DriverFixedText(const driver::TWideChar* text, size_t n) {
  // Fixed texts lie in packed records, often at odd addresses: copied out, not read in place.
  std::u16string units(n, u'\0');
  std::memcpy(units.data(), text, n * sizeof(driver::TWideChar));
  // The buffer has exactly n units, so a text that fills the field without a NUL is kept whole;
  // otherwise the NUL and whatever follows it are dropped.
  size_t len = units.find(u'\0');
  if (len != std::u16string::npos) units.resize(len);
  return Utf16ToUtf8(units);
}

std::string DriverText(driver::PWideChar text) {
  // The null test has to come first: building the view reads units up to the terminating NUL.
  if (!text) return {};
  return Utf16ToUtf8(std::u16string_view(text));
}

Variant DriverVariantToVariant(const driver::TDriverVariant& value) {
  // VType selects the one member that is read. Two cases lose or separate something: dvarError
  // carries over the code but not VErrorText, so a caller that wants the message must read it
  // before converting, and an unknown type gives an unassigned value, distinct from the Null of
  // dvarNull.
  switch (value.VType) {
    case driver::dvarNull: return Variant::Null();
    case driver::dvarSmallint: return Variant::FromSmallint(value.VSmallint);
    case driver::dvarInteger: return Variant(value.VInteger);
    case driver::dvarSingle: return Variant::FromSingle(value.VSingle);
    case driver::dvarDouble: return Variant(value.VDouble);
    case driver::dvarCurrency: return Variant::FromCurrency(TCurrency{value.VCurrency});
    case driver::dvarDate: return Variant::FromDate(value.VDate);
    case driver::dvarOleStr: return Variant(DriverText(value.VOleStr));
    case driver::dvarError: return Variant::FromError(value.VError);
    case driver::dvarBoolean: return Variant(value.VBoolean != 0);
    case driver::dvarShortInt: return Variant::FromShortInt(value.VShortInt);
    case driver::dvarByte: return Variant::FromByte(value.VByte);
    case driver::dvarWord: return Variant::FromWord(value.VWord);
    case driver::dvarUInt32: return Variant(value.VUInt32);
    case driver::dvarInt64: return Variant(value.VInt64);
    case driver::dvarUInt64: return Variant(value.VUInt64);
    default: return Variant();
  }
}

// ---- loading ----------------------------------------------------------------------------------

TDataDriver::TDataDriver(const std::string& driverPath, const std::string& databaseName, const std::string& host,
                         const std::string& user, const std::string& password, const std::string& charset, bool utc,
                         int32_t poolSize, const std::string& config, std::function<void()> releaseTransaction)
    : fName(databaseName),
      fLoadedAt(static_cast<uint64_t>(MonotonicMs())),
      fUTC(utc),
      fReleaseTransaction(std::move(releaseTransaction)),
      fLibrary(driverPath),
      fParameters(databaseName, host, user, password, charset, poolSize, config),
      fHost(host),
      fUser(user) {
  // Throwing here or in ResolveEntries ends construction, so the destructor body does not run, but
  // the members already built are destroyed, the library among them.
  if (!fLibrary.Loaded())
    throw EServerError(ClassName(), "DataStorage.LoadDriver", 0, esCritical,
                       "Failed to load data storage driver: " + driverPath);
  // This must precede the CreateDriver call below, which goes through the pointer resolved here.
  ResolveEntries();
  fParameters.SetDefaultDataFolder(DefaultNodeDataDir());
  // The record starts out as not valid and without texts, so a driver that returns without filling
  // it is refused by CheckDriver instead of being used.
  fInfo.Flags = 0;
  fInfo.Valid = 0;
  fInfo.Error = nullptr;
  fInfo.Syntax = nullptr;
  // The driver gets the addresses of members, which live as long as this object. A null handle
  // raises nothing here; it is caught at the first operation that calls CheckDriver.
  fHandle = fCreateDriver(fParameters.Name(), fParameters.Record(), &fInfo);
}

void TDataDriver::ResolveEntries() {
  // A missing required entry raises and names the entry; a missing optional one is stored as null,
  // so whoever calls an optional entry must test it first.
  auto entry = [this](const char* name, bool required) -> void* {
    void* address = fLibrary.Entry(name);
    if (!address && required)
      throw EServerError(ClassName(), "DataStorage.LoadDriver", 0, esCritical,
                         std::string("Data storage driver is missing ") + name + " method!");
    return address;
  };
  // The order of the entry table of the interface.
  fCreateDriver = reinterpret_cast<driver::TCreateDriverEntry>(entry("CreateDriver", true));
  fEntries.FreeDriver = reinterpret_cast<driver::TFreeDriverEntry>(entry("FreeDriver", true));
  fEntries.CreateTransaction = reinterpret_cast<driver::TCreateTransactionEntry>(entry("CreateTransaction", true));
  fEntries.FreeTransaction = reinterpret_cast<driver::TFreeTransactionEntry>(entry("FreeTransaction", true));
  fEntries.StartTransaction = reinterpret_cast<driver::TStartTransactionEntry>(entry("StartTransaction", true));
  fEntries.CommitTransactionPhase1 =
      reinterpret_cast<driver::TCommitTransactionPhase1Entry>(entry("CommitTransactionPhase1", true));
  fEntries.CommitTransactionPhase2 =
      reinterpret_cast<driver::TCommitTransactionPhase2Entry>(entry("CommitTransactionPhase2", true));
  fEntries.RollbackTransaction =
      reinterpret_cast<driver::TRollbackTransactionEntry>(entry("RollbackTransaction", true));
  fEntries.TransactionError = reinterpret_cast<driver::TTransactionErrorEntry>(entry("TransactionError", true));
  fEntries.ExecuteSQL = reinterpret_cast<driver::TExecuteSQLEntry>(entry("ExecuteSQL", true));
  fEntries.ExecuteProcedure = reinterpret_cast<driver::TExecuteProcedureEntry>(entry("ExecuteProcedure", true));
  fEntries.ExecuteAdHocSQL = reinterpret_cast<driver::TExecuteAdHocSQLEntry>(entry("ExecuteAdHocSQL", false));
  fEntries.ExecuteDDL = reinterpret_cast<driver::TExecuteDDLEntry>(entry("ExecuteDDL", false));
  fEntries.ReadSQLResult = reinterpret_cast<driver::TReadSQLResultEntry>(entry("ReadSQLResult", true));
  fEntries.FreeSQLResult = reinterpret_cast<driver::TFreeSQLResultEntry>(entry("FreeSQLResult", true));
  fEntries.NextSequenceValue = reinterpret_cast<driver::TNextSequenceValueEntry>(entry("NextSequenceValue", false));
  fEntries.GetSchema = reinterpret_cast<driver::TGetSchemaEntry>(entry("GetSchema", true));
  fEntries.FreeSchema = reinterpret_cast<driver::TFreeSchemaEntry>(entry("FreeSchema", true));
  // These five are optional one by one, and CanPrepare later demands them together.
  fEntries.StartDistributedTransaction =
      reinterpret_cast<driver::TStartDistributedTransactionEntry>(entry("StartDistributedTransaction", false));
  fEntries.PrepareTransaction = reinterpret_cast<driver::TPrepareTransactionEntry>(entry("PrepareTransaction", false));
  fEntries.PreparedTransactions =
      reinterpret_cast<driver::TPreparedTransactionsEntry>(entry("PreparedTransactions", false));
  fEntries.CommitPreparedTransaction =
      reinterpret_cast<driver::TCommitPreparedTransactionEntry>(entry("CommitPreparedTransaction", false));
  fEntries.RollbackPreparedTransaction =
      reinterpret_cast<driver::TRollbackPreparedTransactionEntry>(entry("RollbackPreparedTransaction", false));
}

TDataDriver::~TDataDriver() {
  // The body of a destructor runs before the members are destroyed, so the library is still loaded
  // while FreeDriver executes. A driver that gave no handle has nothing to free.
  if (fHandle) {
    fEntries.FreeDriver(fHandle);
    fHandle = nullptr;
  }
}

// ---- IDataDriver ------------------------------------------------------------------------------

std::string TDataDriver::Kind() { return DriverFixedText(fInfo.Kind, sizeof(fInfo.Kind) / sizeof(fInfo.Kind[0])); }

bool TDataDriver::InTransaction() { return fInTransaction; }

TRef<ILog> TDataDriver::OperationLog() const {
  // The reference is copied under the lock, so the caller's log stays alive even if another
  // transaction sets a different one meanwhile.
  std::lock_guard<std::mutex> lock(fLogLock);
  return fLog;
}

Variant TDataDriver::NextSequenceValue(const std::string& name) {
  // Checked before the entry is looked at, so a broken driver reports its own error and not a lack
  // of sequences.
  CheckDriver();
  if (!fEntries.NextSequenceValue)
    throw EServerError(ClassName(), "DataDriver.NextSequenceValue", 0, esError,
                       "Storage " + fName + " does not support sequences");
  // Kept in a local because the driver receives a bare pointer into it, which must stay good
  // through the call.
  std::u16string nameW = Utf8ToUtf16(name);
  driver::TDriverVariant value = fEntries.NextSequenceValue(fHandle, nameW.c_str());
  // The failure is raised here, while the driver's message is at hand; DriverVariantToVariant
  // would return it as an ordinary error value without the text.
  if (value.VType == driver::dvarError)
    throw EServerError(ClassName(), "DataDriver.NextSequenceValue", 0, esError,
                       "Error reading next value of sequence " + name + "\r\n" + DriverText(value.VErrorText));
  return DriverVariantToVariant(value);
}

bool TDataDriver::PoolConnections() { return (fInfo.Flags & driver::difPoolConnections) != 0; }

bool TDataDriver::Valid() { return fInfo.Valid != 0; }

std::string TDataDriver::Error() { return DriverText(fInfo.Error); }

uint64_t TDataDriver::LoadedAt() { return fLoadedAt; }

// ---- further operations -----------------------------------------------------------------------

void TDataDriver::CheckDriver() {
  // Both signs of failure count: a driver may return a handle and still report itself as not valid
  // in the info record.
  if (!fHandle || !fInfo.Valid)
    throw EServerError(ClassName(), "DataDriver.CheckDriver", 0, esError,
                       "Driver for storage " + fName + " is invalid. Error: " + Error() + ")");
}

bool TDataDriver::ReadSchema() { return (fInfo.Flags & driver::difReadSchema) != 0; }

bool TDataDriver::CanPrepare() {
  const TDataDriverEntries& e = fEntries;
  // The flag speaks for this instance, the entries for the library. With the flag set but four of
  // the five entries exported, the answer is false.
  return (fInfo.Flags & driver::difPreparedTransactions) != 0 && e.StartDistributedTransaction &&
         e.PrepareTransaction && e.PreparedTransactions && e.CommitPreparedTransaction &&
         e.RollbackPreparedTransaction;
}

void TDataDriver::DoPerformSQL(const std::string& kind, const std::string& sql, const TRef<IParameters>& params,
                               const TRef<IParameters>& moreParams) {
  TRef<ILog> log = OperationLog();
  const TLogLevels levels = TLog::LogLevel();
  // Leaves before any text is built, so a statement costs little when operations are not logged.
  if (!log || !levels.Contains(llOperation)) return;
  std::string entry = kind + ": [" + fName + "] \n " + sql;
  // The values a statement is bound to are the data it writes and looks for: shown only at the
  // level of detail, which neither the default nor the start reaches.
  if (!levels.Contains(llInfo)) {
    log->LogOperation(entry);
    return;
  }
  // Either list may be null. Their lines follow the statement in this order, first params and then
  // moreParams.
  for (const TRef<IParameters>& list : {params, moreParams}) {
    if (!list) continue;
    for (int32_t i = 0, n = list->Count(); i < n; ++i) entry += LogParameter(*list->Get(i));
  }
  log->LogOperation(entry);
}

void TDataDriver::TransactionReleased() {
  // The flag is cleared before the callback, because the callback may free the pool slot and
  // another thread may borrow this instance at once. In the reverse order, this line could wipe
  // out the flag of that new transaction.
  fInTransaction = false;
  if (fReleaseTransaction) fReleaseTransaction();
}

}  // namespace kestrova
