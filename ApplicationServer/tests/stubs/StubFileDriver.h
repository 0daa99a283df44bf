// StubFileDriver.h - a scriptable file-storage driver for the tests of the file storages: the test
// sets what the entries answer and reads back what the engine handed them, through the library's
// StubFileState() (one state per loaded library, reset by the test).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::test {

//! One call of FileArchive, FileRetrieve or FileDelete.
struct TStubFileCall {
  std::string Entry;  // "Archive", "Retrieve", "Delete"
  int Handle = -1;    // the instance: 0 for the first CreateDriver, 1 for the second ...
  std::u16string Text;
};

//! What the stub answers and what it was asked.
struct TStubFileState {
  // ---- answers --------------------------------------------------------------------------------
  bool Valid = true;
  int32_t Flags = 0;
  std::u16string InvalidError = u"the file store is down";
  bool Fail = false;  // the three file entries answer 0
  std::u16string FailError = u"the store refused";
  //! FileArchive's identifier; empty: "00AB" and the call's number as 12 hexadecimal digits.
  std::u16string ArchiveID;
  //! FileRetrieve's path.
  std::u16string RetrievePath;

  // ---- what happened --------------------------------------------------------------------------
  int Created = 0, Freed = 0;
  std::u16string NameArgument, Name, Host, User, Password, Config;
  int32_t PoolSize = -1;
  bool InfoClearedOnEntry = false;
  bool AllocatorZeroes = false;
  std::vector<TStubFileCall> Calls;
};

//! The type of the library's StubFileState entry.
using TStubFileStateEntry = TStubFileState* (*)();

}  // namespace kestrova::test
