// FakeDriver.h - a scriptable data-storage driver for the tests of the driver transaction and the
// pool: the test sets what the entries answer and reads back every call the engine made, through
// the library's FakeDriverState() (one state per loaded library, reset by the test).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Server.Storage.DriverInterface.h"

namespace kestrova::test {

//! A value the engine sent, copied out of the engine's memory.
struct TFakeValue {
  uint16_t Type = driver::dvtNull;
  driver::TValue Raw{};      // as sent (its pointers are no longer valid)
  std::string Bytes;         // 8-bit texts and bytes
  std::u16string Wide;       // UTF-16 texts
};

//! A parameter the engine sent.
struct TFakeParam {
  std::u16string Name;
  uint8_t Kind = 0;
  TFakeValue Value;
};

//! One call of ExecuteSQL, ExecuteProcedure or ExecuteDDL.
struct TFakeCall {
  std::string Entry;  // "SQL", "PROCEDURE", "DDL"
  std::u16string Text;
  std::vector<TFakeParam> Params;
};

//! What GetSchema answers for one table.
struct TFakeTable {
  std::vector<driver::TDriverTableField> Fields;
  std::vector<driver::TDriverTableIndex> Indices;
  std::vector<driver::TDriverTableConstraint> Constraints;
};

//! The state of the fake driver: what it answers and what it was asked.
struct TFakeDriverState {
  // ---- answers --------------------------------------------------------------------------------
  int32_t Flags = driver::difReadSchema;
  bool Valid = true;
  std::u16string Kind = u"Fake";
  std::u16string InvalidError = u"cannot reach the database";
  bool CreateTransactionNull = false;
  std::u16string CreateTransactionError;  // a handle with this error
  int32_t StartResult = 7;
  bool Phase1Result = true, Phase2Result = true, RollbackResult = true;
  std::u16string FailError = u"the driver says no";  // the text TransactionError gives after a failure
  //! ExecuteSQL and ExecuteProcedure: the columns and rows of the result, or no result at all.
  bool NoResult = false;
  std::vector<std::u16string> Columns;
  std::vector<std::vector<driver::TValue>> Rows;
  std::u16string ResultError;
  //! ExecuteProcedure: the values written into the parameters of kind 1 and 2, by name.
  std::map<std::u16string, driver::TValue> OutValues;
  //! ExecuteDDL fails (TransactionError set) when the statement holds one of these texts.
  std::vector<std::u16string> FailDDLContaining;
  std::map<std::u16string, TFakeTable> Schemas;
  driver::TDriverSyntax Syntax{};

  // ---- what happened --------------------------------------------------------------------------
  int CreateDriverCalls = 0;  // the instances made: how often the storages loaded the driver
  int CreateTransactionCalls = 0, FreeTransactionCalls = 0, StartCalls = 0, Phase1Calls = 0, Phase2Calls = 0,
      RollbackCalls = 0, ReadCalls = 0, FreeResultCalls = 0, GetSchemaCalls = 0, FreeSchemaCalls = 0;
  std::vector<TFakeCall> Calls;
  std::vector<std::u16string> SchemaTables;  // the names GetSchema was asked for
  bool LastCallFailed = false;
};

//! The type of the library's FakeDriverState entry.
using TFakeDriverStateEntry = TFakeDriverState* (*)();

}  // namespace kestrova::test
