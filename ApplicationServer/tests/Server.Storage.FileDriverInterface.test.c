/* Server.Storage.FileDriverInterface.test.c - the file-driver interface header compiled as C: it
 * must stand on its own, and C must lay the records out as C++ does. */
#include "Server.Storage.FileDriverInterface.h"

#include <stddef.h>

/* The sizes and offsets C sees, in the order of the table in the C++ test. */
size_t ks_c_file_record_size(int index) {
  switch (index) {
    case 0: return sizeof(TDriverCreateParameters);
    case 1: return offsetof(TDriverCreateParameters, PoolSize);
    case 2: return offsetof(TDriverCreateParameters, Config);
    case 3: return sizeof(TDriverInfo);
    case 4: return offsetof(TDriverInfo, Valid);
    case 5: return offsetof(TDriverInfo, Flags);
    case 6: return offsetof(TDriverInfo, Error);
    default: return 0;
  }
}
