// v8.wrappers.OS.cpp - the static script classes "OS" and "Environment": programs started without
// a shell and reaped in the background, system error texts, the printers of the UI host, and the
// session's login, server, directories, languages, theme, users, locks and storages.
#include "v8.wrappers.classes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/locid.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "Client.Application.h"
#include "Client.Certificate.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.Session.Context.h"
#include "Client.Session.h"
#include "Client.UI.Manager.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Interfaces.Settings.h"
#include "Common.JS.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.UserStatistics.h"
#include "v8.Errors.h"
#include "v8.wrappers.FileSystemPolicy.h"
#include "v8.wrappers.Files.h"
#include "v8.wrappers.KeyValueStorages.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace {

// ---------------------------------------------------------------------------------------------
// Children

//! Collects the children exec started, without blocking the thread that started them: a thread of
//! its own polls exactly those pids (never any other child of the process) until each has ended.
class TReaper {
public:
  // A function-local static is built on first use, so a process that never starts a program never
  // creates the list or its thread.
  static TReaper& Instance() {
    static TReaper reaper;
    return reaper;
  }
  // Called after a successful start. The pid is pushed and the thread created under one lock, so
  // two callers cannot both find the thread missing and start it twice. The thread begins with the
  // first child and then serves all later ones.
  void Add(pid_t pid) {
    {
      std::lock_guard<std::mutex> lock(fLock);
      fPids.push_back(pid);
      if (!fThread.joinable()) fThread = std::thread([this] { Run(); });
    }
    // Wakes a thread idling on an empty list. If it is already polling, the wait there only ends
    // early for a stop, so the new pid is first looked at when the current 20 ms pause is over.
    fWake.notify_one();
  }
  // Runs at process exit. The flag is set under the lock so that the thread cannot miss it between
  // testing its condition and going to sleep. A joinable thread must be joined before its
  // std::thread is destroyed, or the program terminates. Children still running are left alone.
  ~TReaper() {
    {
      std::lock_guard<std::mutex> lock(fLock);
      fStop = true;
    }
    fWake.notify_one();
    if (fThread.joinable()) fThread.join();
  }

private:
  void Run() {
    // The lock is held except while waiting on the condition. Polling under it is short because
    // WNOHANG makes waitpid return at once, so Add is never held up by a long-running child.
    std::unique_lock<std::mutex> lock(fLock);
    while (!fStop) {
      if (fPids.empty()) {
        // With no child to watch, the thread sleeps without a timeout and costs nothing until Add
        // or the destructor signals it. The continue then tests fStop again before any polling.
        fWake.wait(lock, [this] { return fStop || !fPids.empty(); });
        continue;
      }
      for (size_t i = 0; i < fPids.size();) {
        int status = 0;
        // Returns the pid once the child has ended, 0 while it still runs, and -1 on an error.
        // Naming the pid instead of passing -1 keeps the exit statuses of other children for
        // whoever waits for them. The status itself is dropped.
        const pid_t done = ::waitpid(fPids[i], &status, WNOHANG);
        // Ended, or no child of ours any more (collected elsewhere): either way it is off the list.
        if (done == fPids[i] || (done < 0 && errno == ECHILD)) {
          // Order does not matter in the list, so the last pid fills the gap. The index stays
          // where it is, because the pid moved into this slot has not been polled yet: with {10,
          // 11, 12} and 10 ended, the list becomes {12, 11} and 12 is polled next.
          fPids[i] = fPids.back();
          fPids.pop_back();
        } else {
          ++i;
        }
      }
      // Sleeps between rounds only while children remain. The predicate ends the pause early on a
      // stop, so the destructor's join does not have to sit out the full interval.
      if (!fPids.empty()) fWake.wait_for(lock, std::chrono::milliseconds(20), [this] { return fStop; });
    }
  }

  std::mutex fLock;
  std::condition_variable fWake;
  std::vector<pid_t> fPids;
  std::thread fThread;
  bool fStop = false;
};

