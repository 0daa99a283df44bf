// Driver.Support.h - what both driver libraries share: UTF-16 texts of the interface, the
// driver settings file, date and time texts, the cache of prepared statements, the buffer of
// result rows and the error text a handle reports. The drivers link nothing of the engine, so
// these stand apart from Common.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Server.Storage.DriverInterface.h"

namespace kestrova::driver::support {

// ---- texts --------------------------------------------------------------------------------------

//! UTF-8 of a NUL-terminated UTF-16 text (null gives empty text); lone surrogates become U+FFFD.
std::string ToUtf8(PWideChar text);
//! UTF-8 of n UTF-16 code units.
std::string ToUtf8(const TWideChar* text, size_t n);
//! UTF-16 of UTF-8 text; malformed bytes become U+FFFD.
std::u16string ToUtf16(std::string_view text);
//! Fills a fixed WideChar[n] field: as many whole characters as fit, NUL-terminated when shorter.
//! It needs no memory of its own.
void SetFixedText(TWideChar* field, size_t n, std::string_view text) noexcept;
//! Equality ignoring ASCII letter case.
bool SameTextAscii(std::string_view a, std::string_view b) noexcept;
//! The text with ASCII letters lower-cased.
std::string LowerAscii(std::string_view text);
//! The text with ASCII letters upper-cased.
std::string UpperAscii(std::string_view text);
//! The text without the blanks (space, tab, CR, LF) at its ends, and without the characters of
//! alsoAtEnd at its end either (";" after a statement).
std::string_view Trim(std::string_view text, std::string_view alsoAtEnd = {}) noexcept;
//! True when a parameter's UTF-16 name equals the UTF-8 name, ignoring ASCII letter case; a leading
//! ":" on either side is ignored.
bool SameParameterName(PWideChar name, std::string_view other) noexcept;
//! The UTF-8 bytes of a text value (dvtAnsiString as they are, dvtWideString converted); false for
//! other types.
bool ValueText(const TValue& value, std::string& text);

//! The run-time library's text of a 16-byte GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (its first
//! three groups are little-endian numbers).
std::string GuidText(const uint8_t* guid);

// ---- settings -----------------------------------------------------------------------------------

//! The keys of one section of the driver settings file (an INI file: "[Section]", "key=value",
//! lines starting with ";" or "#" are comments; section and key names ignore letter case).
class TDriverSettings {
public:
  //! Reads the section from the file; a missing file or section gives no keys. Returns false with
  //! a message when the file exists but cannot be read.
  bool Load(const std::string& path, std::string_view section, std::string& error);
  //! The value of a key, or the default when the key is absent or empty.
  std::string Get(std::string_view key, std::string_view defaultValue = {}) const;
  //! The integer value of a key; false when present but not an integer.
  bool GetInt(std::string_view key, int64_t defaultValue, int64_t& value) const;

private:
  std::map<std::string, std::string> fValues;  // keys lower-cased
};

// ---- dates and times ----------------------------------------------------------------------------

//! "YYYY-MM-DD".
std::string FormatDate(const TDateStamp& d);
//! "HH:MM:SS", with ".mmm" when there are milliseconds.
std::string FormatTime(const TTimeStamp& t);
//! The shortest exact form: "YYYY-MM-DD" at midnight, else "YYYY-MM-DD HH:MM:SS" with ".mmm" when
//! there are milliseconds. Texts of this form sort as the moments they name.
std::string FormatDateTime(const TDateTimeStamp& dt);
//! The same, always with the time and three decimals.
std::string FormatDateTimeFull(const TDateTimeStamp& dt);
//! Reads "YYYY-MM-DD" with an optional time (" " or "T" before it) and zone suffix; false when the
//! text is no such date or names an impossible one.
bool ParseDateTime(std::string_view text, TDateTimeStamp& dt);
//! Reads "HH:MM[:SS[.fff]]" with an optional zone suffix.
bool ParseTime(std::string_view text, TTimeStamp& t);

// ---- the dialect --------------------------------------------------------------------------------

//! The templates both dialects write alike, in the standard's words where it has some; a driver
//! starts from them and overrides what its database writes otherwise. Names are quoted with '"';
//! the nullability statements restate the column's type, so that the engine changes a type in
//! place instead of dropping the column and adding it again.
inline constexpr TDriverSyntax kStandardSyntax = {
    /* SelectOffset */ nullptr,
    /* WhereOffset */ u"offset %d",
    /* SelectLimit */ nullptr,
    /* WhereLimit */ u"limit %d",
    /* Table */
    {/* Grant */ nullptr,
     /* Create */ u"CREATE TABLE ${TABLE}",
     /* Drop */ u"DROP TABLE ${TABLE}",
     /* AddColumn */ u"ALTER TABLE ${TABLE} ADD COLUMN ${COLUMN}",
     /* DropColumn */ u"ALTER TABLE ${TABLE} DROP COLUMN ${COLUMN}",
     /* AddPrimaryKeyConstraint */ u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} PRIMARY KEY (${COLUMNS})",
     /* AddForeignKeyConstraint */
     u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} FOREIGN KEY (${COLUMNS}) REFERENCES ${REFTABLE} (${REFCOLUMNS})",
     /* AddUniqueConstraint */ u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} UNIQUE (${COLUMNS})",
     /* DropConstraint */ u"ALTER TABLE ${TABLE} DROP CONSTRAINT ${CONSTRAINT}",
     /* CreateUniqueIndex */ u"CREATE UNIQUE INDEX ${INDEX} ON ${TABLE} (${COLUMNS})",
     /* CreateIndex */ u"CREATE INDEX ${INDEX} ON ${TABLE} (${COLUMNS})",
     /* DropIndex */ u"DROP INDEX ${INDEX}",
     /* SetDefault */ u"ALTER TABLE ${TABLE} ALTER COLUMN ${COLUMN} SET DEFAULT ${VALUE}",
     /* DropDefault */ u"ALTER TABLE ${TABLE} ALTER COLUMN ${COLUMN} DROP DEFAULT",
     /* SetNullable */
     u"ALTER TABLE ${TABLE} ALTER COLUMN ${COLUMN} TYPE ${COLUMN_DEFINITION}, ALTER COLUMN ${COLUMN} DROP NOT NULL",
     /* DropNullable */
     u"ALTER TABLE ${TABLE} ALTER COLUMN ${COLUMN} TYPE ${COLUMN_DEFINITION}, ALTER COLUMN ${COLUMN} SET NOT NULL"},
    /* Types */
    {/* FixString */ u"CHAR(${SIZE})",
     /* VarString */ u"VARCHAR(${SIZE})",
     /* Integer */ u"INTEGER",
     /* Largeint */ u"BIGINT",
     /* Numeric */ u"NUMERIC(${SIZE},${SCALE})",
     /* Currency */ u"NUMERIC(18,4)",
     /* Float */ u"REAL",
     /* Double */ u"DOUBLE PRECISION",
     /* Date */ u"DATE",
     /* Time */ u"TIME",
     /* DateTime */ u"TIMESTAMP",
     /* Boolean */ u"BOOLEAN",
     /* Clob */ u"TEXT",
     /* Blob */ u"BLOB"},
    /* Rules */ {u"NO ACTION", u"RESTRICT", u"CASCADE", u"SET NULL", u"SET DEFAULT"},
    /* Formats */ {u"yyyy-mm-dd", u"hh:nn:ss", u"yyyy-mm-dd hh:nn:ss"},
    /* Sequence */
    {/* Create */ u"CREATE SEQUENCE ${SEQUENCE}",
     /* AlterStart */ u"ALTER SEQUENCE ${SEQUENCE} RESTART WITH ${START}",
     /* AlterIncrement */ u"ALTER SEQUENCE ${SEQUENCE} INCREMENT BY ${INCREMENT}",
     /* Drop */ u"DROP SEQUENCE ${SEQUENCE}",
     /* Grant */ nullptr},
    /* Operators: the standard has no words for them; each dialect gives its own */
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    /* QuotedChar */ u'"',
    /* MergeSupport */ 0};

