// Common.ProcessCommunication.cpp - the worker-process channel.
//
// The block has no lock: the semaphores order the accesses. The parent writes the block only
// before posting the command semaphore and reads it only after the result semaphore was posted;
// the worker the other way round. The parent owns the names of the block and the semaphores.
#include "Common.ProcessCommunication.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "Common.Environment.h"
#include "Common.Log.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"

namespace kestrova {

namespace {

constexpr size_t cCommandMax = 16384;
constexpr size_t cMetaMax = 8193;
constexpr uint32_t cRunningWait = 1000;
constexpr uint32_t cStartWait = 10000;
constexpr int cMaxRestarts = 2;

// Cuts to at most max code units without leaving half of a surrogate pair behind.
void CutUnits(std::u16string& s, size_t max) {
  if (s.size() <= max) return;
  s.resize(max);
  if (!s.empty() && s.back() >= 0xD800 && s.back() <= 0xDBFF) s.pop_back();
}

// Writes s (already within the area's limit) and its terminating 0.
template <size_t N>
void PutText(char16_t (&area)[N], std::u16string s) {
  CutUnits(s, N - 1);
  std::memcpy(area, s.data(), s.size() * sizeof(char16_t));
  area[s.size()] = 0;
}

template <size_t N>
std::string GetText(const char16_t (&area)[N]) {
  return SharedText(area, N);
}

// ---- temporary files: in the program's private temporary folder, created exclusively (0600) ----

std::string WriteTemporaryFile(const std::string& text) {
  std::string path = TemporaryFile();
  TFileStream f(path, fmCreate | fmExclusivePrivate);
  f.WriteString(text);
  return path;
}

// The whole file as text; the file is deleted afterwards (a failure to delete is ignored).
std::string ReadAndDeleteFile(const std::string& path) {
  std::string text;
  try {
    TFileStream f(path, fmOpenRead);
    text = f.ReadAll();
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  ::unlink(path.c_str());
  return text;
}

// A log line that cannot be written must not stop the channel.
void LogOperation(const std::string& text) {
  try {
    Log()->LogOperation(text);
  } catch (const std::exception&) {
  }
}

// Sizes (when creating) and maps the object open on fd; closes fd on failure, keeping errno.
bool MapSharedMemory(int fd, bool create, int32_t& handle, TSharedData*& data) {
  void* p = MAP_FAILED;
  if (!create || ::ftruncate(fd, sizeof(TSharedData)) == 0)
    p = ::mmap(nullptr, sizeof(TSharedData), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  handle = fd;
  data = static_cast<TSharedData*>(p);
  return true;
}

// True when the object behind the path (a shared-memory or semaphore name as the system keeps
// it) belongs to our user; errno is left as EEXIST otherwise.
bool OwnedByUs(const char* path) {
  struct stat st;
  const bool ours = ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  errno = EEXIST;
  return ours;
}

std::string StripSlash(const std::string& id) { return !id.empty() && id[0] == '/' ? id.substr(1) : id; }

void DrainSync(sem_t* sem) {
  while (sem != nullptr && ::sem_trywait(sem) == 0) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Low-level operations

bool CreateSharedMemory(const std::string& id, int32_t& handle, TSharedData*& data) {
  handle = -1;
  data = nullptr;
  // Created exclusively: a block someone else made (and could read or write) is never used. A
  // name of our own left by a process that died is taken back.
  int fd = ::shm_open(id.c_str(), O_CREAT | O_EXCL | O_RDWR, S_IRUSR | S_IWUSR);
  if (fd < 0 && errno == EEXIST && OwnedByUs(("/dev/shm/" + StripSlash(id)).c_str())) {
    ::shm_unlink(id.c_str());
    fd = ::shm_open(id.c_str(), O_CREAT | O_EXCL | O_RDWR, S_IRUSR | S_IWUSR);
  }
  return fd >= 0 && MapSharedMemory(fd, true, handle, data);
}

bool OpenSharedMemory(const std::string& id, int32_t& handle, TSharedData*& data) {
  handle = -1;
  data = nullptr;
  int fd = ::shm_open(id.c_str(), O_RDWR, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  // Only a block of our own user that nobody else can reach.
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    errno = EACCES;
    return false;
  }
  return MapSharedMemory(fd, false, handle, data);
}

void CloseSharedMemory(const std::string& id, int32_t handle, TSharedData* data, bool remove) {
  if (data != nullptr) ::munmap(data, sizeof(TSharedData));
  if (handle >= 0) ::close(handle);
  if (remove) ::shm_unlink(id.c_str());
}

sem_t* CreateSync(const std::string& name) {
  const std::string path = "/" + name;
  sem_t* s = ::sem_open(path.c_str(), O_CREAT | O_EXCL, S_IRUSR | S_IWUSR, 0);
  if (s == SEM_FAILED && errno == EEXIST && OwnedByUs(("/dev/shm/sem." + name).c_str())) {
    ::sem_unlink(path.c_str());
    s = ::sem_open(path.c_str(), O_CREAT | O_EXCL, S_IRUSR | S_IWUSR, 0);
  }
  return s == SEM_FAILED ? nullptr : s;
}

sem_t* OpenSync(const std::string& name) {
  sem_t* s = ::sem_open(("/" + name).c_str(), 0);
  return s == SEM_FAILED ? nullptr : s;
}

void SignalSync(sem_t* sem) {
  if (sem != nullptr) ::sem_post(sem);
}

EWaitResult WaitSync(sem_t* sem, uint32_t timeout) {
  if (sem == nullptr) return wrError;
  if (timeout == cInfinite) return ::sem_wait(sem) == 0 ? wrSignaled : wrError;
  if (timeout == 0) return ::sem_trywait(sem) == 0 ? wrSignaled : wrError;
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += timeout / 1000;
  until.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  if (::sem_timedwait(sem, &until) == 0) return wrSignaled;
  return errno == ETIMEDOUT ? wrTimeout : wrError;
}

void CloseSync(const std::string& name, sem_t* sem, bool remove) {
  if (sem != nullptr) ::sem_close(sem);
  if (remove) ::sem_unlink(("/" + name).c_str());
}

std::string SharedText(const char16_t* area, size_t units) {
  size_t n = 0;
  while (n < units && area[n] != 0) ++n;
  return Utf16ToUtf8(std::u16string_view(area, n));
}

namespace {
// An argument as the log shows it; secretNext tells whether the next argument is a secret value.
std::string MaskedSwitch(const std::string& arg, bool& secretNext) {
  secretNext = false;
  if (arg.size() < 2 || arg[0] != '-') return arg;
  std::string_view name(arg);
  name.remove_prefix(name.size() > 2 && name[1] == '-' ? 2 : 1);
  const size_t colon = name.find_first_of(":=");
  const std::string_view key = name.substr(0, colon);
  const bool secret = SameText(key, "logintoken") || SameText(key, "password");
  if (!secret) return arg;
  if (colon == std::string_view::npos) {
    secretNext = true;
    return arg;
  }
  return arg.substr(0, arg.size() - (name.size() - colon - 1)) + "****";
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// TProcessCommunicator

TProcessCommunicator::TProcessCommunicator(const std::string& id) : fID(id), fProcessRunAt(Now()) {
  if (!CreateSharedMemory(fID, fSharedDataHandle, fSharedData))
    throw Exception("Failed to create shared memory at \"" + fID + "\". Error: " + std::to_string(errno));
  std::memset(fSharedData, 0, sizeof(TSharedData));
  const std::string names[2] = {fID + "Command", fID + "Result"};
  sem_t** syncs[2] = {&fCmdSync, &fResultSync};
  for (int i = 0; i < 2; ++i) {
    *syncs[i] = CreateSync(names[i]);
    if (*syncs[i] != nullptr) continue;
    int e = errno;
    if (fCmdSync != nullptr) CloseSync(names[0], fCmdSync, true);
    CloseSharedMemory(fID, fSharedDataHandle, fSharedData, true);
    throw Exception("Failed to create named events/semaphores \"/" + names[i] + ":" + fID +
                    "\". Error: " + std::to_string(e));
  }
}

TProcessCommunicator::~TProcessCommunicator() {
  try {
    EndProcess(true);
  } catch (...) {
    // The channel goes away in any case; a worker that cannot be told still loses its channel.
  }
  CloseSync(fID + "Command", fCmdSync, true);
  CloseSync(fID + "Result", fResultSync, true);
  CloseSharedMemory(fID, fSharedDataHandle, fSharedData, true);
}

pid_t TProcessCommunicator::RunProcess(const std::string& program, const std::vector<std::string>& arguments) {
  // The values of secret switches (a login token, a password) never reach the log.
  std::string line = "ProcessCommunicator.RunProcess \"" + program + "\"";
  bool secretNext = false;
  for (const std::string& a : arguments) {
    line += " ";
    if (secretNext) {
      line += "****";
      secretNext = false;
    } else {
      line += MaskedSwitch(a, secretNext);
    }
  }
  LogOperation(line);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp);
  if (rc != 0)
    throw Exception("ProcessCommunicator => Failed to create process \"" + program + "\". Error: " + std::strerror(rc));
  return pid;
}

void TProcessCommunicator::RunProcess() {
  if (fStartHook) fStartHook(fProgramArgs);
  std::vector<std::string> args{"-apprunner", fID};
  args.insert(args.end(), fProgramArgs.begin(), fProgramArgs.end());
  pid_t pid = RunProcess(fProgram, args);
  fSharedData->pid = pid;
  fChildPid = pid;
  fReaped = false;
  fProcessRunAt = Now();
}

bool TProcessCommunicator::IsProcessAlive() {
  if (fSharedData == nullptr || fSharedData->pid == 0) return false;
  pid_t pid = fSharedData->pid;
  // A worker that died stays a zombie until reaped, and a zombie passes the signal test.
  if (fReaped) return false;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    fReaped = true;
    return false;
  }
  if (r == 0) return true;  // our child, still running
  // Not our child (or already reaped elsewhere): ask whether the process exists.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void TProcessCommunicator::ForgetWorker() {
  pid_t pid = fChildPid;
  fChildPid = 0;
  fSharedData->pid = 0;
  if (pid == 0 || fReaped) return;
  // The worker ends on its own; reap it when it does, so that no zombie is left behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void TProcessCommunicator::KillWorker() {
  const pid_t pid = fChildPid;
  if (pid != 0 && !fReaped) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  fReaped = true;
  fChildPid = 0;
  fSharedData->pid = 0;
  fProcessRunAt = 0;
}

void TProcessCommunicator::EndProcess(bool sendQuit) {
  if (fSharedData != nullptr) {
    if (sendQuit && IsProcessAlive()) Exchange("quit", "", false, nullptr, nullptr, nullptr);
    ForgetWorker();
  }
  fProcessRunAt = 0;
}

// A worker told to quit (or that reported its end) still takes its "quit" and, on its way out,
// marks the block and posts the result semaphore once more. Writing the next request before it
// is gone would let it take that request, or let its last post pass for the next answer.
void TProcessCommunicator::AwaitEndingWorker() {
  pid_t pid = fEndingPid;
  fEndingPid = 0;
  if (pid == 0) return;
  bool gone = false;
  bool ourChild = false;
  for (int i = 0; i < 1000 && !gone; ++i) {  // about 5 s at most
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    ourChild = ourChild || r == 0;
    // Reaped now, or not (or no longer) our child to reap and no process has its id.
    gone = r == pid || (r < 0 && ::kill(pid, 0) != 0 && errno == ESRCH);
    if (!gone) ::usleep(5000);
  }
  if (!gone && ourChild) {
    // A worker that ignores its "quit" would compete with its successor for the commands.
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if (fSharedData->pid == pid) fSharedData->pid = 0;
  if (fChildPid == pid) fChildPid = 0;
}

void TProcessCommunicator::SendCommand(const std::string& program, const std::vector<std::string>& programArgs,
                                       const std::string& command, const std::string& args, bool wait,
                                       std::string* result, std::string* meta, std::string* error) {
  fProgram = program;
  fProgramArgs = programArgs;
  Exchange(command, args, wait, result, meta, error);
}

void TProcessCommunicator::Exchange(const std::string& command, const std::string& args, bool wait,
                                    std::string* result, std::string* meta, std::string* error) {
  if (fSharedData == nullptr) return;
  std::u16string command16 = Utf8ToUtf16(command);
  if (command16.size() > cCommandMax)
    throw EArgumentException("The worker command is longer than " + std::to_string(cCommandMax) + " characters");
  std::u16string args16 = Utf8ToUtf16(args);
  const bool argsInFile = args16.size() > cSharedTextMax;
  std::string argsFile;

  AwaitEndingWorker();
  // Writes the request into the block; done again for a restarted worker, because the dead one
  // may have taken (and deleted) the arguments file already.
  auto writeRequest = [&] {
    DrainSync(fResultSync);  // answers nobody waited for must not be read as this one's
    // A command posted for a worker that never took it must not run twice in the next one.
    if (fSharedData->pid == 0) DrainSync(fCmdSync);
    TSharedData& d = *fSharedData;
    d.flags = 0;
    d.status = TSharedData::None;
    if (meta != nullptr) d.Include(TSharedData::NeedMeta);
    if (result != nullptr) d.Include(TSharedData::NeedResult);
    if (error != nullptr) d.Include(TSharedData::NeedError);
    PutText(d.command, command16);
    if (argsInFile) {
      if (!argsFile.empty()) ::unlink(argsFile.c_str());
      argsFile = WriteTemporaryFile(args);
      d.Include(TSharedData::ArgsInFile);
      PutText(d.args, Utf8ToUtf16(argsFile));
    } else {
      d.Include(TSharedData::ArgsInMemory);
      PutText(d.args, args16);
    }
  };
  writeRequest();

  uint32_t waitMs = cRunningWait;
  if (fSharedData->pid == 0) {
    waitMs = cStartWait;
    RunProcess();
  }
  SignalSync(fCmdSync);
  const bool isQuit = SameText(command, "quit");
  if (isQuit) fEndingPid = fChildPid;
  if (!wait) return;

  int restarts = 0;
  const auto startedAt = std::chrono::steady_clock::now();
  for (;;) {
    bool restart = false;
    uint32_t step = waitMs;
    if (fTimeLimit != 0) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt);
      if (spent.count() >= fTimeLimit) {
        // A run that never ends would hold its caller for good: the worker goes, the next command starts another.
        KillWorker();
        if (!argsFile.empty()) ::unlink(argsFile.c_str());
        const std::string limit = fTimeLimit % 1000 == 0 ? std::to_string(fTimeLimit / 1000) + " s"
                                                            : std::to_string(fTimeLimit) + " ms";
        throw Exception(fProgram + " did not answer within " + limit + "; the worker process was ended.");
      }
      step = std::min<uint32_t>(step, fTimeLimit - static_cast<uint32_t>(spent.count()));
    }
    EWaitResult r = WaitSync(fResultSync, step);
    if (r == wrError) return;  // interrupted: nothing is read back
    if (r == wrSignaled) {
      uint8_t status = fSharedData->status;
      if (status == TSharedData::ResultInMemory || status == TSharedData::ResultInFile ||
          status == TSharedData::ErrorInMemory || (status == TSharedData::Terminate && isQuit))
        break;
      if (status == TSharedData::Terminate) {
        // The worker ended without taking this command: like a dead worker, not like an answer.
        restart = true;
      } else if (status == TSharedData::Restart) {
        restart = true;
        restarts = 0;
      }
    } else {
      restart = !IsProcessAlive();
    }
    if (!restart) {
      waitMs = cRunningWait;
      continue;
    }
    if (restarts == cMaxRestarts) {
      if (!argsFile.empty()) ::unlink(argsFile.c_str());
      throw Exception(fProgram + " wroker process is dead and cannot be restarted!");
    }
    ++restarts;
    EndProcess(false);
    writeRequest();
    RunProcess();
    // The command the dead worker took is gone with it: the new worker needs it posted again.
    SignalSync(fCmdSync);
    waitMs = cStartWait;
  }

  const TSharedData& d = *fSharedData;
  if (d.status == TSharedData::Terminate && fEndingPid == 0) fEndingPid = fChildPid;
  switch (d.status) {
    case TSharedData::ErrorInMemory:
      if (error != nullptr) *error = GetText(d.result);
      break;
    case TSharedData::ResultInMemory:
      if (meta != nullptr) *meta = GetText(d.meta);
      if (result != nullptr) *result = GetText(d.result);
      break;
    case TSharedData::ResultInFile: {
      if (meta != nullptr) *meta = GetText(d.meta);
      std::string text = ReadAndDeleteFile(GetText(d.result));
      if (result != nullptr) *result = std::move(text);
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// TProcessCommunicatorListener

TProcessCommunicatorListener::TProcessCommunicatorListener(const std::string& id) : fID(id) {
  if (!OpenSharedMemory(fID, fSharedDataHandle, fSharedData))
    throw Exception("Failed to create shared memory at \"" + fID + "\". Error: " + std::to_string(errno));
  fCmdSync = OpenSync(fID + "Command");
  if (fCmdSync != nullptr) fResultSync = OpenSync(fID + "Result");
  if (fResultSync == nullptr) {
    int e = errno;
    CloseSync(fID + "Command", fCmdSync, false);
    fCmdSync = nullptr;
    CloseSharedMemory(fID, fSharedDataHandle, fSharedData, false);
    fSharedData = nullptr;
    throw Exception("Failed to create named events/semaphores for \"" + fID + "\". Error: " + std::to_string(e));
  }
}

TProcessCommunicatorListener::~TProcessCommunicatorListener() {
  bool wake = true;
  if (fSharedData != nullptr) {
    // A worker that asked to be restarted must not clear the id of its successor.
    if (fSharedData->pid == ::getpid()) fSharedData->pid = 0;
    // Only a parent still waiting for an answer needs waking. An answer already in the block (an
    // error sent just before ending) was posted when written and stays readable; posting again
    // would leave a wake-up behind for the parent's next exchange.
    wake = fSharedData->status == TSharedData::None;
    if (wake) fSharedData->status = TSharedData::Terminate;
    // The parent owns the name: a worker started later opens the same block again.
    CloseSharedMemory(fID, fSharedDataHandle, fSharedData, false);
  }
  if (fResultSync != nullptr) {
    if (wake) SignalSync(fResultSync);
    CloseSync(fID + "Result", fResultSync, false);
  }
  CloseSync(fID + "Command", fCmdSync, false);
}

void TProcessCommunicatorListener::SendError(const std::string& text) {
  if (fSharedData == nullptr) return;
  fSharedData->status = TSharedData::ErrorInMemory;
  PutText(fSharedData->result, Utf8ToUtf16(text));
  SignalSync(fResultSync);
}

void TProcessCommunicatorListener::OnCommand(const TCommandCallback& callback) {
  if (fSharedData == nullptr) return;
  TSharedData& d = *fSharedData;
  for (;;) {
    if (WaitSync(fCmdSync, cInfinite) != wrSignaled) return;
    std::string command = GetText(d.command);
    LogOperation("Processing Command: " + command);
    if (SameText(command, "quit")) {
      d.status = TSharedData::Terminate;
      SignalSync(fResultSync);
      return;
    }
    std::string result, meta, error;
    try {
      std::string args = GetText(d.args);
      if (d.Has(TSharedData::ArgsInFile)) args = ReadAndDeleteFile(args);
      if (callback)
        callback(command, args, d.Has(TSharedData::NeedResult) ? &result : nullptr,
                 d.Has(TSharedData::NeedMeta) ? &meta : nullptr, d.Has(TSharedData::NeedError) ? &error : nullptr);
      if (error.empty()) {
        std::u16string result16 = Utf8ToUtf16(result);
        if (result16.size() > cSharedTextMax) {
          PutText(d.result, Utf8ToUtf16(WriteTemporaryFile(result)));
          d.status = TSharedData::ResultInFile;
        } else {
          PutText(d.result, result16);
          d.status = TSharedData::ResultInMemory;
        }
      }
    } catch (const std::exception& e) {
      // A failing command is answered as an error; the worker goes on serving.
      error = *e.what() != 0 ? e.what() : "The worker command failed";
    } catch (...) {
      error = "The worker command failed";
    }
    if (!error.empty()) {
      std::u16string error16 = Utf8ToUtf16(error);
      CutUnits(error16, cSharedTextMax);
      PutText(d.result, error16);
      d.status = TSharedData::ErrorInMemory;
    }
    std::u16string meta16 = Utf8ToUtf16(meta);
    CutUnits(meta16, cMetaMax);
    PutText(d.meta, meta16);
    SignalSync(fResultSync);
  }
}

}  // namespace kestrova
