// v8.Engine.cpp - module v8, the engine: the process platform, the isolate of each thread, the
// class and function registry, and the class lookup for native objects.
#include "v8.Engine.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <unordered_set>

#include <unistd.h>

#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Process.h"
#include "v8.Context.h"

namespace kestrova {

namespace {

// The platform the first engine starts. The runtime library keeps pointers to the argument
// copies, so they live until the program ends; then the runtime is shut down.
struct TPlatformState {
  Tv8Platform record{};
  bool initialized = false;
  std::vector<std::string> argStrings;
  std::vector<char*> args;
  ~TPlatformState() {
    if (initialized) v8_cleanup();
  }
};

TPlatformState gPlatform;

// The members of a template list scripts called, one line each: class, kind, member.
template <class List>
void ListCalled(std::string& out, const std::string& className, const char* kind, const List& members) {
  for (const auto* member : members)
    if (member->Calls() > 0) out += className + '\t' + kind + '\t' + member->_name + '\n';
}

// When KS_SCRIPT_CALLS names a folder, the engine leaves there one file of the members its scripts
// called (a full test run merges them to find the members no script reached). Written whole under
// a temporary name and renamed, so a reader never sees part of one; a failure loses only the list.
void WriteCalledMembers(const Tv8Engine& engine) noexcept {
  static std::atomic<uint32_t> sequence{0};
  const char* folder = std::getenv("KS_SCRIPT_CALLS");
  if (!folder || !*folder) return;
  try {
    std::string out;
    auto classes = [&](const TInterfacedObjectList<TClassTemplate<>>& list) {
      for (const TClassTemplate<>* t : list) {
        if (t->_constructor && t->_constructor->Calls() > 0) out += t->_name + "\tconstructor\tconstructor\n";
        ListCalled(out, t->_name, "function", t->_functions);
        ListCalled(out, t->_name, "static function", t->_static_functions);
        ListCalled(out, t->_name, "property", t->_properties);
        ListCalled(out, t->_name, "static property", t->_static_properties);
        for (const auto* h : t->_indexed_properties)
          if (h->Calls() > 0) out += t->_name + "\tindexed\t[index]\n";
        for (const auto* h : t->_named_properties)
          if (h->Calls() > 0) out += t->_name + "\tnamed\t[name]\n";
      }
    };
    classes(engine._classes);
    classes(engine._removed_classes);
    ListCalled(out, std::string(), "global function", engine._functions);
    if (out.empty()) return;
    namespace fs = std::filesystem;
    const fs::path dir(folder);
    fs::create_directories(dir);
    // A random part as well: process ids come round again within one test run (pid_max is often
    // 32768), and a later process's list must not replace an earlier one's.
    std::random_device random;
    const std::string name = "calls-" + std::to_string(getpid()) + "-" + std::to_string(sequence.fetch_add(1)) + "-" +
                             std::to_string((static_cast<uint64_t>(random()) << 32) | random());
    const fs::path temporary = dir / (name + ".part");
    {
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      file << out;
      if (!file.flush()) return;
    }
    fs::rename(temporary, dir / (name + ".txt"));
  } catch (...) {
  }
}

// The isolate of each thread, serialised by one lock: engine creation and destruction are the
// only writers.
struct TIsolateMap {
  std::mutex lock;
  std::map<uint64_t, TRef<Tv8IsolateInfo>> byThread;
};

TIsolateMap& IsolateMap() {
  static TIsolateMap map;
  return map;
}

std::atomic<int32_t> gNextContextId{1};
std::atomic<int32_t> gNextClassId{1};

void StartPlatform() {
  if (gPlatform.initialized) return;
  gPlatform.argStrings.clear();
  for (int i = 1; i <= ParamCount(); ++i) gPlatform.argStrings.push_back(ParamStr(i));
  gPlatform.args.clear();
  for (std::string& a : gPlatform.argStrings) gPlatform.args.push_back(a.data());
  gPlatform.record._argc = static_cast<int32_t>(gPlatform.args.size());
  gPlatform.record._argv = gPlatform.args.data();
  v8CheckError(v8_init(&gPlatform.record));
  gPlatform.initialized = true;
}

// The class of an object and its ancestors, nearest first (breadth-first over the bases the
// C++ type information records).
std::vector<const std::type_info*> ClassAndAncestors(const std::type_info& type) {
  std::vector<const std::type_info*> out;
  std::unordered_set<const std::type_info*> seen;
  std::deque<const std::type_info*> queue{&type};
  while (!queue.empty()) {
    const std::type_info* t = queue.front();
    queue.pop_front();
    if (!seen.insert(t).second) continue;
    out.push_back(t);
    if (auto* single = dynamic_cast<const abi::__si_class_type_info*>(t)) {
      queue.push_back(single->__base_type);
    } else if (auto* multiple = dynamic_cast<const abi::__vmi_class_type_info*>(t)) {
      for (unsigned i = 0; i < multiple->__base_count; ++i) queue.push_back(multiple->__base_info[i].__base_type);
    }
  }
  return out;
}

}  // namespace

Tv8Platform* v8_platform() { return &gPlatform.record; }

namespace v8detail {

void ScriptThreadViolation(const char* what, uint64_t scriptThread) noexcept {
  std::fprintf(stderr,
               "%s was called on thread %" PRIu64 ", but the script engine belongs to thread %" PRIu64
               ": handles, script calls, templates and contexts are used only on the script thread (an "
               "asynchronous member's pool work touches none of them)\n",
               what, CurrentThreadId(), scriptThread);
  std::fflush(stderr);
  std::abort();
}

}  // namespace v8detail

void v8_start_platform() {
  // The engines take the same lock around it.
  std::lock_guard lock(IsolateMap().lock);
  StartPlatform();
}

// ---------------------------------------------------------------------------------------------
// Tv8IsolateInfo

Tv8IsolateInfo::Tv8IsolateInfo(v8_isolate isolate, uint64_t threadId) noexcept
    : _isolate(isolate), _thread_id(threadId) {}

Tv8IsolateInfo::~Tv8IsolateInfo() = default;

// ---------------------------------------------------------------------------------------------
// Tv8Engine

Tv8Engine::Tv8Engine(TResolveJavaClassCallback resolveCallback, TRegisterJavaClassCallback registerCallback,
                     TSessionBase* session)
    : _thread(CurrentThreadId()), _resolve_java_class_template_callback(std::move(resolveCallback)),
      _register_java_class_callback(std::move(registerCallback)) {
  _session_stack.Add(session);
  TIsolateMap& map = IsolateMap();
  {
    std::lock_guard lock(map.lock);
    KS_ASSERT(map.byThread.find(_thread) == map.byThread.end(),
              "v8 supports multiple contexts per thread, but node.js does not!!!");
    StartPlatform();
  }
  // The isolate is made and entered outside the map's lock: an entered isolate holds its own lock
  // for the engine's life, and the map's lock is always taken after it, never before. Only this
  // thread adds its own entry, so the check above still holds when the entry goes in.
  char16_t* error = nullptr;
  _isolate = v8_isolate_new(&error);
  v8CheckError(error);
  try {
    v8CheckError(v8_isolate_enter(_isolate));
    _global_template = v8_object_template_new(_isolate, 0, &error);
    v8CheckError(error);
  } catch (...) {
    v8_error_clear(v8_isolate_free(_isolate));
    throw;
  }
  std::lock_guard lock(map.lock);
  map.byThread[_thread] = MakeRef<Tv8IsolateInfo>(_isolate, _thread);
}

Tv8Engine::~Tv8Engine() noexcept(false) {
  // On another thread the runtime library refuses to touch the isolate: contexts and templates
  // are then left to it, and the isolate stays registered for its thread.
  const bool home = CurrentThreadId() == _thread;
  WriteCalledMembers(*this);
  std::exception_ptr failure;
  for (int32_t i = 0; home && i < _contexts.GetCount(); ++i) {
    try {
      _contexts.Get(i)->ReleaseContext();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  _functions.Clear();
  _classes.Clear();
  _removed_classes.Clear();
  _classes_cache_n.clear();
  _classes_cache_c.clear();
  _contexts.Clear();
  v8_object_template_free(_global_template);
  _global_template = nullptr;

  TIsolateMap& map = IsolateMap();
  bool last = false;
  {
    std::lock_guard lock(map.lock);
    auto it = map.byThread.find(_thread);
    if (it != map.byThread.end() && --it->second->_count == 0) {
      KS_ASSERT(home, "v8Engine must be destroyed in the same thread it was created.");
      map.byThread.erase(it);
      last = true;
    }
  }
  // Freeing takes the isolate's lock again, so it runs after the map's lock is let go.
  if (last) {
    v8_error_clear(v8_isolate_leave(_isolate));
    v8_error_clear(v8_isolate_free(_isolate));
  }
  _session_stack.Clear();
  if (failure) std::rethrow_exception(failure);
}

std::string Tv8Engine::Version() {
  const char* text = gPlatform.record._version;
  return std::string(text, strnlen(text, sizeof gPlatform.record._version));
}

void Tv8Engine::RegisterClass(TClassTemplate<>* classTemplate, const std::type_info& nativeClass,
                              const std::string& name) {
  CheckScriptThread("Tv8Engine::AddClass");
  classTemplate->_index = _classes.GetCount();
  _classes.Add(classTemplate);
  _classes_cache_c.emplace(std::type_index(nativeClass), classTemplate);  // keeps the first
  _classes_cache_n.emplace(name, classTemplate);
}

TClassTemplate<>* Tv8Engine::GetClass(const std::string& name) const {
  auto it = _classes_cache_n.find(name);
  return it == _classes_cache_n.end() ? nullptr : it->second;
}

TClassTemplate<>* Tv8Engine::GetClass(const std::type_info& type) const {
  const std::string name = ClassNameOf(type);
  for (TClassTemplate<>* t : _classes)
    if (t->_impl_name == name) return t;
  return nullptr;
}

void Tv8Engine::RemoveClass(const std::string& name) {
  CheckScriptThread("Tv8Engine::RemoveClass");
  _classes_cache_n.erase(name);
  // Every lookup entry of a template that goes is dropped with it, so no lookup can find a
  // freed template (a name registered for two native classes, or under an empty name).
  auto going = [&](const TClassTemplate<>* t) { return t->_name == name; };
  std::erase_if(_classes_cache_n, [&](const auto& entry) { return going(entry.second); });
  std::erase_if(_classes_cache_c, [&](const auto& entry) { return going(entry.second); });
  // The runtime library calls the members of a class with a runtime template through its records
  // for as long as a context holds its script objects: such a class is kept, only unlisted.
  // Classes without one are freed; a class that stays and derives from one of them derives from
  // its base instead, so its script objects are made from the nearest class left.
  auto freed = [&](const TClassTemplate<>* t) { return going(t) && !t->_class_data._template; };
  // One name is one class or two: the bases that go are gathered once, since a context holds
  // thousands of classes and a temporary class of a query result goes with every result.
  std::vector<const TClassTemplateClassData*> freedData;
  for (const TClassTemplate<>* t : _classes)
    if (freed(t)) freedData.push_back(&t->_class_data);
  auto isFreed = [&](const TClassTemplateClassData* data) {
    return std::find(freedData.begin(), freedData.end(), data) != freedData.end();
  };
  for (TClassTemplate<>* t : _classes) {
    if (freedData.empty()) break;
    if (isFreed(&t->_class_data)) continue;
    while (const TClassTemplateClassData* base = t->_class_data._base) {
      if (!isFreed(base)) break;
      t->_class_data._base = base->_base;
    }
  }
  for (TClassTemplate<>* t : _classes)
    if (going(t) && !freed(t)) _removed_classes.Add(t);
  _classes.Delete([&](TClassTemplate<>* t) { return going(t); });
}

TFunctionTemplate<>* Tv8Engine::GetFunction(const std::string& name) const {
  for (TFunctionTemplate<>* f : _functions)
    if (f->_name == name) return f;
  return nullptr;
}

Tv8Engine& Tv8Engine::FunctionDescription(const std::string& name, const std::string& description) {
  CheckScriptThread("Tv8Engine::FunctionDescription");
  if (TFunctionTemplate<>* f = GetFunction(name)) {
    f->_desc = description;
  } else {
    _functions.Add(new TFunctionTemplate<>(this, name, description));
  }
  return *this;
}

void Tv8Engine::ExportClasses() {
  CheckScriptThread("Tv8Engine::ExportClasses");
  if (_templates_added_to_globals) return;
  for (TClassTemplate<>* t : _classes) {
    std::u16string name = Utf8ToUtf16(t->_name);
    char16_t* error = v8_global_add_class(_isolate, _global_template, name.c_str(), t->_class_data._template);
    if (!error) continue;
    std::string why = Utf16ToUtf8(error);
    v8_error_clear(error);
    throw Exception("Class " + t->_name + " cannot be exported: " + why);
  }
  _templates_added_to_globals = true;
}

Tv8Context* Tv8Engine::NewContext(bool developerMode, TErrorCallback errorCallback) {
  CheckScriptThread("Tv8Engine::NewContext");
  auto* context = new Tv8Context(this, developerMode, std::move(errorCallback));
  _contexts.Add(context);
  return context;
}

void Tv8Engine::Enter() {
  CheckScriptThread("Tv8Engine::Enter");
  v8CheckError(v8_isolate_enter(_isolate));
}

void Tv8Engine::Leave() { v8CheckError(v8_isolate_leave(_isolate)); }

TClassTemplate<>* Tv8Engine::FindClassTemplate(Tv8Context* context, Tv8Object* object) const {
  if (!object) return nullptr;
  if (_resolve_java_class_template_callback)
    if (TClassTemplate<>* t = _resolve_java_class_template_callback(context, object)) return t;
  for (const std::type_info* type : ClassAndAncestors(typeid(*object))) {
    auto it = _classes_cache_c.find(std::type_index(*type));
    if (it != _classes_cache_c.end()) return it->second;
  }
  return nullptr;
}

int32_t Tv8Engine::NextContextId() noexcept { return gNextContextId.load(); }

int32_t Tv8Engine::TakeContextId() noexcept { return gNextContextId.fetch_add(1); }

int32_t Tv8Engine::NewClassId() noexcept { return gNextClassId.fetch_add(1) + 1; }

}  // namespace kestrova