// ---- prepared statements ------------------------------------------------------------------------

//! What a driver instance keeps per statement text (its prepared statement and what executions
//! need again), the least recently used dropped beyond the capacity. A value releases what it
//! holds when it is destroyed; a pointer Find or Add gives stays valid until its value is dropped.
//! Used by one thread at a time, like the instance.
template <class T>
class TStatementCache {
public:
  explicit TStatementCache(size_t capacity) : fCapacity(capacity) {}
  TStatementCache(const TStatementCache&) = delete;
  TStatementCache& operator=(const TStatementCache&) = delete;

  //! The value of the NUL-terminated text (null counts as empty), now the most recently used; or null.
  T* Find(PWideChar sql);
  //! Keeps the value under the text, replacing one kept there before. Beyond the capacity the
  //! least recently used value is handed to drop (which must not throw) and destroyed. When it
  //! throws, nothing is kept and the value is destroyed.
  template <class Drop>
  T* Add(std::u16string_view sql, T value, Drop&& drop);
  //! The same, dropping without further ado.
  T* Add(std::u16string_view sql, T value) { return Add(sql, std::move(value), [](T&) noexcept {}); }
  //! Destroys every value.
  void Clear() noexcept {
    fIndex.clear();
    fEntries.clear();
  }
  //! The number of values kept.
  size_t Size() const noexcept { return fEntries.size(); }

private:
  struct TEntry {
    std::u16string Sql;
    T Value;
  };
  size_t fCapacity;
  std::list<TEntry> fEntries;  // most recently used first
  std::unordered_map<std::u16string_view, typename std::list<TEntry>::iterator> fIndex;  // views of the entries' texts
};