// One value per thread. Exec writes it only when a start fails, so a later successful start leaves
// the earlier error readable, and a start on a pool thread does not touch the value the script
// thread reads.
thread_local int32_t gLastError = 0;

using K = TScriptMemberKind;
using R = TScriptMemberRow;
using T = TClassTemplate<void>;

std::string Named(const R& row) { return row.Name; }

// ---------------------------------------------------------------------------------------------
// Environment's values

//! The local setting "Style", empty when absent.
std::string Style(TSession& session) {
  // Settings may be missing, which counts as an empty style. The theme flags below compare the
  // result with exact, case-sensitive texts: an empty style is therefore light, neither dark nor
  // system.
  const TRef<ISettingsStorage> settings = session.GetLocalSettings();
  return settings ? VarToStr(settings->ValueDefault("Style", Variant(std::string()))) : std::string();
}

// Removes every slash at the end but keeps the root: "/data/apps//" becomes "/data/apps", while
// "/" and an empty text stay as they are.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

//! The directory of the calling script; a script without a file name has none.
std::string ScriptDir(Tv8Context* c) {
  const std::string path = c->CurrentScriptPath();
  // An empty path is an error here and not an empty result, so that a script evaluated without a
  // file does not build paths from a folder it does not have.
  if (path.empty()) throw EArgumentException("Empty file name: the calling script has no path");
  const size_t slash = path.rfind('/');
  // "/apps/x/main.js" gives "/apps/x"; a bare file name without a slash gives an empty text.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Bounds are inclusive, so a high bound one below the low bound makes an array of no elements.
// Scripts get an empty list and not a null.
Variant EmptyArray() { return Variant::CreateArray(varVariant, 0, -1); }

// Wraps already built script objects into one array. The high bound is inclusive: three objects
// give 0 to 2, none gives 0 to -1, the same empty form as EmptyArray.
Variant ObjectsArray(const std::vector<TRef<Tv8JsObject>>& objects) {
  Variant out = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(objects.size()) - 1);
  for (size_t i = 0; i < objects.size(); ++i)
    out.ArrayPut(static_cast<int32_t>(i), Variant::FromScript(512, static_cast<IBaseInterface*>(objects[i].get())));
  return out;
}

//! The languages ICU knows, each a plain object of its code and English name, made natively: no
//! name goes into script text.
Variant Languages(Tv8Context* c) {
  TSession& session = ScriptSession(c);
  int32_t count = 0;
  // ICU owns this array, so it is neither freed nor changed here; each name is copied before it is
  // edited.
  const icu::Locale* locales = icu::Locale::getAvailableLocales(count);
  std::vector<TRef<Tv8JsObject>> objects;
  objects.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    // ICU writes locale names with underscores, while scripts expect the hyphenated form of
    // language tags: "en_US" is handed out as "en-US".
    std::string code = locales[i].getName();
    for (char& ch : code)
      if (ch == '_') ch = '-';
    icu::UnicodeString display;
    // The display name is always asked for in English, so the list does not vary with the language
    // of the session or the process. ICU delivers UTF-16, which is converted to UTF-8 below.
    locales[i].getDisplayName(icu::Locale::getEnglish(), display);
    std::string name;
    display.toUTF8String(name);
    TRef<Tv8JsObject> o = NewV8jsObject(session);
    o->MakeStrong();  // until the script has the list: a collection while it is built would empty it
    o->Set<std::string>("code", code);
    o->Set<std::string>("name", name);
    objects.push_back(o);
  }
  return ObjectsArray(objects);
}

// Without a logged-in user the answer is no, so the callers need no null test of their own.
bool IsAdministrator(TSession& session) {
  const TSessionUser* user = session.GetLoggedUser();
  return user && user->IsAdministrator();
}

