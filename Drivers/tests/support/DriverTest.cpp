// DriverTest.cpp - parameters, received values and the transaction session of the driver tests.
#include "DriverTest.h"

#include <cstring>

#include "Common.Rtl.Unicode.h"
#include "Common.Rtl.StringList.h"

namespace kestrova::test {

using namespace driver;

// KS_DRIVERS_DIR must come from the build as a string literal. No check is made that the library
// exists, so a wrong name shows up only once a driver is opened with the path.
std::string DriverPath(const std::string& name) { return std::string(KS_DRIVERS_DIR) + "/" + name; }

// ---- parameters ---------------------------------------------------------------------------------

namespace {

// Sets only the name and the type tag; the rest of the value stays zeroed by TParam's initializer.
// Each factory then fills the member that belongs to its tag. The two must agree, since Array and
// ToCell choose the member to use by Type alone.
TParam Make(std::string name, uint16_t type) {
  TParam p;
  p.Name = std::move(name);
  p.Value.Type = type;
  return p;
}

}  // namespace

TParam TParam::Null(std::string name) { return Make(std::move(name), dvtNull); }
TParam TParam::Unassigned(std::string name) { return Make(std::move(name), dvtUnassigned); }
TParam TParam::Int8(std::string name, int8_t v) {
  TParam p = Make(std::move(name), dvtInt8);
  p.Value.AsInt8 = v;
  return p;
}
TParam TParam::Int16(std::string name, int16_t v) {
  TParam p = Make(std::move(name), dvtInt16);
  p.Value.AsInt16 = v;
  return p;
}
TParam TParam::Int32(std::string name, int32_t v) {
  TParam p = Make(std::move(name), dvtInt32);
  p.Value.AsInt32 = v;
  return p;
}
TParam TParam::Int64(std::string name, int64_t v) {
  TParam p = Make(std::move(name), dvtInt64);
  p.Value.AsInt64 = v;
  return p;
}
TParam TParam::UInt8(std::string name, uint8_t v) {
  TParam p = Make(std::move(name), dvtUInt8);
  p.Value.AsUInt8 = v;
  return p;
}
TParam TParam::UInt16(std::string name, uint16_t v) {
  TParam p = Make(std::move(name), dvtUInt16);
  p.Value.AsUInt16 = v;
  return p;
}
TParam TParam::UInt32(std::string name, uint32_t v) {
  TParam p = Make(std::move(name), dvtUInt32);
  p.Value.AsUInt32 = v;
  return p;
}
TParam TParam::UInt64(std::string name, uint64_t v) {
  TParam p = Make(std::move(name), dvtUInt64);
  p.Value.AsUInt64 = v;
  return p;
}
// The amount is taken as already scaled and stored unchanged. ToCell returns the same integer in
// Int, so tests compare scaled amounts on both sides.
TParam TParam::Currency(std::string name, int64_t scaled) {
  TParam p = Make(std::move(name), dvtCurrency);
  p.Value.AsCurrency = scaled;
  return p;
}
TParam TParam::Bool(std::string name, bool v) {
  TParam p = Make(std::move(name), dvtBool);
  // True is sent with all 16 bits set. ToCell folds any nonzero value to 1, so a true sent as
  // 65535 compares as 1 when it comes back.
  p.Value.AsBool = v ? 0xFFFF : 0;
  return p;
}
TParam TParam::Float(std::string name, float v) {
  TParam p = Make(std::move(name), dvtFloat);
  p.Value.AsFloat = v;
  return p;
}
TParam TParam::Double(std::string name, double v) {
  TParam p = Make(std::move(name), dvtDouble);
  p.Value.AsDouble = v;
  return p;
}
TParam TParam::Date(std::string name, uint16_t y, uint16_t m, uint16_t d) {
  TParam p = Make(std::move(name), dvtDate);
  p.Value.AsDate = {y, m, d};
  return p;
}
TParam TParam::Time(std::string name, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms) {
  TParam p = Make(std::move(name), dvtTime);
  p.Value.AsTime = {h, mi, s, ms};
  return p;
}
TParam TParam::DateTime(std::string name, uint16_t y, uint16_t m, uint16_t d, uint16_t h, uint16_t mi, uint16_t s,
                        uint16_t ms) {
  TParam p = Make(std::move(name), dvtDateTime);
  p.Value.AsDateTime = {y, m, d, h, mi, s, ms};
  return p;
}
TParam TParam::Text(std::string name, std::string utf8) {
  TParam p = Make(std::move(name), dvtAnsiString);
  // Only the storage is filled here. The pointer and size in Value are set later by Array, because
  // a pointer taken now could dangle once the parameter is moved or copied.
  p.Bytes = std::move(utf8);
  return p;
}
TParam TParam::Wide16(std::string name, const std::string& utf8) {
  TParam p = Make(std::move(name), dvtWideString);
  p.Wide = Utf8ToUtf16(utf8);
  return p;
}
TParam TParam::Blob(std::string name, std::string bytes) {
  TParam p = Make(std::move(name), dvtBytes);
  p.Bytes = std::move(bytes);
  return p;
}
// The reference to an array of exactly 16 bytes makes the compiler refuse any other length, which
// matters because the GUID is later passed without a size.
TParam TParam::Guid(std::string name, const uint8_t (&bytes)[16]) {
  TParam p = Make(std::move(name), dvtGuid);
  p.Bytes.assign(reinterpret_cast<const char*>(bytes), 16);
  return p;
}
// Callable only on a temporary or a moved parameter, so it chains onto a factory, as in
// TParam::Int32("N", 0).As(kind). It returns by value, so nothing refers to the temporary
// afterwards.
TParam TParam::As(uint8_t kind) && {
  Kind = kind;
  return std::move(*this);
}

namespace {

// The parameter array, pointing into the parameters (which must not move meanwhile).
std::vector<TDriverParameter> Array(TParams& params) {
  std::vector<TDriverParameter> out;
  for (TParam& p : params) {
    // The converted name is kept in the parameter itself, because d.Name stores only a pointer and
    // a local string would be gone before the driver reads it.
    p.NameW = Utf8ToUtf16(p.Name);
    TDriverParameter d{};
    d.Name = p.NameW.c_str();
    d.Kind = p.Kind;
    // Copies the plain values complete. For texts, bytes and GUIDs the switch below then puts in
    // the pointers to the parameter's own storage.
    d.Value = p.Value;
    switch (p.Value.Type) {
      case dvtAnsiString: d.Value.AsAnsiString = {static_cast<uint32_t>(p.Bytes.size()), p.Bytes.data()}; break;
      // The size counts UTF-16 units, not bytes: "é" takes two bytes as dvtAnsiString but has size
      // 1 here.
      case dvtWideString: d.Value.AsWideString = {static_cast<uint32_t>(p.Wide.size()), p.Wide.data()}; break;
      case dvtBytes:
        d.Value.AsBytes = {static_cast<uint32_t>(p.Bytes.size()), reinterpret_cast<const uint8_t*>(p.Bytes.data())};
        break;
      // A GUID travels as a bare pointer without a length, so Bytes must hold 16 bytes, as
      // TParam::Guid ensures.
      case dvtGuid: d.Value.AsGuid = reinterpret_cast<const uint8_t*>(p.Bytes.data()); break;
      default: break;
    }
    // Growth of the vector does no harm, since the pointers lead into params and not into out.
    out.push_back(d);
  }
  return out;
}

// A null pointer gives an empty string, so for the tests "no error text" and "empty error text"
// are the same thing. Any other pointer must be zero-terminated.
std::string Text16(PWideChar p) { return p ? Utf16ToUtf8(std::u16string_view(p)) : std::string(); }

std::string Fixed(const TWideChar* p, size_t n) { return DriverFixedText(p, n); }

}  // namespace

// ---- received values ----------------------------------------------------------------------------

bool TCell::IsInteger() const {
  // Currency and Bool are not counted as integers, although ToCell stores both in Int.
  switch (Type) {
    case dvtInt8: case dvtInt16: case dvtInt32: case dvtInt64:
    case dvtUInt8: case dvtUInt16: case dvtUInt32: case dvtUInt64: return true;
    default: return false;
  }
}

// Copies everything the value points to, so the cell outlives the driver's buffers. The type tag
// is kept even when no case matches; the other fields then stay at their defaults.
TCell ToCell(const TValue& v) {
  TCell c;
  c.Type = v.Type;
  switch (v.Type) {
    case dvtInt8: c.Int = v.AsInt8; break;
    case dvtInt16: c.Int = v.AsInt16; break;
    case dvtInt32: c.Int = v.AsInt32; break;
    case dvtInt64: c.Int = v.AsInt64; break;
    case dvtCurrency: c.Int = v.AsCurrency; break;
    case dvtBool: c.Int = v.AsBool ? 1 : 0; break;
    case dvtUInt8: c.Int = v.AsUInt8; break;
    case dvtUInt16: c.Int = v.AsUInt16; break;
    case dvtUInt32: c.Int = v.AsUInt32; break;
    // Kept apart from Int because values above 9223372036854775807 do not fit there. AsInt casts
    // it, so 18446744073709551615 reads as -1.
    case dvtUInt64: c.UInt = v.AsUInt64; break;
    case dvtFloat: c.Double = v.AsFloat; break;
    case dvtDouble: c.Double = v.AsDouble; break;
    case dvtDate: c.Stamp = {v.AsDate.Year, v.AsDate.Month, v.AsDate.Day, 0, 0, 0, 0}; break;
    case dvtTime: c.Stamp = {0, 0, 0, v.AsTime.Hour, v.AsTime.Minute, v.AsTime.Second, v.AsTime.Milliseconds}; break;
    case dvtDateTime: c.Stamp = v.AsDateTime; break;
    // A null pointer becomes "", which is right only together with size 0. The explicit length
    // keeps zero bytes inside the text.
    case dvtAnsiString: c.Text.assign(v.AsAnsiString.Data ? v.AsAnsiString.Data : "", v.AsAnsiString.Size); break;
    case dvtWideString: c.Text = Utf16ToUtf8(std::u16string_view(v.AsWideString.Data, v.AsWideString.Size)); break;
    case dvtBytes:
      c.Text.assign(reinterpret_cast<const char*>(v.AsBytes.Data ? v.AsBytes.Data : reinterpret_cast<const uint8_t*>("")),
                    v.AsBytes.Size);
      break;
    case dvtGuid: c.Text.assign(reinterpret_cast<const char*>(v.AsGuid), 16); break;
    default: break;
  }
  return c;
}

// Returns the first match as a pointer into Fields, so it is valid only while this TSchemaInfo
// lives and its Fields are not changed.
const TSchemaInfo::TField* TSchemaInfo::Field(const std::string& name) const {
  for (const TField& f : Fields)
    if (SameText(f.Name, name)) return &f;
  return nullptr;
}

// ---- session ------------------------------------------------------------------------------------

TSession::TSession(TRef<TDataDriver> driver) : fDriver(std::move(driver)) {
  fDriver->CheckDriver();
  fTx = fDriver->Entries().CreateTransaction(fDriver->Handle());
}

// Runs before the member fDriver is released, so the session still holds its driver reference
// while the transaction is freed.
TSession::~TSession() {
  if (fTx) fDriver->Entries().FreeTransaction(fTx);
}

std::string TSession::Error() const { return Text16(fDriver->Entries().TransactionError(fTx)); }
int32_t TSession::Start() { return fDriver->Entries().StartTransaction(fTx); }
bool TSession::Phase1() { return fDriver->Entries().CommitTransactionPhase1(fTx) != 0; }
bool TSession::Phase2() { return fDriver->Entries().CommitTransactionPhase2(fTx) != 0; }
bool TSession::Rollback() { return fDriver->Entries().RollbackTransaction(fTx) != 0; }
int32_t TSession::StartDistributed() { return fDriver->Entries().StartDistributedTransaction(fTx); }
bool TSession::Prepare(const std::string& id) {
  // The converted id is a temporary that lives until the end of the full expression, so its
  // pointer is valid for the whole call.
  return fDriver->Entries().PrepareTransaction(fTx, Utf8ToUtf16(id).c_str()) != 0;
}
bool TSession::CommitPrepared(const std::string& id) {
  return fDriver->Entries().CommitPreparedTransaction(fTx, Utf8ToUtf16(id).c_str()) != 0;
}
bool TSession::RollbackPrepared(const std::string& id) {
  return fDriver->Entries().RollbackPreparedTransaction(fTx, Utf8ToUtf16(id).c_str()) != 0;
}

namespace {

// Reads a result the way the engine does: exactly Fetched rows, then frees it.
void ReadResult(const TDataDriverEntries& e, void* handle, TDriverResult& info, TRows& rows) {
  rows.HasResult = handle != nullptr;
  rows.FieldCount = info.FieldCount;
  // Keeps the count as the statement reported it; info.Fetched itself is handed to ReadSQLResult
  // below and may change there.
  rows.Fetched = info.Fetched;
  if (handle && info.FieldCount > 0) {
    for (int32_t i = 0; i < info.FieldCount; ++i) rows.Columns.push_back(Text16(info.Fields[i].Name));
    std::vector<TValue> row(static_cast<size_t>(info.FieldCount));
    // The bound is read again on each pass, so a change that ReadSQLResult makes to info.Fetched
    // takes effect at once.
    for (int32_t r = 0; r < info.Fetched; ++r) {
      // A value the driver skipped then carries the type 0xABAB, instead of the previous row's
      // value passing for a new one.
      std::memset(static_cast<void*>(row.data()), 0xAB, row.size() * sizeof(TValue));  // no value is left unwritten
      e.ReadSQLResult(handle, row.data(), &info.Fetched);
      ++rows.ReadCalls;
      std::vector<TCell> cells;
      // The cells are copied before the next pass overwrites the row buffer and before the result
      // is freed.
      for (const TValue& v : row) cells.push_back(ToCell(v));
      rows.Rows.push_back(std::move(cells));
    }
  }
  // Called for a null handle too, so the entry has to accept one. The error text is read only
  // afterwards and therefore must not be part of the freed result.
  e.FreeSQLResult(handle);
  rows.Error = Text16(info.Error);
}

}  // namespace

TRows TSession::Exec(const std::string& sql, const TParams& params) {
  return Run(fDriver->Entries().ExecuteSQL, sql, params);
}

TRows TSession::AdHoc(const std::string& sql, const TParams& params) {
  const TDataDriverEntries& e = fDriver->Entries();
  return Run(e.ExecuteAdHocSQL ? e.ExecuteAdHocSQL : e.ExecuteSQL, sql, params);
}

TRows TSession::Run(TExecuteSQLEntry entry, const std::string& sql, const TParams& params) {
  // Array writes NameW into the parameters and points into them, so it works on a copy that stays
  // in place until the call is over and leaves the caller's list untouched.
  TParams copy = params;
  std::vector<TDriverParameter> array = Array(copy);
  std::u16string sqlW = Utf8ToUtf16(sql);
  // Zeroed so that an entry that fails without filling it reads as no columns, no rows and no
  // error text.
  TDriverResult info{};
  void* handle =
      entry(fTx, sqlW.c_str(), array.empty() ? nullptr : array.data(), static_cast<int32_t>(array.size()), &info);
  TRows rows;
  ReadResult(fDriver->Entries(), handle, info, rows);
  return rows;
}

TRows TSession::Prepared(const std::string& prefix) {
  std::u16string prefixW = Utf8ToUtf16(prefix);
  TDriverResult info{};
  const TDataDriverEntries& e = fDriver->Entries();
  void* handle = e.PreparedTransactions(fTx, prefixW.c_str(), &info);
  TRows rows;
  ReadResult(e, handle, info, rows);
  return rows;
}

std::string TSession::DDL(const std::string& sql, const TParams& params) {
  TParams copy = params;
  std::vector<TDriverParameter> array = Array(copy);
  std::u16string sqlW = Utf8ToUtf16(sql);
  // The outcome is taken from the transaction's error text alone; an empty string means success.
  fDriver->Entries().ExecuteDDL(fTx, sqlW.c_str(), array.empty() ? nullptr : array.data(),
                                static_cast<int32_t>(array.size()));
  return Error();
}

TRows TSession::Procedure(const std::string& name, TParams& params, std::vector<TCell>& out) {
  // Built on the caller's own parameters, which must not be moved or resized during the call. Only
  // their NameW changes: what the driver outputs lands in the array.
  std::vector<TDriverParameter> array = Array(params);
  std::u16string nameW = Utf8ToUtf16(name);
  TDriverResult info{};
  const TDataDriverEntries& e = fDriver->Entries();
  void* handle = e.ExecuteProcedure(fTx, nameW.c_str(), array.empty() ? nullptr : array.data(),
                                    static_cast<int32_t>(array.size()), &info);
  out.clear();
  // One cell per parameter, inputs included, in the order of params. They are copied before
  // ReadResult frees the handle, as an output text may point into memory that goes with it.
  for (const TDriverParameter& p : array) out.push_back(ToCell(p.Value));
  TRows rows;
  ReadResult(e, handle, info, rows);
  return rows;
}

TSchemaInfo TSession::Schema(const std::string& table) {
  std::u16string tableW = Utf8ToUtf16(table);
  TDriverTableField* fields = nullptr;
  TDriverTableIndex* indices = nullptr;
  TDriverTableConstraint* constraints = nullptr;
  // With -1 a count the driver leaves unset makes its loop run zero times.
  int32_t nf = -1, ni = -1, nc = -1;
  const TDataDriverEntries& e = fDriver->Entries();
  void* handle = e.GetSchema(fTx, tableW.c_str(), &fields, &nf, &indices, &ni, &constraints, &nc);
  TSchemaInfo info;
  info.Exists = handle != nullptr;
  // Without a handle there is nothing to free, and the lists stay empty.
  if (!handle) return info;
  for (int32_t i = 0; i < nf; ++i) {
    const TDriverTableField& f = fields[i];
    TCell def;
    Variant v = DriverVariantToVariant(f.DefaultValue);
    // This is the variant's own type code, the same number as DefaultType, and not one of the dvt
    // codes that TCell's type checks compare with.
    def.Type = f.DefaultValue.VType;
    if (f.DefaultValue.VType == dvarOleStr) def.Text = Text16(f.DefaultValue.VOleStr);
    else if (f.DefaultValue.VType == dvarDouble) def.Double = f.DefaultValue.VDouble;
    else if (!v.IsEmpty() && !v.IsNull()) def.Int = VarToInt64(v);
    info.Fields.push_back({Fixed(f.Name, 128), Fixed(f.Description, 256), f.Type, f.Size, f.Scale, f.Nullable != 0,
                           def, f.DefaultValue.VType});
  }
  for (int32_t i = 0; i < ni; ++i)
    info.Indices.push_back({Fixed(indices[i].Name, 30), Fixed(indices[i].Fields, 256), indices[i].IsUnique != 0});
  for (int32_t i = 0; i < nc; ++i) {
    const TDriverTableConstraint& c = constraints[i];
    info.Constraints.push_back({Fixed(c.Name, 30), Fixed(c.TableName, 30), Fixed(c.FieldName, 256),
                                Fixed(c.RefTableName, 30), Fixed(c.RefFieldName, 256), c.IsPrimaryKey != 0,
                                c.IsForeignKey != 0, c.IsUniqueKey != 0, c.UpdateRule, c.DeleteRule});
  }
  // Comes last because the three arrays are read up to here; info holds only copies by now.
  e.FreeSchema(handle);
  return info;
}

// ---- dialect ------------------------------------------------------------------------------------

std::string Fill(PWideChar tpl, const std::vector<std::pair<std::string, std::string>>& values) {
  // The pairs are applied one after another, so a later key is also replaced inside a value
  // inserted earlier.
  std::string text = Text16(tpl);
  for (const auto& [key, value] : values) {
    // The search goes on behind the inserted value, so a value containing its own key does not
    // loop: key X with value XX turns aX into aXX and resumes at position 3. A key must not be
    // empty, as it would match at every position.
    for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size()))
      text.replace(pos, key.size(), value);
  }
  return text;
}

std::string Quote(const TDataDriver& driver, const std::string& name) {
  char16_t q = driver.Syntax()->QuotedChar;
  if (q == 0) return name;
  std::string quote = Utf16ToUtf8(std::u16string(1, q));
  std::string out = quote;
  for (char c : name) {
    out += c;
    // A quote character inside the name is doubled: with the double quote as quote character, a"b
    // becomes "a""b". The comparison goes byte by byte, which fits an ASCII quote, since no byte
    // of a multi-byte UTF-8 character equals one.
    if (std::string(1, c) == quote) out += c;
  }
  return out + quote;
}

}  // namespace kestrova::test
