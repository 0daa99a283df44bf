/* Server.Storage.FileDriverInterface.h - the binary interface between the server engine and a
 * file-storage driver library: the packed records passed to CreateDriver and the five entry
 * functions a file driver exports by name. It stands on its own (C or C++, nothing of ours
 * included), so that a file driver includes only this header.
 *
 * The data-storage driver interface (Server.Storage.DriverInterface.h) has records of the same
 * names with other layouts; in C++ the two live in different namespaces, and a C file includes
 * only one of them.
 *
 * Layout rules: x86-64 Linux, little-endian, System V calling convention; every record is packed
 * (no gaps, fields unaligned); texts are NUL-terminated UTF-16; Boolean is one byte (0/1). The
 * engine reads each buffer a driver fills up to its first NUL or its full length.
 *
 * A library that defines KS_FILE_DRIVER_LIBRARY before including this header also gets the
 * prototypes of the entries, so that the compiler checks its definitions against them.
 */
#ifndef KS_SERVER_STORAGE_FILE_DRIVER_INTERFACE_H
#define KS_SERVER_STORAGE_FILE_DRIVER_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KS_FILE_DRIVER_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
namespace kestrova::filedriver {
extern "C" {
#else
#include <uchar.h>
#define KS_FILE_DRIVER_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* One UTF-16 code unit. */
typedef char16_t TWideChar;
/* A NUL-terminated UTF-16 text; null and "" both mean no text. */
typedef const TWideChar* PWideChar;
/* One byte: 0 false, 1 true. */
typedef uint8_t TDriverBoolean;

/* The sizes, in UTF-16 code units, of the buffers the engine passes to the entries. */
enum {
  kFileDriverArchiveIDUnits = 64,
  kFileDriverFilePathUnits = 256,
  kFileDriverErrorUnits = 256
};

/* Bits of TDriverInfo.Flags; other bits are not interpreted. */
enum {
  fdifPoolConnections = 1 /* the driver serves every request through one handle */
};

/* The engine's allocator, offered to the driver: a zero-filled block, a resized block (possibly
 * moved), a block given back. */
typedef void* (*TDriverAllocMem)(int64_t size);
typedef void* (*TDriverReallocMem)(void* p, int64_t size);
typedef void (*TDriverFreeMem)(void* p);

#pragma pack(push, 1)

/* Filled by the engine and passed to CreateDriver; the texts are valid only during that call, so a
 * driver copies what it keeps. */
typedef struct TDriverCreateParameters {
  TDriverAllocMem AllocMemory;
  TDriverReallocMem ReallocMemory;
  TDriverFreeMem FreeMemory;
  PWideChar Name;     /* the file storage's name */
  PWideChar Host;     /* its host */
  PWideChar User;     /* its user */
  PWideChar Password; /* its password, in clear */
  int32_t PoolSize;   /* how many instances the storage keeps */
  PWideChar Config;   /* full path of the driver's settings file, or empty */
} TDriverCreateParameters;

/* Valid, Flags and Error are zero on entry to CreateDriver; the driver fills them. */
typedef struct TDriverInfo {
  TWideChar Kind[20];   /* the driver's kind name; not read for file storages */
  TDriverBoolean Valid; /* the instance is usable */
  int32_t Flags;
  PWideChar Error; /* why not, when not valid; owned by the driver until FreeDriver */
} TDriverInfo;

#pragma pack(pop)

/* ---- entry functions, resolved by these names ------------------------------------------------ */

/* "CreateDriver": a new driver handle; validity is what it writes into info. */
typedef void* (*TFileDriverCreate)(PWideChar name, TDriverCreateParameters* parameters, TDriverInfo* info);
/* "FreeDriver": releases the handle; called once. */
typedef void (*TFileDriverFree)(void* driver);
/* "FileArchive": stores the file; on 1 the new archive identifier is in the ID buffer
 * (kFileDriverArchiveIDUnits), on 0 the reason is in the error buffer (kFileDriverErrorUnits). */
typedef TDriverBoolean (*TFileDriverArchive)(void* driver, PWideChar file_path, TWideChar* archive_id_buffer,
                                             TWideChar* error_buffer);
/* "FileRetrieve": on 1 the path buffer (kFileDriverFilePathUnits) names a readable copy of the file. */
typedef TDriverBoolean (*TFileDriverRetrieve)(void* driver, PWideChar archive_id, TWideChar* file_path_buffer,
                                              TWideChar* error_buffer);
/* "FileDelete": removes the stored file. */
typedef TDriverBoolean (*TFileDriverDelete)(void* driver, PWideChar archive_id, TWideChar* error_buffer);

#ifdef KS_FILE_DRIVER_LIBRARY
#define KS_FILE_DRIVER_EXPORT __attribute__((visibility("default")))
KS_FILE_DRIVER_EXPORT void* CreateDriver(PWideChar name, TDriverCreateParameters* parameters, TDriverInfo* info);
KS_FILE_DRIVER_EXPORT void FreeDriver(void* driver);
KS_FILE_DRIVER_EXPORT TDriverBoolean FileArchive(void* driver, PWideChar file_path, TWideChar* archive_id_buffer,
                                                 TWideChar* error_buffer);
KS_FILE_DRIVER_EXPORT TDriverBoolean FileRetrieve(void* driver, PWideChar archive_id, TWideChar* file_path_buffer,
                                                  TWideChar* error_buffer);
KS_FILE_DRIVER_EXPORT TDriverBoolean FileDelete(void* driver, PWideChar archive_id, TWideChar* error_buffer);
#endif

/* ---- the layout is part of the interface ----------------------------------------------------- */

KS_FILE_DRIVER_STATIC_ASSERT(sizeof(TDriverCreateParameters) == 68, "TDriverCreateParameters is 68 bytes");
KS_FILE_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, ReallocMemory) == 8, "ReallocMemory at 8");
KS_FILE_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, FreeMemory) == 16, "FreeMemory at 16");
KS_FILE_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, Name) == 24, "Name at 24");
KS_FILE_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, Host) == 32, "Host at 32");
KS_FILE_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, User) == 40, "User at 40");
KS_FILE_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, Password) == 48, "Password at 48");
KS_FILE_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, PoolSize) == 56, "PoolSize at 56");
KS_FILE_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, Config) == 60, "Config at 60");

KS_FILE_DRIVER_STATIC_ASSERT(sizeof(TDriverInfo) == 53, "TDriverInfo is 53 bytes");
KS_FILE_DRIVER_STATIC_ASSERT(offsetof(TDriverInfo, Valid) == 40, "Valid at 40");
KS_FILE_DRIVER_STATIC_ASSERT(offsetof(TDriverInfo, Flags) == 41, "Flags at 41");
KS_FILE_DRIVER_STATIC_ASSERT(offsetof(TDriverInfo, Error) == 45, "Error at 45");

#ifdef __cplusplus
}  // extern "C"
}  // namespace kestrova::filedriver
#endif

#undef KS_FILE_DRIVER_STATIC_ASSERT

#endif /* KS_SERVER_STORAGE_FILE_DRIVER_INTERFACE_H */