Variant LoggedUsers(Tv8Context* c) {
  TSession& session = ScriptSession(c);
  // The server is asked for the list only when the user is an administrator. Everyone else gets an
  // empty array and no error, as does an administrator whose session delivers no list.
  const TRef<ILoggedUsers> users = IsAdministrator(session) ? session.GetLoggedUsers() : TRef<ILoggedUsers>();
  if (!users) return EmptyArray();
  std::vector<TRef<Tv8JsObject>> objects;
  for (int32_t i = 0; i < users->Count(); ++i) {
    const TRef<ILoggedUserStatistics> u = users->Get(i);
    TRef<Tv8JsObject> o = NewV8jsObject(session);
    o->MakeStrong();  // until the script has the list: a collection between would empty its handle
    o->Set<int64_t>("sid", u->GetSID());
    o->Set<std::string>("id", u->GetID());
    o->Set<std::string>("name", u->GetUserName());
    o->Set<std::string>("label", u->GetLabel());
    o->Set<std::string>("computer", u->GetComputer());
    o->Set<std::string>("ipAddress", u->GetIPAddress());
    o->Set<Tv8DateTime>("lastLoginAt", Tv8DateTime(u->GetLastLoginAt()));
    o->Set<Tv8DateTime>("lastRequestAt", Tv8DateTime(u->GetLastRequestAt()));
    o->Set<int32_t>("bytesSent", static_cast<int32_t>(u->GetBytesSent()));
    o->Set<int32_t>("bytesReceived", static_cast<int32_t>(u->GetBytesReceived()));
    objects.push_back(o);
  }
  return ObjectsArray(objects);
}

// Exactly 32 hexadecimal digits in either case, without braces or hyphens. The loop takes unsigned
// char because isxdigit is undefined for negative values, which a plain char above 127 could have.
bool IsRecordId(const std::string& id) {
  if (id.size() != 32) return false;
  for (unsigned char ch : id)
    if (!std::isxdigit(ch)) return false;
  return true;
}

Variant LockedRecords(Tv8Context* c) {
  TSession& session = ScriptSession(c);
  // The same gate as in LoggedUsers: without administrator rights no list is requested and the
  // script sees an empty array.
  const TRef<IRecordLockInfos> locks = IsAdministrator(session) ? session.GetLockedRecords() : TRef<IRecordLockInfos>();
  if (!locks) return EmptyArray();
  // Fetched once before the loop and used only to make lock owners readable. If it is missing, or
  // does not know a name, the lock's own user text is shown unchanged.
  const TRef<TUsers> users = session.GetUsers();
  std::vector<TRef<Tv8JsObject>> objects;
  for (int32_t i = 0; i < locks->Count(); ++i) {
    const TRef<IRecordLockInfo> lock = locks->Get(i);
    const std::string id = lock->GetID();
    // The id goes into script text: only a record id does.
    if (!IsRecordId(id)) throw Exception("The server listed a record lock whose id is no record id: " + JSQuotedString(id));
    std::string user = lock->GetUser();
    // A known user appears as name and label, for example "jd (Jane)". The name is read from the
    // user record found, not from the lock.
    if (TUser* known = users ? users->GetByName(user) : nullptr) user = known->GetName() + " (" + known->GetLabel() + ")";
    TRef<Tv8JsObject> o = NewV8jsObject(session);
    o->MakeStrong();  // until the script has the list: each unlock function's evaluation may collect
    o->Set<std::string>("dataclass", lock->GetCls());
    o->Set<std::string>("id", id);
    o->Set<std::string>("lockUser", user);
    o->Set<std::string>("lockComputer", lock->GetComp());
    o->Set<std::string>("lockIP", lock->GetIPAddress());
    o->Set<std::string>("lockTime", DateTimeToStr(lock->GetLockDate()));
    // Builds a script function with the id baked into its text, so a script can call unlock() on
    // an entry without arguments. It goes through env.unlockRecord, where the administrator check
    // is made again at the time of the call. Renaming that member would break this text without a
    // compile error.
    const TRef<Tv8Function> unlock = JSEval<TRef<Tv8Function>>(
        session, session.AppsRootDir() + "__unlockRecord.js", "()=> env.unlockRecord(" + JSQuotedString(id) + ")");
    o->Set<TRef<Tv8Function>>("unlock", unlock);
    objects.push_back(o);
  }
  return ObjectsArray(objects);
}

