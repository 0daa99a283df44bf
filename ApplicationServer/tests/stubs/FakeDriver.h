// FakeDriver.h - a scriptable data-storage driver for the tests of the driver transaction, the
// pool and the server transaction: the test sets what the entries answer and reads back every call
// the engine made, through the library's FakeDriverState() (one state per loaded library, reset by
// the test). What holds for one database only (a storage among several) is scripted and counted in
// Databases under the database name. The entries may be called from several threads at once: they
// change the state under one lock, so a test reads it once the engine's calls are over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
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

//! What ExecuteSQL and ExecuteProcedure answer: the columns and rows of the result, or no result
//! at all, and an error text.
struct TFakeResult {
  bool NoResult = false;
  std::vector<std::u16string> Columns;
  std::vector<std::vector<driver::TValue>> Rows;
  std::u16string Error;
};

//! One database of the fake (the storage's database name): its own answers and what it was asked.
struct TFakeDatabase {
  // ---- answers --------------------------------------------------------------------------------
  //! The instances report difPreparedTransactions.
  bool Prepares = true;
  bool StartResult = true, PrepareResult = true, Phase2Result = true, RollbackResult = true,
       CommitPreparedResult = true, RollbackPreparedResult = true, ListResult = true;
  //! The answer of ExecuteSQL here; the state's global answer when empty.
  std::optional<TFakeResult> Result;
  //! ExecuteSQL sleeps this long, so that work on several storages shows whether it overlaps.
  int DelayMs = 0;
  //! ExecuteSQL fails for a statement that holds one of these texts.
  std::vector<std::u16string> FailContaining;

  // ---- what happened --------------------------------------------------------------------------
  int StartCalls = 0, DistributedStartCalls = 0, Phase1Calls = 0, PrepareCalls = 0, Phase2Calls = 0,
      RollbackCalls = 0, ListCalls = 0, CommitPreparedCalls = 0, RollbackPreparedCalls = 0;
  //! The texts of ExecuteSQL, in order.
  std::vector<std::u16string> Statements;
  //! The global ids prepared and neither committed nor rolled back: they survive their handles.
  std::set<std::u16string> Prepared;
  //! The global ids that ended committed, in order.
  std::vector<std::u16string> Committed;
  //! The global ids that ended rolled back, in order.
  std::vector<std::u16string> RolledBack;
  //! The rows of the ExecuteSQL results this database handed out.
  int RowsRead = 0;
};

//! The state of the fake driver: what it answers and what it was asked.
struct TFakeDriverState {
  // ---- answers --------------------------------------------------------------------------------
  int32_t Flags = driver::difReadSchema | driver::difPreparedTransactions;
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
  //! The databases by name; one is made when an instance of it is created.
  std::map<std::u16string, TFakeDatabase> Databases;

  // ---- what happened --------------------------------------------------------------------------
  int CreateDriverCalls = 0;  // the instances made: how often the storages loaded the driver
  int CreateTransactionCalls = 0, FreeTransactionCalls = 0, StartCalls = 0, Phase1Calls = 0, Phase2Calls = 0,
      RollbackCalls = 0, ReadCalls = 0, FreeResultCalls = 0, GetSchemaCalls = 0, FreeSchemaCalls = 0;
  std::vector<TFakeCall> Calls;
  std::vector<std::u16string> SchemaTables;  // the names GetSchema was asked for
  bool LastCallFailed = false;
  //! The most ExecuteSQL calls that ran at one time, over every database.
  int MostAtOnce = 0;
  int Running = 0;
  //! The transaction entries and statements of every database in the order they came, as
  //! "<database> <entry>" ("A.db Prepare", "A.db SQL").
  std::vector<std::string> Journal;
  //! The threads ExecuteSQL ran on (hashes of their ids), in order.
  std::vector<size_t> Threads;
};

//! The type of the library's FakeDriverState entry.
using TFakeDriverStateEntry = TFakeDriverState* (*)();
//! The type of the library's FakeDriverLock entry: takes (true) or gives back (false) the lock the
//! entries change the state under, for a test that reads it while the engine still works.
using TFakeDriverLockEntry = void (*)(bool lock);

}  // namespace kestrova::test
