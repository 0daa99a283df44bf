// Common.ProcessCommunication.h - the worker-process channel: a parent runs commands in a worker
// process through one block of POSIX shared memory and two named semaphores, all named after a
// channel id. Texts longer than the block's areas travel through temporary files.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Rtl.DateTime.h"

namespace kestrova {

#pragma pack(push, 1)
//! The shared block, byte for byte the same in both processes; texts are UTF-16 code units
//! ending with a 0 inside their area.
struct TSharedData {
  //! Bits of flags: how the arguments travel and which answers the parent wants.
  enum TFlag : uint8_t { ArgsInMemory = 0, ArgsInFile = 1, NeedMeta = 2, NeedResult = 3, NeedError = 4 };
  //! What the worker wrote back.
  enum TStatus : uint8_t { None = 0, ResultInMemory = 1, ResultInFile = 2, ErrorInMemory = 3, Restart = 4, Terminate = 5 };

  //! Process id of the running worker; 0 when none.
  int32_t pid;
  //! The set of TFlag values (bit i = value i).
  uint8_t flags;
  //! A TStatus value.
  uint8_t status;
  //! The command, at most 16384 code units.
  char16_t command[16385];
  //! The arguments (at most 131072 code units) or the name of the file that holds them.
  char16_t args[131073];
  //! The result or error (at most 131072 code units) or the name of the file that holds the result.
  char16_t result[131073];
  //! The meta data, at most 8193 code units.
  char16_t meta[8194];

  //! True when the flag is in flags.
  bool Has(TFlag f) const { return (flags >> f) & 1u; }
  //! Adds the flag to flags.
  void Include(TFlag f) { flags = static_cast<uint8_t>(flags | (1u << f)); }
};
#pragma pack(pop)

static_assert(sizeof(TSharedData) == 573456, "the shared block is a format shared by two programs");
static_assert(offsetof(TSharedData, flags) == 4 && offsetof(TSharedData, status) == 5);
static_assert(offsetof(TSharedData, command) == 6 && offsetof(TSharedData, args) == 32776);
static_assert(offsetof(TSharedData, result) == 294922 && offsetof(TSharedData, meta) == 557068);

//! Texts up to this many UTF-16 code units travel in the block; longer ones by temporary file.
constexpr size_t cSharedTextMax = 131072;

//! Results of waiting on a semaphore.
enum EWaitResult : int32_t { wrSignaled = 0, wrError = 1, wrTimeout = 2 };
//! The time-out of WaitSync that waits without limit.
constexpr uint32_t cInfinite = 0xFFFFFFFF;

//! Opens (creating) the shared-memory object named id, sized and mapped read-write, shared;
//! false with handle -1 and data nullptr on failure (errno tells why).
KS_COMMON_API bool CreateSharedMemory(const std::string& id, int32_t& handle, TSharedData*& data);
//! Opens the existing object named id and maps it; false with handle -1 and data nullptr on failure.
KS_COMMON_API bool OpenSharedMemory(const std::string& id, int32_t& handle, TSharedData*& data);
//! Unmaps data when given, closes the handle when not negative and, when remove is true, removes the name.
KS_COMMON_API void CloseSharedMemory(const std::string& id, int32_t handle, TSharedData* data, bool remove = true);
//! Opens the semaphore "/" + name, creating it with the value 0; nullptr on failure.
KS_COMMON_API sem_t* CreateSync(const std::string& name);
//! Opens the existing semaphore "/" + name; nullptr on failure.
KS_COMMON_API sem_t* OpenSync(const std::string& name);
//! Posts the semaphore.
KS_COMMON_API void SignalSync(sem_t* sem);
//! Waits on the semaphore: cInfinite without limit, 0 tries once, else up to timeout milliseconds.
KS_COMMON_API EWaitResult WaitSync(sem_t* sem, uint32_t timeout);
//! Closes the semaphore and, when remove is true, removes its name "/" + name.
KS_COMMON_API void CloseSync(const std::string& name, sem_t* sem, bool remove);
//! The text of a block area, as UTF-8 (reads up to the terminating 0 or units code units).
KS_COMMON_API std::string SharedText(const char16_t* area, size_t units);

//! The parent side: creates the channel, starts and restarts the worker, runs commands in it.
//! One exchange at a time; callers sharing one from several threads serialize their calls.
class KS_COMMON_API TProcessCommunicator : public TObject {
public:
  //! Creates the shared block (zero-filled) and both semaphores named after id.
  explicit TProcessCommunicator(const std::string& id);
  //! Ends the worker ("quit"), removes the semaphores and the shared memory.
  ~TProcessCommunicator() override;

