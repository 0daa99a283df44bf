// StubDriver.cpp - a minimal data-storage driver for the loading tests, built several times with
// defines that change its kind, its flags, its CreateDriver result and which entries it exports.
// StubState() tells a test what the engine handed to CreateDriver and how often FreeDriver ran.
#define KS_DATA_DRIVER_LIBRARY
#include "Server.Storage.DriverInterface.h"

#include <cstring>
#include <string>

#include "StubDriver.h"

using namespace kestrova::driver;
using kestrova::test::TStubState;

#ifndef STUB_KIND
// A build may set its own kind. It has to be a UTF-16 string literal, as it initialises a char16_t
// array in CreateDriver.
#define STUB_KIND u"Stub"
#endif
#ifndef STUB_FLAGS
// Passed on unchanged as info->Flags.
#define STUB_FLAGS 5
#endif

namespace {

// Filled by CreateDriver and FreeDriver alone; the other entries leave it as it is. A second
// CreateDriver overwrites the arguments of the first, while FreeDriverCalls keeps adding up.
TStubState gState;
// Only its address matters: CreateDriver returns it as a handle that is not null, and a test can
// compare it with FreedHandle. Builds that return null or omit CreateDriver do not use it.
[[maybe_unused]] int gHandle;
// Has static storage because info->Error still points to it after CreateDriver has returned.
[[maybe_unused]] const char16_t kNoDatabase[] = u"no such database";
[[maybe_unused]] const char16_t kSequenceMissing[] = u"sequence bad does not exist";

[[maybe_unused]] std::u16string Text(PWideChar p) { return p ? std::u16string(p) : std::u16string(); }

}  // namespace

extern "C" KS_DRIVER_EXPORT const TStubState* StubState() { return &gState; }

