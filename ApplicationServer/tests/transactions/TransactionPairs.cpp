// TransactionPairs.cpp - the storages and the child process of the tests of transactions across
// storages on the real drivers.
#include "TransactionPairs.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "Common.Environment.h"
#include "Common.Parameters.h"
#include "Common.Rtl.SysUtils.h"
#include "FakeServerSession.h"
#include "FakeStorage.h"
#include "Server.Storage.DataStorage.h"
#include "Server.Transaction.h"

// RunChild hands this to posix_spawn, so the child runs with the test's own environment. POSIX
// leaves the declaration to the program, and it has to stand outside the namespace to name the C
// library's variable.
extern char** environ;

namespace kestrova::test {

namespace {

const std::string kFaultDrivers = KS_FAULT_DRIVERS_DIR;

// Empty parts are kept: "a||b" gives "a", "" and "b", and an empty text gives one empty part.
// TStorageSettings::Parse relies on this, since a storage without host and user, "n|d|f||", must
// still count five parts.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The helpers below use the result as a temporary, so their reference to the driver transaction
// ends with the statement that asked for it.
TRef<IDataDriverTransaction> Acquire(const TRef<IStorage>& storage) {
  return Supports<IServerDataStorage>(storage->GetDataStorage())->AcquireTransaction(nullptr);
}

}  // namespace

std::string TStorageSettings::Text() const { return Name + "|" + Driver + "|" + Database + "|" + Host + "|" + User; }

// Reads back what Text wrote, as long as no field holds a "|" itself: one more separator makes six
// parts and throws.
TStorageSettings TStorageSettings::Parse(const std::string& text) {
  std::vector<std::string> parts = Split(text, '|');
  if (parts.size() != 5) throw std::runtime_error("not a storage: " + text);
  return TStorageSettings{parts[0], parts[1], parts[2], parts[3], parts[4]};
}

void UseFaultDrivers() {
  TEnvironmentOptions options;
  // Cuts the last folder off the path and names a program beside it: "/b/drivers" becomes
  // "/b/kestrova.transactions". The environment then finds the drivers from that program's place.
  options.ApplicationFileName = kFaultDrivers.substr(0, kFaultDrivers.rfind('/')) + "/kestrova.transactions";
  ResetEnvironment(options);
}

void SetDriverFaults(const std::string& faults) {
  for (const char* library : {"kestrova.sqlite.so", "kestrova.postgresql.so"}) {
    // Opening a library that the process already holds gives the same instance, so the faults
    // reach the drivers the open storages use. The dlclose below gives back just this reference;
    // if nothing else holds the library, it may be unloaded and the faults lost with it.
    void* handle = dlopen((kFaultDrivers + "/" + library).c_str(), RTLD_NOW);
    if (!handle) throw std::runtime_error(dlerror());
    auto set = reinterpret_cast<void (*)(const char*)>(dlsym(handle, "SetDriverFaults"));
    if (!set) throw std::runtime_error(std::string(library) + " was built without faults");
    set(faults.c_str());
    dlclose(handle);
  }
}

TRef<IStorage> OpenStorage(const TStorageSettings& settings) {
  TRef<TDataStorage> data = MakeRef<TDataStorage>();
  data->SetDriver(settings.Driver);
  data->SetName(settings.Database);
  data->SetHostName(settings.Host);
  data->SetUserName(settings.User);
  data->SetPoolSize(2);
  // The driver name and the connection settings must be set before this call. Loaded is checked
  // right after it, so that a wrong driver stops the test here with the storage's settings in the
  // message.
  data->LoadDrivers();
  if (!data->Loaded()) throw std::runtime_error("the storage " + settings.Text() + " did not load");
  TRef<TFakeStorage> storage = MakeRef<TFakeStorage>("ID-" + settings.Name, settings.Name);
  storage->DataStorage = TRef<IDataStorage>(data.get());
  return TRef<IStorage>(storage.get());
}

void CreateTable(const TRef<IStorage>& storage) {
  Acquire(storage)->ExecuteDDL("CREATE TABLE KST (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40))", nullptr);
}

int64_t Rows(const TRef<IStorage>& storage, int32_t id) {
  TRef<IParameters> params(MakeRef<TParameters>());
  params->Add("ID", Variant(id));
  TRef<IData> data = Acquire(storage)->ExecuteSQL("select count(*) as N from KST where ID = :ID", params);
  // ID is the primary key, so the count is 0 when the transaction left nothing and 1 when its row
  // was committed. An answer that isn't a single row gives -1, which can't be taken for either.
  return data && data->GetRecordsCount() == 1 ? VarToInt64(data->GetValue(0, 0)) : -1;
}

std::vector<std::string> PreparedIds(const TRef<IStorage>& storage, const std::string& prefix) {
  return Acquire(storage)->PreparedTransactions(prefix);
}

int64_t ClientBackends(const TRef<IStorage>& storage) {
  try {
    // The connection that asks is a client backend too and counts itself, so a baseline must come
    // from this same function to be comparable.
    TRef<IData> data = Acquire(storage)->ExecuteSQL(
        "select count(*) as N from pg_stat_activity where datname = current_database() and "
        "backend_type = 'client backend'",
        nullptr);
    return data && data->GetRecordsCount() == 1 ? VarToInt64(data->GetValue(0, 0)) : -1;
  } catch (const std::exception&) {
    return -1;  // no server with backends (SQLite)
  }
}

void AwaitClientBackends(const std::vector<TRef<IStorage>>& storages, const std::vector<int64_t>& baseline) {
  // One deadline serves all the storages together, not 30 seconds for each. When it passes, the
  // function returns without an error, and the caller's own checks have to show the difference.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (size_t i = 0; i < storages.size() && i < baseline.size(); ++i) {
    // A negative baseline marks a storage that gave no count, so there is nothing to wait for. A
    // count that fails later also gives -1, which is not above the baseline and ends the loop.
    if (baseline[i] < 0) continue;
    while (ClientBackends(storages[i]) > baseline[i] && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TRef<TFakeksServer> NodeServer(const std::string& node) {
  TRef<TFakeksServer> server = MakeRef<TFakeksServer>();
  server->SystemId = "SYS1";
  server->Configuration->fName = node;
  return server;
}

void InsertEverywhere(IksServer& server, const std::vector<TRef<IStorage>>& storages, int32_t id, bool inTurns) {
  TRef<TFakeServerSession> session = MakeRef<TFakeServerSession>(1);
  session->OpenTransactions = TRef<ITransactions>(MakeRef<TServerTransactions>().get());
  TRef<TServerTransaction> t =
      MakeRef<TServerTransaction>(TRef<IksServer>(&server), TRef<IServerSession>(session.get()), TRef<ILog>());
  TRef<IParameters> params(MakeRef<TParameters>());
  params->Add("ID", Variant(id));
  params->Add("NAME", Variant(std::string("row ") + std::to_string(id)));
  t->Start();
  try {
    if (!inTurns) t->ExecuteSQL(storages, "insert into KST (ID, NAME) values (:ID, :NAME)", params);
    // The flag is part of the loop's condition: without inTurns the loop never runs, and the
    // single statement above has done the work.
    for (size_t i = 0; inTurns && i < storages.size(); ++i)
      t->ExecuteSQL({storages[i]}, "insert into KST (ID, NAME) values (:ID, :NAME)", params);
  } catch (...) {
    // Undoes the rows already inserted in other storages before the error goes on. Commit stands
    // outside the try, so an error from it reaches the caller without a Rollback from here.
    t->Rollback();
    throw;
  }
  t->Commit();
}

std::string ChildProgram() { return KS_TRANSACTION_CHILD; }

int RunChild(const std::vector<std::string>& arguments, const std::string& output) {
  std::vector<std::string> args{ChildProgram()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must be complete before this loop and stay
  // unchanged until the spawn. posix_spawn finds the end of the list by the null pointer.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file is opened in the child, so the test's own standard output stays as it is. With an
  // empty output the child writes to the output it inherits.
  if (!output.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  // A signal can interrupt waitpid, which then returns -1 before the child has ended, so the call
  // is repeated.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // This is the raw status, not an exit code: use WIFSIGNALED and WTERMSIG to see a child that
  // killed itself, WIFEXITED and WEXITSTATUS for its return value.
  return status;
}

}  // namespace kestrova::test