// Scripts can call this directly with any id, not only through the functions LockedRecords hands
// out, so the right is checked here and a refusal is thrown before anything is sent.
void UnlockRecord(Tv8Context* c, const std::string& id) {
  TSession& session = ScriptSession(c);
  if (!IsAdministrator(session))
    throw Tv8Exception(v8ErrorRefused, "Forced unlocking of records is reserved for administrators only!");
  // The session takes a list of locks, so a list with a single entry is built. Only the id is
  // filled in; user, computer and time are left unset.
  TRef<TRecordLockInfos> locks = MakeRef<TRecordLockInfos>();
  locks->Add()->SetID(id);
  session.RecordsUnlock(true, TRef<IRecordLockInfos>(locks.get()));
}

Variant Certificates(Tv8Context* c) {
  const TRef<TCertificates> list = ScriptSession(c).GetCertificates();
  // A missing list counts as empty: the high bound becomes -1 and the loop does not run.
  const int32_t count = list ? list->Count() : 0;
  Variant out = Variant::CreateArray(varVariant, 0, count - 1);
  for (int32_t i = 0; i < count; ++i) out.ArrayPut(i, TTypeHelper::ObjectToVariant(list->Get(i)));
  return out;
}

template <class V>
void Static(T* t, const R& r, std::function<V(Tv8Context*)> get) {
  // Registers a read-only property: the empty braces stand where a setter would go. The row
  // supplies the name and the type declaration, the caller only the getter.
  As<TEnvJS>(t)->StaticProperty<V>(r.Name, std::move(get), {}, r.Declaration);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// OS

int32_t TOSJS::Exec(const std::string& program, const std::vector<std::string>& args) {
  // Without a separate start path, the program text serves both as the file to start and as the
  // program's own name in argv[0].
  return Exec(program, program, args);
}

// Starts the file at start and passes program as argv[0], so the child sees the name the script
// wrote and not the resolved path. The result is 0 once the child has been started, otherwise the
// system's error number. It never is the child's exit code, since nobody waits for the child here.
int32_t TOSJS::Exec(const std::string& start, const std::string& program, const std::vector<std::string>& args) {
  // Code a confined run may run: readable and in no writable entry; the path checked is the path
  // started, so that no link changed in between redirects the start.
  const std::string path = FileSystemPolicy().IsConfined() ? FileSystemPolicy().CheckRunCode(start) : start;
  // Owns the argument texts until the spawn call is over. The list must be complete before
  // pointers are taken from it, as a later insertion could move the strings and leave argv
  // dangling.
  std::vector<std::string> texts;
  texts.reserve(args.size() + 1);
  texts.push_back(program);
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Each argument stays one argv entry, since no shell splits or expands it: program "tool" with
  // {"-a", "b c"} gives "tool", "-a", "b c" and the closing null that posix_spawn needs to find
  // the end.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  // An environment holding only the terminator: the child inherits no variables, not even PATH or
  // HOME.
  char* envp[] = {nullptr};
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the path is taken as it is, never searched along PATH.
  const int result = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp);
  // posix_spawn returns the error number directly and does not report through errno. On failure
  // there is no child, so nothing may be given to the reaper.
  if (result != 0) {
    gLastError = result;
    return result;
  }
  // Every started child has to be handed over, or it would stay a zombie after its end until this
  // process exits.
  TReaper::Instance().Add(pid);
  return 0;
}

int32_t TOSJS::LastError() noexcept { return gLastError; }

// Turns an errno value into the system's text, for example 2 into "No such file or directory" on
// Linux.
std::string TOSJS::ErrorMessage(int32_t code) { return std::system_category().message(code); }

