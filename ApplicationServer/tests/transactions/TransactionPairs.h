// TransactionPairs.h - storages on the real drivers for the tests of transactions across them.
// A storage is described by a text "name|driver|database|host|user" that a test hands to the child
// process of TransactionChild.cpp; the drivers are those built with the faults a test asks for,
// and every storage holds the table KST (ID, NAME) whose rows show what a transaction left.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.h"
#include "FakeksServer.h"

namespace kestrova::test {

//! One storage as a child process is told of it.
struct TStorageSettings {
  std::string Name, Driver, Database, Host, User;
  //! "name|driver|database|host|user".
  std::string Text() const;
  static TStorageSettings Parse(const std::string& text);
};

//! Points the environment's drivers folder at the drivers built with faults.
void UseFaultDrivers();
//! Sets the faults of both fault drivers ("Entry@part of the database name,..."; empty: none).
void SetDriverFaults(const std::string& faults);

//! A storage of those settings on a data storage of its own (a pool of two).
TRef<IStorage> OpenStorage(const TStorageSettings& settings);
//! Makes the table KST in the storage.
void CreateTable(const TRef<IStorage>& storage);
//! The rows of KST with that ID.
int64_t Rows(const TRef<IStorage>& storage, int32_t id);
//! The global ids prepared in the storage's database under the prefix.
std::vector<std::string> PreparedIds(const TRef<IStorage>& storage, const std::string& prefix);

//! The client backends connected to the storage's database; -1 where the storage has no server
//! (SQLite).
int64_t ClientBackends(const TRef<IStorage>& storage);
//! Waits (at most 30 s) until no storage has more client backends than the baseline: a killed
//! client's backend finishes the statement it was sent, a prepare among them, before it ends.
void AwaitClientBackends(const std::vector<TRef<IStorage>>& storages, const std::vector<int64_t>& baseline);

//! A server object of the system "SYS1" and that node name.
TRef<TFakeksServer> NodeServer(const std::string& node);
//! The transaction of the tests: row id into KST of every storage, one statement over all of
//! them, committed; inTurns: one statement for each storage in turn, so that the first joins alone.
void InsertEverywhere(IksServer& server, const std::vector<TRef<IStorage>>& storages, int32_t id,
                      bool inTurns = false);

//! The child program's path.
std::string ChildProgram();
//! Runs the child with the arguments; its standard output goes to output (may be empty). Returns
//! the status waitpid gives.
int RunChild(const std::vector<std::string>& arguments, const std::string& output);

}  // namespace kestrova::test
