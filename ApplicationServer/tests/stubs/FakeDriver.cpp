// FakeDriver.cpp - the scriptable driver of FakeDriver.h. Built twice: with every entry, and
// without the optional ExecuteDDL entry (FAKE_OMIT_DDL).
#define KS_DATA_DRIVER_LIBRARY
#include "FakeDriver.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace kestrova::driver;
using kestrova::test::TFakeCall;
using kestrova::test::TFakeDriverState;
using kestrova::test::TFakeParam;
using kestrova::test::TFakeTable;

namespace {

TFakeDriverState gState;
int gDriverHandle;

struct TTx {
  std::u16string Error;
};

struct TResult {
  std::vector<std::u16string> Names;
  std::vector<TFieldInfo> Fields;
  std::vector<std::vector<TValue>> Rows;
  size_t Next = 0;
};

struct TSchemaHandle {
  TFakeTable Table;
};

std::u16string Text(PWideChar p) { return p ? std::u16string(p) : std::u16string(); }

std::vector<TFakeParam> CopyParams(const TDriverParameter* params, int32_t count) {
  std::vector<TFakeParam> out;
  for (int32_t i = 0; i < count; ++i) {
    TDriverParameter p;
    std::memcpy(&p, &params[i], sizeof p);
    TFakeParam f;
    f.Name = Text(p.Name);
    f.Kind = p.Kind;
    f.Value.Type = p.Value.Type;
    f.Value.Raw = p.Value;
    if (p.Value.Type == dvtAnsiString && p.Value.AsAnsiString.Data)
      f.Value.Bytes.assign(p.Value.AsAnsiString.Data, p.Value.AsAnsiString.Size);
    if (p.Value.Type == dvtWideString && p.Value.AsWideString.Data)
      f.Value.Wide.assign(p.Value.AsWideString.Data, p.Value.AsWideString.Size);
    if (p.Value.Type == dvtBytes && p.Value.AsBytes.Data)
      f.Value.Bytes.assign(reinterpret_cast<const char*>(p.Value.AsBytes.Data), p.Value.AsBytes.Size);
    out.push_back(std::move(f));
  }
  return out;
}

void* MakeResult(TTx* tx, TDriverResult* info) {
  tx->Error.clear();
  gState.LastCallFailed = false;
  if (!gState.ResultError.empty()) {
    tx->Error = gState.ResultError;
    info->Error = tx->Error.c_str();
    gState.LastCallFailed = true;
  }
  if (gState.NoResult) return nullptr;
  auto r = std::make_unique<TResult>();
  r->Names = gState.Columns;
  for (const std::u16string& n : r->Names) r->Fields.push_back(TFieldInfo{n.c_str(), 0});
  r->Rows = gState.Rows;
  info->FieldCount = static_cast<int32_t>(r->Fields.size());
  info->Fields = r->Fields.empty() ? nullptr : r->Fields.data();
  info->Fetched = static_cast<int32_t>(r->Rows.size());
  return r.release();
}

}  // namespace

extern "C" KS_DRIVER_EXPORT TFakeDriverState* FakeDriverState() { return &gState; }

namespace kestrova::driver {

void* CreateDriver(PWideChar, TDriverCreateParameters*, TDriverInfo* info) noexcept {
  ++gState.CreateDriverCalls;
  const size_t n = std::min<size_t>(gState.Kind.size(), 20);
  std::memcpy(info->Kind, gState.Kind.data(), n * sizeof(char16_t));
  info->Flags = gState.Flags;
  info->Valid = gState.Valid ? 1 : 0;
  info->Error = gState.Valid ? nullptr : gState.InvalidError.c_str();
  info->Syntax = &gState.Syntax;
  return &gDriverHandle;
}

void FreeDriver(void*) noexcept {}

void* CreateTransaction(void*) noexcept {
  ++gState.CreateTransactionCalls;
  if (gState.CreateTransactionNull) return nullptr;
  TTx* tx = new TTx;
  tx->Error = gState.CreateTransactionError;
  return tx;
}

void FreeTransaction(void* transaction) noexcept {
  ++gState.FreeTransactionCalls;
  delete static_cast<TTx*>(transaction);
}

int32_t StartTransaction(void* transaction) noexcept {
  ++gState.StartCalls;
  static_cast<TTx*>(transaction)->Error = gState.StartResult == 0 ? gState.FailError : u"";
  return gState.StartResult;
}

TDriverBoolean CommitTransactionPhase1(void* transaction) noexcept {
  ++gState.Phase1Calls;
  static_cast<TTx*>(transaction)->Error = gState.Phase1Result ? u"" : gState.FailError;
  return gState.Phase1Result;
}

TDriverBoolean CommitTransactionPhase2(void* transaction) noexcept {
  ++gState.Phase2Calls;
  static_cast<TTx*>(transaction)->Error = gState.Phase2Result ? u"" : gState.FailError;
  return gState.Phase2Result;
}

TDriverBoolean RollbackTransaction(void* transaction) noexcept {
  ++gState.RollbackCalls;
  static_cast<TTx*>(transaction)->Error = gState.RollbackResult ? u"" : gState.FailError;
  return gState.RollbackResult;
}

PWideChar TransactionError(void* transaction) noexcept { return static_cast<TTx*>(transaction)->Error.c_str(); }

void* ExecuteSQL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count,
                 TDriverResult* info) noexcept {
  gState.Calls.push_back(TFakeCall{"SQL", Text(sql), CopyParams(parameters, count)});
  return MakeResult(static_cast<TTx*>(transaction), info);
}