template <class T>
T* TStatementCache<T>::Find(PWideChar sql) {
  if (!sql) sql = u"";
  if (fEntries.empty()) return nullptr;
  // Statements tend to repeat (a row after row): comparing with the last one is cheaper than
  // measuring and hashing the text.
  const std::u16string& last = fEntries.front().Sql;
  size_t i = 0;
  const size_t n = last.size();
  while (i < n && sql[i] == last[i]) ++i;
  if (i == n && sql[n] == 0) return &fEntries.front().Value;
  auto it = fIndex.find(std::u16string_view(sql));
  if (it == fIndex.end()) return nullptr;
  fEntries.splice(fEntries.begin(), fEntries, it->second);
  return &it->second->Value;
}

template <class T>
template <class Drop>
T* TStatementCache<T>::Add(std::u16string_view sql, T value, Drop&& drop) {
  if (auto known = fIndex.find(sql); known != fIndex.end()) {
    fEntries.splice(fEntries.begin(), fEntries, known->second);
    drop(known->second->Value);
    known->second->Value = std::move(value);
    return &known->second->Value;
  }
  fEntries.push_front(TEntry{std::u16string(sql), std::move(value)});
  try {
    fIndex.emplace(fEntries.front().Sql, fEntries.begin());
  } catch (...) {
    fEntries.pop_front();
    throw;
  }
  if (fEntries.size() > fCapacity) {
    TEntry& oldest = fEntries.back();
    drop(oldest.Value);
    fIndex.erase(oldest.Sql);
    fEntries.pop_back();
  }
  return &fEntries.front().Value;
}

// ---- results ------------------------------------------------------------------------------------

//! Memory blocks of 64 KiB that one driver instance keeps between its results, so that reading a
//! result does not fault fresh pages in again and again. Used by one thread at a time, like the
//! instance itself.
class TBlockPool {
public:
  static constexpr size_t kBlockSize = 64 * 1024;
  //! How many free blocks the pool keeps at most.
  static constexpr size_t kKept = 512;
  TBlockPool() = default;
  TBlockPool(const TBlockPool&) = delete;
  TBlockPool& operator=(const TBlockPool&) = delete;
  ~TBlockPool();
  //! A block of kBlockSize bytes.
  char* Take();
  //! Gives a block of Take back; it needs no memory.
  void Give(char* block) noexcept;

private:
  std::vector<char*> fFree;
};

