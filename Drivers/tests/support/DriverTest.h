// DriverTest.h - what the driver tests share: a real driver library loaded through TDataDriver
// (the backend of the test executable), typed parameters with the storage their values point
// into, received values copied out of the driver's memory, and a transaction session that calls
// the entries as the engine does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Server.Storage.DataDriver.h"

namespace kestrova::test {

// ---- the backend of a test executable -----------------------------------------------------------

//! A database of one real driver for one test: fresh for the test, gone afterwards.
class TBackend {
public:
  virtual ~TBackend() = default;
  //! The driver's kind ("SQLite", "PostgreSQL").
  virtual std::string Kind() const = 0;
  //! A new driver instance on the test's database.
  virtual TRef<TDataDriver> Open() = 0;
  //! The words the database itself knows as keywords, in upper case; empty when the backend
  //! does not tell.
  virtual std::vector<std::string> Keywords() { return {}; }
};

//! The backend of this test executable (each executable defines it).
std::unique_ptr<TBackend> MakeBackend();

//! The path of a driver library in the build's drivers folder, without ".so".
std::string DriverPath(const std::string& name);

// ---- values -------------------------------------------------------------------------------------

//! A parameter to send: a name, a kind and a value with the storage it points into.
struct TParam {
  std::string Name;
  uint8_t Kind = driver::dpkInput;
  driver::TValue Value{};
  std::string Bytes;      // texts (UTF-8), bytes, GUIDs
  std::u16string Wide;    // UTF-16 texts
  std::u16string NameW;

  static TParam Null(std::string name);
  static TParam Unassigned(std::string name);
  static TParam Int8(std::string name, int8_t v);
  static TParam Int16(std::string name, int16_t v);
  static TParam Int32(std::string name, int32_t v);
  static TParam Int64(std::string name, int64_t v);
  static TParam UInt8(std::string name, uint8_t v);
  static TParam UInt16(std::string name, uint16_t v);
  static TParam UInt32(std::string name, uint32_t v);
  static TParam UInt64(std::string name, uint64_t v);
  static TParam Currency(std::string name, int64_t scaled);
  static TParam Bool(std::string name, bool v);
  static TParam Float(std::string name, float v);
  static TParam Double(std::string name, double v);
  static TParam Date(std::string name, uint16_t y, uint16_t m, uint16_t d);
  static TParam Time(std::string name, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms);
  static TParam DateTime(std::string name, uint16_t y, uint16_t m, uint16_t d, uint16_t h, uint16_t mi, uint16_t s,
                         uint16_t ms);
  //! A UTF-8 text (dvtAnsiString).
  static TParam Text(std::string name, std::string utf8);
  //! The same text as UTF-16 (dvtWideString).
  static TParam Wide16(std::string name, const std::string& utf8);
  static TParam Blob(std::string name, std::string bytes);
  static TParam Guid(std::string name, const uint8_t (&bytes)[16]);
  //! The same parameter with another kind (output, input and output).
  TParam As(uint8_t kind) &&;
};

using TParams = std::vector<TParam>;

//! A value received from the driver, copied out of its memory.
struct TCell {
  uint16_t Type = driver::dvtNull;
  int64_t Int = 0;
  uint64_t UInt = 0;
  double Double = 0;
  driver::TDateTimeStamp Stamp{};
  std::string Text;  // texts as UTF-8, bytes, the 16 bytes of a GUID

  bool IsNull() const { return Type == driver::dvtNull || Type == driver::dvtUnassigned; }
  //! The value of any integer kind.
  bool IsInteger() const;
  //! The value as an integer (integers as they are, currency as its scaled amount).
  int64_t AsInt() const { return Type == driver::dvtUInt64 ? static_cast<int64_t>(UInt) : Int; }
  //! The text of a text value.
  bool IsText() const { return Type == driver::dvtAnsiString || Type == driver::dvtWideString; }
};

//! A received value as a cell.
TCell ToCell(const driver::TValue& v);

//! What a statement gave back.
struct TRows {
  std::string Error;
  bool HasResult = false;
  int32_t FieldCount = 0;
  int32_t Fetched = 0;
  int ReadCalls = 0;
  std::vector<std::string> Columns;
  std::vector<std::vector<TCell>> Rows;
};

//! A schema description copied out of the driver's arrays.
struct TSchemaInfo {
  bool Exists = false;
  struct TField {
    std::string Name, Description;
    uint8_t Type;
    int32_t Size, Scale;
    bool Nullable;
    TCell Default;
    uint16_t DefaultType;
  };
  struct TIndex {
    std::string Name, Fields;
    bool Unique;
  };
  struct TConstraint {
    std::string Name, Table, Fields, RefTable, RefFields;
    bool Primary, Foreign, Unique;
    uint8_t UpdateRule, DeleteRule;
  };
  std::vector<TField> Fields;
  std::vector<TIndex> Indices;
  std::vector<TConstraint> Constraints;
  //! The field of that name (ASCII case ignored), or null.
  const TField* Field(const std::string& name) const;
};

// ---- a transaction -----------------------------------------------------------------------------

//! One driver transaction, used through the entries that TDataDriver resolved.
class TSession {
public:
  explicit TSession(TRef<TDataDriver> driver);
  ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  //! The transaction handle; null when CreateTransaction failed.
  void* Handle() const { return fTx; }
  //! The transaction's TransactionError text.
  std::string Error() const;
  //! The StartTransaction result (0: failed).
  int32_t Start();
  bool Phase1();
  bool Phase2();
  bool Rollback();
  //! The StartDistributedTransaction result (0: failed).
  int32_t StartDistributed();
  //! PrepareTransaction under the id.
  bool Prepare(const std::string& id);
  //! The ids PreparedTransactions gives for the prefix; Error holds its error text.
  TRows Prepared(const std::string& prefix);
  bool CommitPrepared(const std::string& id);
  bool RollbackPrepared(const std::string& id);
  //! Runs a statement and reads every row it reports.
  TRows Exec(const std::string& sql, const TParams& params = {});
  //! The same for a statement a client wrote: through ExecuteAdHocSQL where the driver has it, as
  //! the engine runs ad-hoc SQL.
  TRows AdHoc(const std::string& sql, const TParams& params = {});
  //! Runs DDL; the TransactionError text afterwards.
  std::string DDL(const std::string& sql, const TParams& params = {});
  //! Calls a procedure; output values come back in params' Out.
  TRows Procedure(const std::string& name, TParams& params, std::vector<TCell>& out);
  //! The schema description of a table.
  TSchemaInfo Schema(const std::string& table);
  //! The driver.
  TDataDriver& Driver() const { return *fDriver; }

private:
  TRows Run(driver::TExecuteSQLEntry entry, const std::string& sql, const TParams& params);

  TRef<TDataDriver> fDriver;
  void* fTx = nullptr;
};

// ---- dialect ------------------------------------------------------------------------------------

//! A template of the dialect with each placeholder replaced, as the engine fills them.
std::string Fill(driver::PWideChar tpl, const std::vector<std::pair<std::string, std::string>>& values);
//! A name quoted with the dialect's quote character (as it is when there is none).
std::string Quote(const TDataDriver& driver, const std::string& name);

}  // namespace kestrova::test