//! Where a program is started from: a relative path from the calling script's folder, as every
//! path a script gives; an empty text as it is (no program).
std::string ProgramPath(Tv8Context* c, const std::string& program) {
  // Has to run on the script thread, because it reads the path of the calling script. A bare name
  // such as "tool" also refers to the script's folder and is not looked up along PATH.
  return program.empty() ? program : ScriptRelativePath(c, program);
}

// Binds one row of the member table to its native code. The name picks the branch, while the
// spelling, declaration and async flag come from the row. The comparison is case-sensitive, and
// each name in the table needs a branch here.
void OSMemberRow(T* t, const R& r) {
  auto* c = As<TOSJS>(t);
  const std::string name = Named(r);
  if (name == "exec") {
    c->StaticFunction<int32_t, std::string, TOpenArray<std::string>>(
        r.Name, [](Tv8Context* x, const std::string& program, const std::vector<std::string>& args) {
          // The resolved path is what gets started; the text as the script wrote it becomes
          // argv[0].
          return TOSJS::Exec(ProgramPath(x, program), program, args);
        },
        r.Declaration, r.Async);
  } else if (name == "execAsync") {
    // The start runs on a pool task; its path is taken here, on the script thread.
    c->StaticFunction<TRef<Tv8Promise>, std::string, TOpenArray<std::string>>(
        r.Name, [](Tv8Context* x, const std::string& program, const std::vector<std::string>& args) {
          // The task yields its result as text, and TAsyncResult::Integer says how the promise
          // presents it. Everything is captured by value, because the parameters are references
          // that need not outlive this call, while the task runs later.
          return RunFileAsync(
              x, nullptr,
              [start = ProgramPath(x, program), program, args] {
                return std::to_string(TOSJS::Exec(start, program, args));
              },
              TAsyncResult::Integer);
        },
        r.Declaration);
  } else if (name == "createShortcut") {
    // Registered with its full signature so that scripts find the member and get a clear refusal
    // instead of an undefined function.
    c->StaticFunction<bool, std::string, std::string, std::string, std::string>(
        r.Name, [](Tv8Context*, const std::string&, const std::string&, const std::string&, const std::string&) -> bool {
          throw Tv8Exception(v8ErrorRefused, "os.createShortcut() is not supported on this platform.");
        },
        r.Declaration, r.Async);
  } else if (name == "halt") {
    c->StaticFunction<void>(r.Name, [](Tv8Context*) {}, r.Declaration, r.Async);
  } else if (name == "lastError") {
    c->StaticProperty<int32_t>(r.Name, [](Tv8Context*) { return TOSJS::LastError(); }, {}, r.Declaration);
  } else if (name == "lastErrorMessage") {
    c->StaticProperty<std::string>(
        r.Name, [](Tv8Context*) { return TOSJS::ErrorMessage(TOSJS::LastError()); }, {}, r.Declaration);
  } else if (name == "errorMessage") {
    c->StaticFunction<std::string, int32_t>(
        r.Name, [](Tv8Context*, const int32_t& code) { return TOSJS::ErrorMessage(code); }, r.Declaration, r.Async);
  } else if (name == "print") {
    c->StaticFunction<bool, std::string, TOpenArray<std::string>>(
        r.Name, [](Tv8Context*, const std::string&, const std::vector<std::string>&) -> bool {
          throw Exception("Cannot call op.print(path) cannot be called on this platform");
        },
        r.Declaration, r.Async);
  } else if (name == "selectPrinter") {
    c->StaticFunction<std::string>(
        r.Name, [](Tv8Context* x) { return ScriptSession(x).GetUIManager()->SelectPrinter(); }, r.Declaration, r.Async);
  } else if (name == "printers") {
    c->StaticProperty<std::vector<std::string>>(
        r.Name,
        [](Tv8Context* x) {
          // The UI host answers with a variant. Anything but an array is taken as no printers, and
          // the loop uses the array's own bounds, so it does not depend on a low bound of 0.
          const Variant answer = ScriptSession(x).GetUIManager()->Printers();
          std::vector<std::string> names;
          if (answer.IsArray())
            for (int32_t i = answer.ArrayLowBound(); i <= answer.ArrayHighBound(); ++i)
              names.push_back(VarToStr(answer.ArrayGet(i)));
          return names;
        },
        {}, r.Declaration);
  } else if (name == "defaultPrinter") {
    // The one property of this class with a setter; assigning to it passes the name on to the UI
    // host.
    c->StaticProperty<std::string>(
        r.Name, [](Tv8Context* x) { return ScriptSession(x).GetUIManager()->GetDefaultPrinter(); },
        [](Tv8Context* x, const std::string& v) { ScriptSession(x).GetUIManager()->SetDefaultPrinter(v); },
        r.Declaration);
  } else {
    // Reached when the table holds a name this chain does not handle. Throwing during registration
    // shows the mismatch at once, not when a script first uses the member.
    throw EAssertionFailed("OS has no member " + name);
  }
}

