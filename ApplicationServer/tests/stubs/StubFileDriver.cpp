// StubFileDriver.cpp - a file-storage driver for the tests, built several times with defines that
// leave one of its entries out. StubFileState() scripts its answers and records its calls.
#define KS_FILE_DRIVER_LIBRARY
#include "Server.Storage.FileDriverInterface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "StubFileDriver.h"

using namespace kestrova::filedriver;
using kestrova::test::TStubFileCall;
using kestrova::test::TStubFileState;

namespace {

// Keeps one global state per loaded library: the test writes the answers into it through
// StubFileState(), and the entries write back what the engine handed them. CreateDriver hands out
// addresses inside gHandles, so the file entries can turn a handle back into an instance number.
// Those entries go through Answer first, which logs the call and decides on failure, and fill
// their output only after it succeeds.
TStubFileState gState;
int gHandles[64];

[[maybe_unused]] std::u16string Text(PWideChar p) { return p ? std::u16string(p) : std::u16string(); }

[[maybe_unused]] int HandleIndex(void* driver) { return static_cast<int>(static_cast<int*>(driver) - gHandles); }

// Copies a text into a buffer of units code units (without a NUL when it fills the buffer).
[[maybe_unused]] void Fill(TWideChar* buffer, size_t units, const std::u16string& text) {
  // A shorter text leaves the remaining units as they were, so its end is marked only if the
  // buffer already held a NUL there.
  std::memcpy(buffer, text.data(), std::min(units, text.size()) * sizeof(TWideChar));
}

// Logs the call before looking at Fail, so refused calls appear in Calls too.
[[maybe_unused]] TDriverBoolean Answer(const char* entry, void* driver, PWideChar text, TWideChar* error) {
  gState.Calls.push_back(TStubFileCall{entry, HandleIndex(driver), Text(text)});
  if (!gState.Fail) return 1;
  Fill(error, kFileDriverErrorUnits, gState.FailError);
  return 0;
}

}  // namespace

extern "C" KS_FILE_DRIVER_EXPORT TStubFileState* StubFileState() { return &gState; }

// The entries keep the C linkage of their declarations in the interface header.
namespace kestrova::filedriver {

#if !defined(STUB_OMIT_CreateDriver)
void* CreateDriver(PWideChar name, TDriverCreateParameters* p, TDriverInfo* info) {
  gState.NameArgument = Text(name);
  gState.Name = Text(p->Name);
  gState.Host = Text(p->Host);
  gState.User = Text(p->User);
  gState.Password = Text(p->Password);
  gState.Config = Text(p->Config);
  gState.PoolSize = p->PoolSize;
  // Has to be read before info is filled in below, or it would describe the stub's own values.
  gState.InfoClearedOnEntry = info->Flags == 0 && info->Valid == 0 && !info->Error;
  auto* block = static_cast<unsigned char*>(p->AllocMemory(64));
  bool zeroes = block != nullptr;
  // A null block stays false and is not read.
  for (int i = 0; zeroes && i < 64; ++i) zeroes = block[i] == 0;
  block = static_cast<unsigned char*>(p->ReallocMemory(block, 128));
  gState.AllocatorZeroes = zeroes && block != nullptr;
  p->FreeMemory(block);

  info->Flags = gState.Flags;
  info->Valid = gState.Valid ? 1 : 0;
  // Points into gState, so the text is good only while InvalidError is left unchanged.
  if (!gState.Valid) info->Error = gState.InvalidError.c_str();
  // An invalid driver gets a handle too. Indexes wrap at 64: the 65th instance shares index 0 with
  // the first.
  return &gHandles[gState.Created++ % 64];
}
#endif

#if !defined(STUB_OMIT_FreeDriver)
void FreeDriver(void*) { ++gState.Freed; }
#endif

#if !defined(STUB_OMIT_FileArchive)
TDriverBoolean FileArchive(void* driver, PWideChar file_path, TWideChar* id, TWideChar* error) {
  if (!Answer("Archive", driver, file_path, error)) return 0;
  std::u16string answer = gState.ArchiveID;
  if (answer.empty()) {
    char text[17];
    // Answer has already logged this call, and retrievals and deletions count as well: an archive
    // after one retrieve is call 2 and yields 00AB000000000002.
    std::snprintf(text, sizeof text, "00AB%012zX", gState.Calls.size());
    answer.assign(text, text + 16);
  }
  Fill(id, kFileDriverArchiveIDUnits, answer);
  return 1;
}
#endif

#if !defined(STUB_OMIT_FileRetrieve)
TDriverBoolean FileRetrieve(void* driver, PWideChar archive_id, TWideChar* path, TWideChar* error) {
  if (!Answer("Retrieve", driver, archive_id, error)) return 0;
  Fill(path, kFileDriverFilePathUnits, gState.RetrievePath);
  return 1;
}
#endif

#if !defined(STUB_OMIT_FileDelete)
TDriverBoolean FileDelete(void* driver, PWideChar archive_id, TWideChar* error) {
  return Answer("Delete", driver, archive_id, error);
}
#endif

}  // namespace kestrova::filedriver
