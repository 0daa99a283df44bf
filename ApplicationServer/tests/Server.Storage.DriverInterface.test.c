/* Server.Storage.DriverInterface.test.c - the driver interface header compiled as C: it must
 * stand on its own, and C must lay the records out as C++ does. */
#include "Server.Storage.DriverInterface.h"

#include <stddef.h>

/* The sizes C sees, in the order of ks_c_record_sizes' table in the C++ test. */
size_t ks_c_record_size(int index) {
  switch (index) {
    case 0: return sizeof(TDriverCreateParameters);
    case 1: return sizeof(TDriverInfo);
    case 2: return sizeof(TDriverSyntax);
    case 3: return sizeof(TDriverParameter);
    case 4: return sizeof(TValue);
    case 5: return sizeof(TDriverResult);
    case 6: return sizeof(TFieldInfo);
    case 7: return sizeof(TDriverTableField);
    case 8: return sizeof(TDriverTableIndex);
    case 9: return sizeof(TDriverTableConstraint);
    case 10: return sizeof(TDriverVariant);
    case 11: return offsetof(TDriverInfo, Error);
    case 12: return offsetof(TDriverCreateParameters, Config);
    case 13: return offsetof(TDriverParameter, Value);
    case 14: return offsetof(TDriverCreateParameters, DefaultDataFolder);
    default: return 0;
  }
}
