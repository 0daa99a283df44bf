// StubDriver.h - what the stub driver library records for the loading tests.
#pragma once

#include <cstdint>
#include <string>

namespace kestrova::test {

//! What CreateDriver received and what FreeDriver did; read through the library's StubState().
struct TStubState {
  std::u16string Name, Host, User, Password, Charset, Config, DefaultDataFolder, NameArgument;
  int32_t PoolSize = -1;
  bool InfoClearedOnEntry = false;
  bool AllocatorWorks = false;
  //! The engine's allocator gave a zero-filled block, as it gives file drivers.
  bool AllocatorZeroes = false;
  int FreeDriverCalls = 0;
  void* FreedHandle = nullptr;
};

//! The type of the library's StubState entry.
using TStubStateEntry = const TStubState* (*)();

}  // namespace kestrova::test