// The entries keep the C linkage of their declarations in the interface header.
namespace kestrova::driver {


#if !defined(STUB_OMIT_CreateDriver)
// Copies the arguments into the state, tries the engine's three memory functions, and only then
// fills in info. The texts are copied, so the test can read them after the engine has released its
// own.
void* CreateDriver(PWideChar name, TDriverCreateParameters* p, TDriverInfo* info) noexcept {
  gState.NameArgument = Text(name);
  gState.Name = Text(p->Name);
  gState.Host = Text(p->Host);
  gState.User = Text(p->User);
  gState.Password = Text(p->Password);
  gState.Charset = Text(p->Charset);
  gState.Config = Text(p->Config);
  gState.DefaultDataFolder = Text(p->DefaultDataFolder);
  gState.PoolSize = p->PoolSize;
  // Has to run before info is written below, otherwise it would see the stub's own values.
  gState.InfoClearedOnEntry = info->Flags == 0 && info->Valid == 0 && !info->Error && !info->Syntax;
  void* block = p->AllocMemory(64);
  bool zeroes = block != nullptr;
  // Stops at the first byte that is not zero; a null block skips the loop and counts as not
  // zeroed.
  for (int i = 0; zeroes && i < 64; ++i) zeroes = static_cast<const unsigned char*>(block)[i] == 0;
  gState.AllocatorZeroes = zeroes;
  // The block may move, so the returned pointer replaces the old one and is the one freed.
  block = p->ReallocMemory(block, 128);
  gState.AllocatorWorks = block != nullptr;
  p->FreeMemory(block);

  const char16_t kind[] = STUB_KIND;
  static_assert(sizeof(kind) / sizeof(kind[0]) - 1 <= 20, "a kind has at most 20 characters");
  // The array includes its terminator, which is left out: u"Stub" has 5 units, so 4 units or 8
  // bytes are copied.
  std::memcpy(info->Kind, kind, (sizeof(kind) / sizeof(kind[0]) - 1) * sizeof(char16_t));
  info->Flags = STUB_FLAGS;
#if defined(STUB_NULL_HANDLE)
  // This build refuses: it gives a null handle and a text, and leaves info->Valid as the engine
  // passed it.
  info->Error = kNoDatabase;
  return nullptr;
#else
  info->Valid = 1;
  return &gHandle;
#endif
}
#endif

#if !defined(STUB_OMIT_FreeDriver)
void FreeDriver(void* driver) noexcept {
  ++gState.FreeDriverCalls;
  // Keeps only the handle of the latest call. Nothing is deleted, since the handle is the address
  // of a static.
  gState.FreedHandle = driver;
}
#endif
#if !defined(STUB_OMIT_CreateTransaction)
// From here on the entries mostly do nothing and answer null or 0. They exist so that the loader
// finds them, and each can be left out of a build by its own define.
void* CreateTransaction(void*) noexcept { return nullptr; }
#endif
#if !defined(STUB_OMIT_FreeTransaction)
void FreeTransaction(void*) noexcept {}
#endif
#if !defined(STUB_OMIT_StartTransaction)
int32_t StartTransaction(void*) noexcept { return 0; }
#endif
#if !defined(STUB_OMIT_CommitTransactionPhase1)
TDriverBoolean CommitTransactionPhase1(void*) noexcept { return 0; }
#endif
#if !defined(STUB_OMIT_CommitTransactionPhase2)
TDriverBoolean CommitTransactionPhase2(void*) noexcept { return 0; }
#endif
#if !defined(STUB_OMIT_RollbackTransaction)
TDriverBoolean RollbackTransaction(void*) noexcept { return 0; }
#endif
#if !defined(STUB_OMIT_TransactionError)
// An empty text rather than null, so a caller can read it without a check.
PWideChar TransactionError(void*) noexcept { return u""; }
#endif
#if !defined(STUB_OMIT_ExecuteSQL)
void* ExecuteSQL(void*, PWideChar, TDriverParameter*, int32_t, TDriverResult*) noexcept { return nullptr; }
#endif
#if !defined(STUB_OMIT_ExecuteProcedure)
void* ExecuteProcedure(void*, PWideChar, TDriverParameter*, int32_t, TDriverResult*) noexcept { return nullptr; }
#endif
#if !defined(STUB_OMIT_ExecuteDDL) && !defined(STUB_OMIT_OPTIONAL)
// Can be left out by its own define, or together with NextSequenceValue by STUB_OMIT_OPTIONAL.
void ExecuteDDL(void*, PWideChar, TDriverParameter*, int32_t) noexcept {}
#endif
#if !defined(STUB_OMIT_ReadSQLResult)
void ReadSQLResult(void*, TValue*, int32_t*) noexcept {}
#endif
#if !defined(STUB_OMIT_FreeSQLResult)
void FreeSQLResult(void*) noexcept {}
#endif
#if !defined(STUB_OMIT_NextSequenceValue) && !defined(STUB_OMIT_OPTIONAL)
// "seq" answers 42 as a 64-bit integer; any other name fails with the driver's text.
TDriverVariant NextSequenceValue(void*, PWideChar name) noexcept {
  TDriverVariant v{};
  if (Text(name) == u"seq") {
    v.VType = dvarInt64;
    v.VInt64 = 42;
  } else {
    v.VType = dvarError;
    // The constant does not fit a signed 32-bit integer, so it is written as unsigned and cast;
    // the field then holds -2147467259.
    v.VError = static_cast<int32_t>(0x80004005u);
    v.VErrorText = kSequenceMissing;
  }
  return v;
}
#endif
#if !defined(STUB_OMIT_GetSchema)
// Leaves the output pointers and counts untouched, so a caller must check for null before using
// them.
void* GetSchema(void*, PWideChar, TDriverTableField**, int32_t*, TDriverTableIndex**, int32_t*,
                TDriverTableConstraint**, int32_t*) noexcept {
  return nullptr;
}
#endif
#if !defined(STUB_OMIT_FreeSchema)
void FreeSchema(void*) noexcept {}
#endif

}  // namespace kestrova::driver