void* ExecuteProcedure(void* transaction, PWideChar proc, TDriverParameter* parameters, int32_t count,
                       TDriverResult* info) noexcept {
  gState.Calls.push_back(TFakeCall{"PROCEDURE", Text(proc), CopyParams(parameters, count)});
  for (int32_t i = 0; i < count; ++i) {
    TDriverParameter p;
    std::memcpy(&p, &parameters[i], sizeof p);
    auto it = gState.OutValues.find(Text(p.Name));
    if (p.Kind == dpkInput || it == gState.OutValues.end()) continue;
    std::memcpy(&parameters[i].Value, &it->second, sizeof(TValue));
  }
  return MakeResult(static_cast<TTx*>(transaction), info);
}

#if !defined(FAKE_OMIT_DDL)
void ExecuteDDL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count) noexcept {
  const std::u16string text = Text(sql);
  gState.Calls.push_back(TFakeCall{"DDL", text, CopyParams(parameters, count)});
  TTx* tx = static_cast<TTx*>(transaction);
  tx->Error.clear();
  for (const std::u16string& marker : gState.FailDDLContaining)
    if (text.find(marker) != std::u16string::npos) tx->Error = u"cannot run " + text;
}
#endif

void ReadSQLResult(void* result, TValue* data, int32_t*) noexcept {
  ++gState.ReadCalls;
  TResult* r = static_cast<TResult*>(result);
  if (r->Next >= r->Rows.size()) return;
  const std::vector<TValue>& row = r->Rows[r->Next++];
  std::memcpy(data, row.data(), std::min(row.size(), r->Fields.size()) * sizeof(TValue));
}

void FreeSQLResult(void* result) noexcept {
  ++gState.FreeResultCalls;
  delete static_cast<TResult*>(result);
}

TDriverVariant NextSequenceValue(void*, PWideChar) noexcept {
  static int64_t next = 0;
  TDriverVariant v{};
  v.VType = dvarInt64;
  v.VInt64 = ++next;
  return v;
}

void* GetSchema(void*, PWideChar table, TDriverTableField** fields, int32_t* fieldsCount, TDriverTableIndex** indices,
                int32_t* indicesCount, TDriverTableConstraint** constraints, int32_t* constraintsCount) noexcept {
  ++gState.GetSchemaCalls;
  gState.SchemaTables.push_back(Text(table));
  auto it = gState.Schemas.find(Text(table));
  if (it == gState.Schemas.end()) return nullptr;
  auto h = std::make_unique<TSchemaHandle>();
  h->Table = it->second;
  *fields = h->Table.Fields.empty() ? nullptr : h->Table.Fields.data();
  *fieldsCount = static_cast<int32_t>(h->Table.Fields.size());
  *indices = h->Table.Indices.empty() ? nullptr : h->Table.Indices.data();
  *indicesCount = static_cast<int32_t>(h->Table.Indices.size());
  *constraints = h->Table.Constraints.empty() ? nullptr : h->Table.Constraints.data();
  *constraintsCount = static_cast<int32_t>(h->Table.Constraints.size());
  return h.release();
}

void FreeSchema(void* schema) noexcept {
  ++gState.FreeSchemaCalls;
  delete static_cast<TSchemaHandle*>(schema);
}

}  // namespace kestrova::driver