//! Bytes that stay where they are until the arena is cleared (blocks are never moved).
class TByteArena {
public:
  //! Blocks come from the pool when there is one.
  explicit TByteArena(TBlockPool* pool = nullptr) : fPool(pool) {}
  TByteArena(const TByteArena&) = delete;
  TByteArena& operator=(const TByteArena&) = delete;
  ~TByteArena() { Clear(); }
  //! Room for n bytes.
  char* Allocate(size_t n);
  //! A copy of the bytes.
  const char* Copy(const void* data, size_t n);
  //! Gives every block back.
  void Clear() noexcept;
  //! Gives every block back and keeps one of at least n bytes, so that up to n bytes after each
  //! Rewind need no memory.
  void Reserve(size_t n);
  //! Starts again at the first block, keeping the blocks: what was handed out is given out again.
  void Rewind() noexcept;

private:
  struct TBlock {
    char* Data;
    size_t Size;
    bool Pooled;
  };
  TBlockPool* fPool;
  std::vector<TBlock> fBlocks;
  char* fNext = nullptr;
  size_t fLeft = 0;
};

//! A result of ExecuteSQL or ExecuteProcedure: columns and rows of values, read one row at a time.
class TResultSet {
public:
  virtual ~TResultSet() = default;
  //! Adds a column; its name is kept for the result's life.
  void AddColumn(std::string_view name, uint16_t type);
  //! The number of columns.
  int32_t ColumnCount() const noexcept { return static_cast<int32_t>(fColumnNames.size()); }
  //! Fills the record the engine reads (its Fields point into this result).
  void Describe(TDriverResult& info);
  //! The next row into data (ColumnCount values); null values past the last row.
  virtual void ReadRow(TValue* data) = 0;

protected:
  std::vector<std::u16string> fColumnNames;
  std::vector<TFieldInfo> fFields;
};

//! A result whose rows were copied into memory of its own: rows of values in blocks, their texts
//! and bytes in an arena, both from the instance's pool.
class TBufferedResult : public TResultSet {
public:
  explicit TBufferedResult(TBlockPool* pool) : fPool(pool), fArena(pool) {}
  ~TBufferedResult() override;
  //! Room for the next row's values (ColumnCount of them, to be filled); call after the columns.
  TValue* NewRow();
  //! The number of rows.
  int32_t RowCount() const noexcept { return fRowCount; }
  //! Memory for texts and bytes of the rows.
  TByteArena& Arena() noexcept { return fArena; }
  void ReadRow(TValue* data) override;

private:
  TBlockPool* fPool;
  std::vector<char*> fRowBlocks;
  bool fPooledRows = true;
  size_t fRowsPerBlock = 0;
  int32_t fRowCount = 0;
  int32_t fNextRow = 0;
  TByteArena fArena;
};

//! The entry ReadSQLResult of every driver, whose results are all TResultSets: the next row into
//! data; nothing for a null result or row. A result holds all it hands out, so this needs no memory.
void ReadResultRow(void* result, TValue* data) noexcept;
//! The entry FreeSQLResult of every driver: destroys the TResultSet (null allowed).
void FreeResult(void* result) noexcept;

// ---- schema descriptions ------------------------------------------------------------------------

//! Data types of class fields, as the schema records number them.
enum TFieldDataType : uint8_t {
  dtSpec, dtBoolean, dtInteger, dtLargeint, dtNumeric, dtCurrency, dtFloat, dtDouble, dtFMTBcd, dtDate, dtTime,
  dtDateTime, dtFixString, dtVarString, dtPassword, dtHyperLink, dtMemo, dtRichText, dtBlob, dtImage, dtObject
};

//! What GetSchema hands out: the three arrays and the texts their default values point to.
struct TSchemaDescription {
  std::vector<TDriverTableField> Fields;
  std::vector<TDriverTableIndex> Indices;
  std::vector<TDriverTableConstraint> Constraints;

  //! An OLE string kept with the description: its byte count, then the UTF-16 text and a NUL.
  PWideChar OleText(std::string_view text);
  //! A variant of the text: a 64-bit integer or a double when it is a number, else the text.
  TDriverVariant NumberOrText(const std::string& text);
  //! Points the out-arguments of GetSchema at the arrays.
  void Publish(TDriverTableField** fields, int32_t* fieldsCount, TDriverTableIndex** indices, int32_t* indicesCount,
               TDriverTableConstraint** constraints, int32_t* constraintsCount);

private:
  std::vector<std::unique_ptr<char16_t[]>> fTexts;
};

