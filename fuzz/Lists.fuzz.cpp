// Lists.fuzz.cpp - the lists and objects read from JSON text: parameters, server messages, lock
// and logged-user lists, named properties, file transfers and attributes. The first byte chooses.
// Whatever a reader refuses is EMalformedInput: any other error is a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common.Attributes.h"
#include "Common.FileTransfer.h"
#include "Common.NamedProperties.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.ServerMessage.h"
#include "Common.UserStatistics.h"
#include "Fuzz.Objects.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 8) {
      case 0: MakeRef<TParameters>()->FromString(text); break;
      case 1: MakeRef<TParameter>()->FromString(text); break;
      case 2: MakeRef<TServerMessage>()->FromString(text); break;
      case 3: MakeRef<TRecordLockInfos>()->FromString(text); break;
      case 4: MakeRef<TLoggedUsers>()->FromString(text); break;
      case 5: MakeRef<TNamedProperties>()->FromString(text); break;
      case 6: MakeRef<TFileTransfer>()->FromString(text); break;
      default: MakeRef<TAttributes>()->FromString(text); break;
    }
  } catch (const EMalformedInput&) {
  }
  return 0;
}