  //! Runs a command in the worker (started as program "-apprunner" id programArgs... when none
  //! runs); with wait, waits for the answer and fills the variables given (each optional).
  void SendCommand(const std::string& program, const std::vector<std::string>& programArgs, const std::string& command,
                   const std::string& args, bool wait, std::string* result = nullptr, std::string* meta = nullptr,
                   std::string* error = nullptr);
  //! Starts the worker with the kept program and arguments.
  void RunProcess();
  //! True when the worker whose id is in the block exists.
  bool IsProcessAlive();
  //! Forgets the worker; with sendQuit a running worker is sent "quit" first (without waiting).
  void EndProcess(bool sendQuit);
  //! Local time the worker was last started; 0 after EndProcess.
  TDateTime GetProcessRunAt() const { return fProcessRunAt; }
  //! Called before every start of a worker with its program arguments, which it may change (a
  //! secret that each new worker gets afresh); empty: the arguments stay as given.
  using TStartHook = std::function<void(std::vector<std::string>& programArgs)>;
  void SetStartHook(TStartHook hook) { fStartHook = std::move(hook); }
  //! Bounds a waiting exchange as a whole, restarts included (milliseconds; 0: no bound). Past it
  //! the worker is killed and the exchange raises.
  void SetTimeLimit(uint32_t milliseconds) { fTimeLimit = milliseconds; }

  //! Starts program with the argument vector program, arguments... (no shell, empty environment)
  //! and returns its process id; raises when it cannot be started.
  static pid_t RunProcess(const std::string& program, const std::vector<std::string>& arguments);

private:
  void Exchange(const std::string& command, const std::string& args, bool wait, std::string* result, std::string* meta,
                std::string* error);
  void AwaitEndingWorker();
  void ForgetWorker();
  void KillWorker();

  std::string fID;
  std::string fProgram;
  std::vector<std::string> fProgramArgs;
  TDateTime fProcessRunAt = 0;
  TSharedData* fSharedData = nullptr;
  int32_t fSharedDataHandle = -1;
  sem_t* fCmdSync = nullptr;
  sem_t* fResultSync = nullptr;
  bool fReaped = false;       // the worker in pid was reaped while testing whether it lives
  pid_t fEndingPid = 0;       // a worker that was told to quit and may not be gone yet
  // The worker this channel started. The block's pid is not enough: a worker clears it on its
  // way out, and a parent that read it only then would never reap the worker.
  pid_t fChildPid = 0;
  TStartHook fStartHook;
  uint32_t fTimeLimit = 0;
};

//! The worker side: opens the channel named on the command line and serves its commands.
class KS_COMMON_API TProcessCommunicatorListener : public TObject {
public:
  //! Called with the command, the arguments and the answer variables the parent asked for
  //! (result, meta, error; nullptr when not asked).
  using TCommandCallback = std::function<void(const std::string& command, const std::string& args,
                                              std::string* result, std::string* meta, std::string* error)>;

  //! Opens the shared block and both semaphores of channel id.
  explicit TProcessCommunicatorListener(const std::string& id);
  //! Marks the block Terminate and wakes a waiting parent.
  ~TProcessCommunicatorListener() override;

  //! Serves commands until "quit" (in any case) arrives or waiting fails.
  void OnCommand(const TCommandCallback& callback);
  //! Reports an error to the parent outside a command (for example a failed start-up).
  void SendError(const std::string& text);

private:
  std::string fID;
  TSharedData* fSharedData = nullptr;
  int32_t fSharedDataHandle = -1;
  sem_t* fCmdSync = nullptr;
  sem_t* fResultSync = nullptr;
};

}  // namespace kestrova