//! Clears the out-arguments of GetSchema.
void ClearSchemaOut(TDriverTableField** fields, int32_t* fieldsCount, TDriverTableIndex** indices, int32_t* indicesCount,
                    TDriverTableConstraint** constraints, int32_t* constraintsCount);

// ---- errors -------------------------------------------------------------------------------------

//! The last error of a handle, kept as the UTF-16 text the engine reads until the next call.
class TErrorText {
public:
  void Clear() noexcept {
    fText.clear();
    fFixed = nullptr;
  }
  void Set(std::string_view text) {
    fText = ToUtf16(text);
    fFixed = nullptr;
  }
  //! The same where nothing may throw: without memory for the text, the text says so.
  void SetNoThrow(std::string_view text) noexcept;
  bool Empty() const noexcept { return !fFixed && fText.empty(); }
  //! The text; never null.
  PWideChar Get() const noexcept { return fFixed ? fFixed : fText.c_str(); }

private:
  std::u16string fText;
  PWideChar fFixed = nullptr;  // a text of the program's own, when there was no memory for fText
};

// ---- the border to the engine -------------------------------------------------------------------

//! The text of a failure for want of memory.
inline constexpr char16_t kOutOfMemory[] = u"Out of memory";
//! The text of an entry called with a null handle.
inline constexpr char16_t kNoHandle[] = u"The driver was called without a handle";

//! The engine's result record cleared, or ignored when the engine gave none.
inline TDriverResult& ResultRecord(TDriverResult* info, TDriverResult& ignored) noexcept {
  TDriverResult& result = info ? *info : ignored;
  result = TDriverResult{};
  return result;
}

//! The variant of NextSequenceValue called with a null handle.
TDriverVariant NoHandleVariant() noexcept;

//! False, with the error set, for a parameter count without its array (or below 0).
bool CheckParameters(TErrorText& error, const TDriverParameter* parameters, int32_t count);

//! False, with the error set, when GetSchema lacks one of its out-arguments.
bool CheckSchemaOut(TErrorText& error, const void* fields, const void* fieldsCount, const void* indices,
                    const void* indicesCount, const void* constraints, const void* constraintsCount);

//! Within a catch block: puts the exception being handled into error (when there is one) as its
//! text; an exception of no known kind and a failed allocation get texts of their own.
void NoteFailure(TErrorText* error) noexcept;

//! Runs the body of an entry, which must not let an exception reach the engine across the C
//! border: any exception becomes the error text, and the entry gives failed.
template <class R, class F>
R Guard(TErrorText* error, R failed, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    NoteFailure(error);
  }
  return failed;
}

//! The same for an entry without a result.
template <class F>
void Guard(TErrorText* error, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    NoteFailure(error);
  }
}

//! A variant reporting a failure with the driver's message (valid as long as the text is).
TDriverVariant ErrorVariant(const TErrorText& text);

//! A global id as the engine makes them: 1 to 200 letters, digits and "_". Checked before it is
//! written into a statement or a file name.
bool IsGlobalId(std::string_view id) noexcept;
//! The checks of an entry that ends a prepared transaction by its id, on a handle outside a
//! transaction: true, with the error set, when id is no global id or the handle's transaction is
//! open.
bool RefusePreparedId(TErrorText& error, const std::string& id, bool open);

// ---- faults for the engine's failure tests ------------------------------------------------------

#ifdef KS_DRIVER_FAULTS
//! True when a test asked the entry to fail for a database whose name holds the text it gave.
//! Only the drivers built for the engine's failure tests take such requests: "Entry@text" items,
//! separated by ",", from the environment variable KS_DRIVER_FAULTS when the library loads and
//! from its entry SetDriverFaults afterwards.
bool InjectedFault(std::string_view entry, std::string_view database);
#else
//! The drivers a node loads never fail on request.
inline bool InjectedFault(std::string_view, std::string_view) noexcept { return false; }
#endif
//! The error text of an injected fault.
inline constexpr char kInjectedFault[] = "The test made this call fail";

}  // namespace kestrova::driver::support