// ---------------------------------------------------------------------------------------------
// Environment

void EnvironmentMemberRow(T* t, const R& r) {
  // The name is looked up in three tables by result type, then in the chain of members that need
  // their own types. The tables are static and built on the first call, so their getters capture
  // nothing and take the session from the context they are given.
  const std::string name = Named(r);
  using S = std::string;
  // Texts of the session and of the process.
  static const std::vector<std::pair<std::string, std::function<S(Tv8Context*)>>> texts = {
      {"host", [](Tv8Context* c) { return ScriptSession(c).LoginHost(); }},
      // A script never reads the login's secrets: any stored application could pass them on.
      {"password", [](Tv8Context*) { return S(); }},
      {"logintoken", [](Tv8Context*) { return S(); }},
      {"systemId", [](Tv8Context* c) { return ScriptSession(c).GetSystemId(); }},
      {"systemName", [](Tv8Context* c) { return ScriptSession(c).GetSystemName(); }},
      {"systemVersion", [](Tv8Context* c) { return ScriptSession(c).GetSystemVersion(); }},
      {"exeName", [](Tv8Context*) { return Environment().ApplicationFileName(); }},
      {"VSCode", [](Tv8Context*) { return Environment().GetVSCodePath(); }},
      {"language", [](Tv8Context* c) { return S(ScriptSession(c).GetLanguage()); }},
      {"workspace", [](Tv8Context* c) { return WithoutTrailingSlash(ScriptSession(c).CacheRootDir()); }},
      {"rootDir", [](Tv8Context* c) { return ScriptSession(c).CacheRootDir(); }},
      {"rootAppDir", [](Tv8Context* c) { return WithoutTrailingSlash(ScriptSession(c).AppsRootDir()); }},
      {"rootClassDir", [](Tv8Context* c) { return WithoutTrailingSlash(ScriptSession(c).ClassRootDir()); }},
      {"scriptDir", [](Tv8Context* c) { return ScriptDir(c); }},
      {"dir", [](Tv8Context* c) { return ScriptDir(c); }},
      {"path", [](Tv8Context* c) { return c->CurrentScriptPath(); }},
      {"scriptPath", [](Tv8Context* c) { return c->CurrentScriptPath(); }},
      {"tmpdir", [](Tv8Context*) { return Environment().TemporaryDir(); }},
      {"tempDirectory", [](Tv8Context*) { return Environment().TemporaryDir(); }},
      {"picturesDirectory", [](Tv8Context*) { return UserDirectory("PICTURES"); }},
      {"musicDirectory", [](Tv8Context*) { return UserDirectory("MUSIC"); }},
      {"videosDirectory", [](Tv8Context*) { return UserDirectory("VIDEOS"); }},
      {"documentsDirectory", [](Tv8Context*) { return UserDirectory("DOCUMENTS"); }},
      {"downloadsDirectory", [](Tv8Context*) { return UserDirectory("DOWNLOAD"); }},
  };
  for (const auto& [n, get] : texts)
    if (n == name) return Static<S>(t, r, get);
  // The theme flags are not exclusive: light means anything but "Dark", so with the style "Auto"
  // both isLightTheme and isSystemTheme are true.
  static const std::vector<std::pair<std::string, std::function<bool(Tv8Context*)>>> flags = {
      {"isDebuggerMode", [](Tv8Context* c) { return c->IsDebugging(); }},
      {"serverHasCommand", [](Tv8Context* c) { return ScriptSession(c).GetServerHasCommand(); }},
      {"isLightTheme", [](Tv8Context* c) { return Style(ScriptSession(c)) != "Dark"; }},
      {"isDarkTheme", [](Tv8Context* c) { return Style(ScriptSession(c)) == "Dark"; }},
      {"isSystemTheme", [](Tv8Context* c) { return Style(ScriptSession(c)) == "Auto"; }},
  };
  for (const auto& [n, get] : flags)
    if (n == name) return Static<bool>(t, r, get);
  // These lists are assembled anew by each call of the getter, so a script reading one in a loop
  // should keep the result in a variable.
  static const std::vector<std::pair<std::string, std::function<Variant(Tv8Context*)>>> values = {
      {"languages", &Languages},
      {"loggedUsers", &LoggedUsers},
      {"lockedRecords", &LockedRecords},
      {"certificates", &Certificates},
  };
  for (const auto& [n, get] : values)
    if (n == name) return Static<Variant>(t, r, get);
  auto* e = As<TEnvJS>(t);
  if (name == "user") {
    e->StaticProperty<TGrantee*>(
        r.Name,
        [](Tv8Context* c) -> TGrantee* {
          TSession& session = ScriptSession(c);
          const TSessionUser* logged = session.GetLoggedUser();
          // Users are fetched only when someone is logged in. Without a login or a user list the
          // property is null.
          const TRef<TUsers> users = logged ? session.GetUsers() : TRef<TUsers>();
          return users ? users->GetGranteeByID(logged->GetID()) : nullptr;
        },
        {}, r.Declaration);
  } else if (name == "args") {
    e->StaticProperty<TApplicationArguments*>(
        r.Name, [](Tv8Context* c) { return ScriptSession(c).ApplicationArguments().get(); }, {}, r.Declaration);
  } else if (name == "serverStorage") {
    // The getter creates a new storage object on each call, bound to the session of the calling
    // script; the two storages below work alike.
    e->StaticProperty<TServerStorageJS*>(
        r.Name, [](Tv8Context* c) { return New<TServerStorageJS>(ScriptSession(c)); }, {}, r.Declaration);
  } else if (name == "localStorage") {
    e->StaticProperty<TLocalStorageJS*>(
        r.Name, [](Tv8Context* c) { return New<TLocalStorageJS>(ScriptSession(c)); }, {}, r.Declaration);
  } else if (name == "sessionStorage") {
    e->StaticProperty<TSessionStorageJS*>(
        r.Name, [](Tv8Context* c) { return New<TSessionStorageJS>(ScriptSession(c)); }, {}, r.Declaration);
  } else if (name == "unlockRecord") {
    // The functions LockedRecords attaches to its entries call this member by name.
    e->StaticFunction<void, std::string>(r.Name, &UnlockRecord, r.Declaration, r.Async);
  } else if (name == "tmpfile" || name == "getTmpFile" || name == "getTempFile") {
    // Three spellings of one function, kept together so that they cannot drift apart.
    e->StaticFunction<std::string, std::string>(
        r.Name, [](Tv8Context*, const std::string& ext) { return TemporaryFile(ext); }, r.Declaration, r.Async);
  } else {
    throw EAssertionFailed("Environment has no member " + name);
  }
}

}  // namespace kestrova
