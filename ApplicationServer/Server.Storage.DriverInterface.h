/* Server.Storage.DriverInterface.h - the binary interface between the server engine and a
 * data-storage driver library: the packed records both sides exchange and the entry functions a
 * driver exports by name. It stands on its own (C or C++, nothing of ours included), so that a
 * driver library includes only this header and its database's client library.
 *
 * Layout rules: x86-64 Linux, little-endian, System V calling convention; every record is packed
 * (no gaps, many fields unaligned); texts are NUL-terminated UTF-16; a fixed text WideChar[n] is
 * filled from the start and NUL-terminated only when shorter than n; Boolean is one byte (0/1);
 * a WordBool two bytes (0 false, anything else true; the engine writes 0xFFFF).
 *
 * A library that defines KS_DATA_DRIVER_LIBRARY before including this header also gets the
 * prototypes of the entries, so that the compiler checks its definitions against them; in C++
 * they are noexcept.
 */
#ifndef KS_SERVER_STORAGE_DRIVER_INTERFACE_H
#define KS_SERVER_STORAGE_DRIVER_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KS_DRIVER_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
namespace kestrova::driver {
extern "C" {
#else
#include <uchar.h>
#define KS_DRIVER_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* One UTF-16 code unit. */
typedef char16_t TWideChar;
/* A NUL-terminated UTF-16 text; null and "" both mean no text. */
typedef const TWideChar* PWideChar;
/* One byte: 0 false, 1 true. */
typedef uint8_t TDriverBoolean;
/* Two bytes: 0 false, any other value true. */
typedef uint16_t TDriverWordBool;

#pragma pack(push, 1)

/* ---- memory callbacks (the engine's allocator, offered to the driver) ------------------------ */

typedef void* (*TDriverAllocMem)(int64_t size);
typedef void* (*TDriverReallocMem)(void* p, int64_t size);
typedef void (*TDriverFreeMem)(void* p);

/* ---- the 24-byte OLE-compatible variant ------------------------------------------------------ */

/* Variant type codes a driver may return (the OLE codes of the run-time library). */
enum {
  dvarEmpty = 0,
  dvarNull = 1,
  dvarSmallint = 2,
  dvarInteger = 3,
  dvarSingle = 4,
  dvarDouble = 5,
  dvarCurrency = 6, /* VCurrency: the amount times 10000 */
  dvarDate = 7,     /* VDate: days since 1899-12-30, the fraction is the time of day */
  dvarOleStr = 8,   /* VOleStr: NUL-terminated UTF-16, preceded by its byte count (UInt32) */
  dvarError = 10,   /* a failed call: VError holds a code, VErrorText the driver's message */
  dvarBoolean = 11, /* VBoolean: a WordBool */
  dvarShortInt = 16,
  dvarByte = 17,
  dvarWord = 18,
  dvarUInt32 = 19,
  dvarInt64 = 20,
  dvarUInt64 = 21
};

/* Type code at 0, six reserved bytes, value at 8. Texts and error texts a driver returns stay
 * valid until the next call on the same driver, transaction or schema handle. */
typedef struct TDriverVariant {
  uint16_t VType;
  uint8_t Reserved1[6];
  union {
    int8_t VShortInt;
    uint8_t VByte;
    int16_t VSmallint;
    uint16_t VWord;
    int32_t VInteger;
    uint32_t VUInt32;
    int64_t VInt64;
    uint64_t VUInt64;
    float VSingle;
    double VDouble;
    double VDate;
    int64_t VCurrency;
    TDriverWordBool VBoolean;
    PWideChar VOleStr;
    int32_t VError;
  };
  union {
    uint8_t Reserved2[8];
    PWideChar VErrorText; /* with dvarError only */
  };
} TDriverVariant;

/* ---- records the engine fills ---------------------------------------------------------------- */

/* Filled by the engine and passed to CreateDriver; it stays valid for the driver's life. */
typedef struct TDriverCreateParameters {
  TDriverAllocMem AllocMemory;
  TDriverReallocMem ReallocMemory;
  TDriverFreeMem FreeMemory;
  PWideChar Name;     /* database name of the storage (the "${DATABASE}" text) */
  PWideChar Host;     /* database server host (the "${HOST}" text) */
  PWideChar User;     /* database user (the "${USER}" text) */
  PWideChar Password; /* database password, in clear */
  PWideChar Charset;  /* character set name */
  int32_t PoolSize;   /* how many instances the storage may hold at once */
  PWideChar Config;   /* full path of the driver's settings file, or empty */
  /* Where relative database names lie when the driver's settings name no folder: the node's
   * default data folder below its installation root ("/" at its end, perhaps not made yet), or
   * empty for the driver's own default. */
  PWideChar DefaultDataFolder;
} TDriverCreateParameters;

/* ---- the dialect ----------------------------------------------------------------------------- */

/* Table templates; the placeholders are those the engine's DDL writer fills. */
typedef struct TDriverTable {
  PWideChar Grant;
  PWideChar Create;
  PWideChar Drop;
  PWideChar AddColumn;
  PWideChar DropColumn;
  PWideChar AddPrimaryKeyConstraint;
  PWideChar AddForeignKeyConstraint;
  PWideChar AddUniqueConstraint;
  PWideChar DropConstraint;
  PWideChar CreateUniqueIndex;
  PWideChar CreateIndex;
  PWideChar DropIndex;
  PWideChar SetDefault;
  PWideChar DropDefault;
  PWideChar SetNullable;
  PWideChar DropNullable;
} TDriverTable;

/* Column type names per field data type. */
typedef struct TDriverTypes {
  PWideChar FixString; /* may hold "${SIZE}" */
  PWideChar VarString; /* may hold "${SIZE}" */
  PWideChar Integer;
  PWideChar Largeint;
  PWideChar Numeric; /* may hold "${SIZE}" and "${SCALE}" */
  PWideChar Currency;
  PWideChar Float;
  PWideChar Double;
  PWideChar Date;
  PWideChar Time;
  PWideChar DateTime;
  PWideChar Boolean;
  PWideChar Clob;
  PWideChar Blob;
} TDriverTypes;

/* Referential actions; filled for completeness, the engine writes its own. */
typedef struct TDriverRules {
  PWideChar NoAction;
  PWideChar Restrict;
  PWideChar Cascade;
  PWideChar SetNull;
  PWideChar SetDefault;
} TDriverRules;

/* Date-time format patterns of literals. */
typedef struct TDriverFormats {
  PWideChar Date;
  PWideChar Time;
  PWideChar DateTime;
} TDriverFormats;

/* Sequence templates. */
typedef struct TDriverSequence {
  PWideChar Create;
  PWideChar AlterStart;
  PWideChar AlterIncrement;
  PWideChar Drop;
  PWideChar Grant;
} TDriverSequence;

/* Condition templates over "${FIELD}" and ":${PAR}". */
typedef struct TDriverOperators {
  PWideChar Containing;
  PWideChar ContainingCaseInsensitive;
  PWideChar StartsWith;
  PWideChar StartsWithCaseInsensitive;
  PWideChar EndsWith;
  PWideChar EndsWithCaseInsensitive;
} TDriverOperators;

/* The dialect of a driver; an absent template is null or empty text. */
typedef struct TDriverSyntax {
  PWideChar SelectOffset; /* format patterns with one integer argument */
  PWideChar WhereOffset;
  PWideChar SelectLimit;
  PWideChar WhereLimit;
  TDriverTable Table;
  TDriverTypes Types;
  TDriverRules Rules;
  TDriverFormats Formats;
  TDriverSequence Sequence;
  TDriverOperators Operators;
  TWideChar QuotedChar; /* identifier quote character; 0: names are written without quotes */
  TDriverBoolean MergeSupport;
} TDriverSyntax;

/* Bits of TDriverInfo.Flags; other bits are not interpreted. */
enum {
  difPoolConnections = 1,     /* the driver pools its connections itself */
  difReadSchema = 4,          /* GetSchema is usable */
  difPreparedTransactions = 8 /* the entries of a commit across storages (below) are usable */
};

/* Filled by the driver during CreateDriver. */
typedef struct TDriverInfo {
  TWideChar Kind[20]; /* kind name of the database */
  int32_t Flags;
  TDriverBoolean Valid; /* the instance is usable */
  PWideChar Error;      /* why not, when not valid */
  const TDriverSyntax* Syntax; /* owned by the driver until FreeDriver */
} TDriverInfo;

/* ---- values ---------------------------------------------------------------------------------- */

/* TValue.Type codes. */
enum {
  dvtUnassigned = 65535, /* nothing at offset 2 */
  dvtNull = 0,
  dvtInt8 = 1,
  dvtInt16 = 2,
  dvtInt32 = 3,
  dvtInt64 = 4,
  dvtCurrency = 8, /* the amount times 10000 */
  dvtBool = 16,    /* WordBool */
  dvtUInt8 = 17,
  dvtUInt16 = 18,
  dvtUInt32 = 19,
  dvtUInt64 = 20,
  dvtFloat = 32,
  dvtDouble = 33,
  dvtDate = 34,
  dvtTime = 35,
  dvtDateTime = 36,
  dvtAnsiString = 256, /* UTF-8 bytes */
  dvtWideString = 257, /* UTF-16 code units */
  dvtBytes = 2560,
  dvtGuid = 2561 /* pointer to 16 bytes */
};

/* Size counts bytes, UTF-16 code units and bytes respectively; no terminator is counted. */
typedef struct TAnsiString {
  uint32_t Size;
  const char* Data;
} TAnsiString;
typedef struct TWideString {
  uint32_t Size;
  const TWideChar* Data;
} TWideString;
typedef struct TBytes {
  uint32_t Size;
  const uint8_t* Data;
} TBytes;

typedef struct TDateStamp {
  uint16_t Year, Month, Day;
} TDateStamp;
typedef struct TTimeStamp {
  uint16_t Hour, Minute, Second, Milliseconds;
} TTimeStamp;
typedef struct TDateTimeStamp {
  uint16_t Year, Month, Day, Hour, Minute, Second, Milliseconds;
} TDateTimeStamp;

/* A typed value. Pointers in values the engine sends stay valid until the entry returns; those in
 * values a driver returns stay valid until the engine's next call on the same result or
 * transaction. */
typedef struct TValue {
  uint16_t Type;
  union {
    int8_t AsInt8;
    int16_t AsInt16;
    int32_t AsInt32;
    int64_t AsInt64;
    int64_t AsCurrency;
    TDriverWordBool AsBool;
    uint8_t AsUInt8;
    uint16_t AsUInt16;
    uint32_t AsUInt32;
    uint64_t AsUInt64;
    float AsFloat;
    double AsDouble;
    TDateStamp AsDate;
    TTimeStamp AsTime;
    TDateTimeStamp AsDateTime;
    TAnsiString AsAnsiString;
    TWideString AsWideString;
    TBytes AsBytes;
    const uint8_t* AsGuid;
  };
} TValue;

/* TDriverParameter.Kind codes. */
enum { dpkInput = 0, dpkOutput = 1, dpkInputOutput = 2 };

/* One element of the parameter array sent with a statement; a statement refers to it as ":" and
 * the name. For output kinds the driver writes the result value back into Value. */
typedef struct TDriverParameter {
  PWideChar Name;
  uint8_t Kind;
  TValue Value;
} TDriverParameter;

/* ---- results --------------------------------------------------------------------------------- */

/* One result column; Type is informative. */
typedef struct TFieldInfo {
  PWideChar Name;
  uint16_t Type;
} TFieldInfo;

/* Filled by the driver in ExecuteSQL and ExecuteProcedure. */
typedef struct TDriverResult {
  int32_t FieldCount;       /* 0 when the statement returns no result set */
  const TFieldInfo* Fields; /* FieldCount consecutive columns */
  int32_t Fetched;          /* the engine reads exactly this many rows */
  PWideChar Error;          /* null or empty when the statement succeeded */
} TDriverResult;

/* ---- schema description (arrays of consecutive records, valid until FreeSchema) -------------- */

typedef struct TDriverTableField {
  TWideChar Name[128];
  TWideChar Description[256];
  uint8_t Type; /* the field data type: 0 dtSpec ... 20 dtObject */
  int32_t Size;
  int32_t Scale;
  TDriverBoolean Nullable;
  TDriverVariant DefaultValue;
} TDriverTableField;

typedef struct TDriverTableIndex {
  TWideChar Name[30];
  TWideChar Fields[256]; /* column names separated by "," */
  TDriverBoolean IsUnique;
} TDriverTableIndex;

/* Update and delete rules: 0 no action, 1 cascade, 2 set null, 3 set default, 4 restrict. */
typedef struct TDriverTableConstraint {
  TWideChar Name[30];
  TWideChar TableName[30];
  TWideChar FieldName[256];
  TDriverBoolean IsPrimaryKey;
  TDriverBoolean IsForeignKey;
  TDriverBoolean IsUniqueKey;
  TWideChar RefTableName[30];
  TWideChar RefFieldName[256];
  uint8_t UpdateRule;
  uint8_t DeleteRule;
} TDriverTableConstraint;

#pragma pack(pop)

/* ---- entry functions, resolved by these names ------------------------------------------------ */

/* Required. Fills info; a null handle or Valid false makes the instance unusable. */
typedef void* (*TCreateDriverEntry)(PWideChar name, TDriverCreateParameters* parameters, TDriverInfo* info);
/* Required. Releases the instance; called once. */
typedef void (*TFreeDriverEntry)(void* driver);
/* Required. Null, or a handle with a non-empty TransactionError, means failure. */
typedef void* (*TCreateTransactionEntry)(void* driver);
typedef void (*TFreeTransactionEntry)(void* transaction);
/* Required. The transaction number; 0 means failure. */
typedef int32_t (*TStartTransactionEntry)(void* transaction);
/* Required. Prepare, commit, roll back: 1 on success. */
typedef TDriverBoolean (*TCommitTransactionPhase1Entry)(void* transaction);
typedef TDriverBoolean (*TCommitTransactionPhase2Entry)(void* transaction);
typedef TDriverBoolean (*TRollbackTransactionEntry)(void* transaction);
/* Required. The transaction's last error; empty when the last call succeeded. */
typedef PWideChar (*TTransactionErrorEntry)(void* transaction);
/* Required. Runs a statement; returns the result handle (null when there is nothing to read). */
typedef void* (*TExecuteSQLEntry)(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t parameters_count,
                                  TDriverResult* info);
/* Required. Calls a stored procedure; output values are written into the parameters. */
typedef void* (*TExecuteProcedureEntry)(void* transaction, PWideChar proc, TDriverParameter* parameters,
                                        int32_t parameters_count, TDriverResult* info);
/* Optional. Runs a statement text that a client wrote (ad-hoc SQL) as ExecuteSQL does, but refuses,
 * with an error naming the statement or the column, what would reach past the storage's database
 * where the database itself would allow it (other database files, files named or written by
 * settings, extensions) and a statement that reads a password column (KsIsPasswordColumn) anywhere,
 * through whatever form, view or trigger; the transaction stays usable after a refusal. Without it
 * the engine runs such statements through ExecuteSQL. */
typedef void* (*TExecuteAdHocSQLEntry)(void* transaction, PWideChar sql, TDriverParameter* parameters,
                                       int32_t parameters_count, TDriverResult* info);
/* Optional. Runs DDL; failures are reported through TransactionError. */
typedef void (*TExecuteDDLEntry)(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t parameters_count);
/* Required. Fills data (FieldCount values) with the next row. */
typedef void (*TReadSQLResultEntry)(void* sql_result, TValue* data, int32_t* fetched);
/* Required. Releases a result; accepts null. */
typedef void (*TFreeSQLResultEntry)(void* sql_result);
/* Optional. The next value of the named sequence; dvarError on failure. */
typedef TDriverVariant (*TNextSequenceValueEntry)(void* driver, PWideChar name);
/* Required. The table's description; null when the table does not exist. */
typedef void* (*TGetSchemaEntry)(void* transaction, PWideChar table, TDriverTableField** fields, int32_t* fields_count,
                                 TDriverTableIndex** indices, int32_t* indices_count,
                                 TDriverTableConstraint** constraints, int32_t* constraints_count);
/* Required. Releases the arrays of GetSchema. */
typedef void (*TFreeSchemaEntry)(void* schema);

/* Optional, the five together, for a commit across storages; a driver without them, or one whose
 * instance does not set difPreparedTransactions, cannot prepare. A global id is the engine's: at
 * most 200 characters of letters, digits and "_".
 * StartDistributedTransaction starts as StartTransaction does a transaction that may be prepared
 * later (the driver records then what it needs to prepare it). */
typedef int32_t (*TStartDistributedTransactionEntry)(void* transaction);
/* Phase 1 of a distributed transaction under the engine's global id: 1 when the transaction is
 * prepared, so that it can still be committed or rolled back by that id after its handle, its
 * connection or either process is gone. CommitTransactionPhase2 and RollbackTransaction end it on
 * its handle; FreeTransaction leaves it prepared. */
typedef TDriverBoolean (*TPrepareTransactionEntry)(void* transaction, PWideChar global_id);
/* The global ids beginning with prefix that are prepared in the instance's database: a result of
 * one text column, read with ReadSQLResult and freed with FreeSQLResult; null with info's Error
 * on failure. Called on a handle outside a transaction. What a prepare under such an id left
 * behind when its process ended in the middle of it may be removed here. */
typedef void* (*TPreparedTransactionsEntry)(void* transaction, PWideChar prefix, TDriverResult* info);
/* Commit or roll back the transaction prepared under the global id, on a handle outside a
 * transaction: 1 when it is done, also when nothing is prepared under that id (any more). */
typedef TDriverBoolean (*TCommitPreparedTransactionEntry)(void* transaction, PWideChar global_id);
typedef TDriverBoolean (*TRollbackPreparedTransactionEntry)(void* transaction, PWideChar global_id);

#ifdef KS_DATA_DRIVER_LIBRARY
#define KS_DRIVER_EXPORT __attribute__((visibility("default")))
/* No exception may cross into the engine: an entry reports every failure as its error. */
#ifdef __cplusplus
#define KS_DRIVER_NOEXCEPT noexcept
#else
#define KS_DRIVER_NOEXCEPT
#endif
KS_DRIVER_EXPORT void* CreateDriver(PWideChar name, TDriverCreateParameters* parameters,
                                    TDriverInfo* info) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT void FreeDriver(void* driver) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT void* CreateTransaction(void* driver) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT void FreeTransaction(void* transaction) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT int32_t StartTransaction(void* transaction) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT TDriverBoolean CommitTransactionPhase1(void* transaction) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT TDriverBoolean CommitTransactionPhase2(void* transaction) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT TDriverBoolean RollbackTransaction(void* transaction) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT PWideChar TransactionError(void* transaction) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT void* ExecuteSQL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t parameters_count,
                                  TDriverResult* info) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT void* ExecuteProcedure(void* transaction, PWideChar proc, TDriverParameter* parameters,
                                        int32_t parameters_count, TDriverResult* info) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT void* ExecuteAdHocSQL(void* transaction, PWideChar sql, TDriverParameter* parameters,
                                       int32_t parameters_count, TDriverResult* info) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT void ExecuteDDL(void* transaction, PWideChar sql, TDriverParameter* parameters,
                                 int32_t parameters_count) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT void ReadSQLResult(void* sql_result, TValue* data, int32_t* fetched) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT void FreeSQLResult(void* sql_result) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT TDriverVariant NextSequenceValue(void* driver, PWideChar name) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT void* GetSchema(void* transaction, PWideChar table, TDriverTableField** fields, int32_t* fields_count,
                                 TDriverTableIndex** indices, int32_t* indices_count,
                                 TDriverTableConstraint** constraints, int32_t* constraints_count) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT void FreeSchema(void* schema) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT int32_t StartDistributedTransaction(void* transaction) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT TDriverBoolean PrepareTransaction(void* transaction, PWideChar global_id) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT void* PreparedTransactions(void* transaction, PWideChar prefix, TDriverResult* info) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT TDriverBoolean CommitPreparedTransaction(void* transaction, PWideChar global_id) KS_DRIVER_NOEXCEPT;
KS_DRIVER_EXPORT TDriverBoolean RollbackPreparedTransaction(void* transaction, PWideChar global_id) KS_DRIVER_NOEXCEPT;
#endif

/* ---- the columns that hold passwords ---------------------------------------------------------- */

/* 1 when the column of the table holds a password: a grantee's (SYS$GRANTEE.PWD), a storage's
 * data or file storage's (SYS$STORAGE.DSPWD, SYS$STORAGE.FSPWD); names compared without regard to
 * ASCII letter case. No answer of the engine carries their values. */
static inline int KsIsPasswordColumn(const char* table, const char* column) {
  static const char* const kColumns[][2] = {{"SYS$GRANTEE", "PWD"}, {"SYS$STORAGE", "DSPWD"}, {"SYS$STORAGE", "FSPWD"}};
  size_t i, k;
  if (!table || !column) return 0;
  for (i = 0; i < sizeof(kColumns) / sizeof(kColumns[0]); ++i) {
    int same = 1;
    for (k = 0; k < 2 && same; ++k) {
      const char* a = k == 0 ? table : column;
      const char* b = kColumns[i][k];
      for (; same && (*a || *b); ++a, ++b) {
        const int upper = *a >= 'a' && *a <= 'z' ? *a - 'a' + 'A' : *a;
        same = upper == *b;
      }
    }
    if (same) return 1;
  }
  return 0;
}

/* ---- the layout is part of the interface ----------------------------------------------------- */

KS_DRIVER_STATIC_ASSERT(sizeof(TDriverVariant) == 24, "TDriverVariant is 24 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverVariant, VInt64) == 8, "variant value at 8");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverVariant, VErrorText) == 16, "variant error text at 16");

KS_DRIVER_STATIC_ASSERT(sizeof(TDriverCreateParameters) == 84, "TDriverCreateParameters is 84 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, ReallocMemory) == 8, "ReallocMemory at 8");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, FreeMemory) == 16, "FreeMemory at 16");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, Name) == 24, "Name at 24");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, Host) == 32, "Host at 32");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, User) == 40, "User at 40");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, Password) == 48, "Password at 48");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, Charset) == 56, "Charset at 56");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, PoolSize) == 64, "PoolSize at 64");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, Config) == 68, "Config at 68");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverCreateParameters, DefaultDataFolder) == 76, "DefaultDataFolder at 76");

KS_DRIVER_STATIC_ASSERT(sizeof(TDriverInfo) == 61, "TDriverInfo is 61 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverInfo, Flags) == 40, "Flags at 40");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverInfo, Valid) == 44, "Valid at 44");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverInfo, Error) == 45, "Error at 45");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverInfo, Syntax) == 53, "Syntax at 53");

KS_DRIVER_STATIC_ASSERT(sizeof(TDriverTable) == 128, "TDriverTable is 128 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTable, DropNullable) == 120, "DropNullable is the 16th template");
KS_DRIVER_STATIC_ASSERT(sizeof(TDriverTypes) == 112, "TDriverTypes is 112 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTypes, Blob) == 104, "Blob is the 14th type");
KS_DRIVER_STATIC_ASSERT(sizeof(TDriverRules) == 40, "TDriverRules is 40 bytes");
KS_DRIVER_STATIC_ASSERT(sizeof(TDriverFormats) == 24, "TDriverFormats is 24 bytes");
KS_DRIVER_STATIC_ASSERT(sizeof(TDriverSequence) == 40, "TDriverSequence is 40 bytes");
KS_DRIVER_STATIC_ASSERT(sizeof(TDriverOperators) == 48, "TDriverOperators is 48 bytes");
KS_DRIVER_STATIC_ASSERT(sizeof(TDriverSyntax) == 427, "TDriverSyntax is 427 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverSyntax, WhereOffset) == 8, "WhereOffset at 8");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverSyntax, SelectLimit) == 16, "SelectLimit at 16");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverSyntax, WhereLimit) == 24, "WhereLimit at 24");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverSyntax, Table) == 32, "Table at 32");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverSyntax, Types) == 160, "Types at 160");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverSyntax, Rules) == 272, "Rules at 272");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverSyntax, Formats) == 312, "Formats at 312");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverSyntax, Sequence) == 336, "Sequence at 336");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverSyntax, Operators) == 376, "Operators at 376");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverSyntax, QuotedChar) == 424, "QuotedChar at 424");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverSyntax, MergeSupport) == 426, "MergeSupport at 426");

KS_DRIVER_STATIC_ASSERT(sizeof(TAnsiString) == 12, "TAnsiString is 12 bytes");
KS_DRIVER_STATIC_ASSERT(sizeof(TWideString) == 12, "TWideString is 12 bytes");
KS_DRIVER_STATIC_ASSERT(sizeof(TBytes) == 12, "TBytes is 12 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TBytes, Data) == 4, "TBytes.Data at 4");
KS_DRIVER_STATIC_ASSERT(sizeof(TDateStamp) == 6, "TDateStamp is 6 bytes");
KS_DRIVER_STATIC_ASSERT(sizeof(TTimeStamp) == 8, "TTimeStamp is 8 bytes");
KS_DRIVER_STATIC_ASSERT(sizeof(TDateTimeStamp) == 14, "TDateTimeStamp is 14 bytes");
KS_DRIVER_STATIC_ASSERT(sizeof(TValue) == 16, "TValue is 16 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TValue, AsInt64) == 2, "TValue member at 2");
KS_DRIVER_STATIC_ASSERT(sizeof(TDriverParameter) == 25, "TDriverParameter is 25 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverParameter, Kind) == 8, "Kind at 8");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverParameter, Value) == 9, "Value at 9");

KS_DRIVER_STATIC_ASSERT(sizeof(TFieldInfo) == 10, "TFieldInfo is 10 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TFieldInfo, Type) == 8, "TFieldInfo.Type at 8");
KS_DRIVER_STATIC_ASSERT(sizeof(TDriverResult) == 24, "TDriverResult is 24 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverResult, Fields) == 4, "Fields at 4");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverResult, Fetched) == 12, "Fetched at 12");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverResult, Error) == 16, "Error at 16");

KS_DRIVER_STATIC_ASSERT(sizeof(TDriverTableField) == 802, "TDriverTableField is 802 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableField, Description) == 256, "Description at 256");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableField, Type) == 768, "Type at 768");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableField, Size) == 769, "Size at 769");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableField, Scale) == 773, "Scale at 773");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableField, Nullable) == 777, "Nullable at 777");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableField, DefaultValue) == 778, "DefaultValue at 778");
KS_DRIVER_STATIC_ASSERT(sizeof(TDriverTableIndex) == 573, "TDriverTableIndex is 573 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableIndex, Fields) == 60, "Fields at 60");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableIndex, IsUnique) == 572, "IsUnique at 572");
KS_DRIVER_STATIC_ASSERT(sizeof(TDriverTableConstraint) == 1209, "TDriverTableConstraint is 1209 bytes");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableConstraint, TableName) == 60, "TableName at 60");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableConstraint, FieldName) == 120, "FieldName at 120");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableConstraint, IsPrimaryKey) == 632, "IsPrimaryKey at 632");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableConstraint, IsForeignKey) == 633, "IsForeignKey at 633");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableConstraint, IsUniqueKey) == 634, "IsUniqueKey at 634");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableConstraint, RefTableName) == 635, "RefTableName at 635");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableConstraint, RefFieldName) == 695, "RefFieldName at 695");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableConstraint, UpdateRule) == 1207, "UpdateRule at 1207");
KS_DRIVER_STATIC_ASSERT(offsetof(TDriverTableConstraint, DeleteRule) == 1208, "DeleteRule at 1208");

#ifdef __cplusplus
}  // extern "C"
}  // namespace kestrova::driver
#endif

#undef KS_DRIVER_STATIC_ASSERT

#endif /* KS_SERVER_STORAGE_DRIVER_INTERFACE_H */
