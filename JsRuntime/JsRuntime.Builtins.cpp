// JsRuntime.Builtins.cpp - one code cache of Node's built-in modules for every environment of the
// process.
//
// Every Node.js environment bootstraps by compiling some 65 built-in modules, and every context
// its per-context scripts, each through a builtin loader of its own. This libnode carries no
// code cache of its builtins (Debian builds it without), and a new loader starts with an empty
// one: each context parsed and compiled every builtin from its source again, then serialized a
// cache that nobody read, nearly all of a context's start. Node's worker threads share their
// parent's sources and cache (CopySourceAndCodeCacheReferenceFrom); the runtime does the same
// for every loader: libnode constructs its loaders through its dynamic symbol table, so the
// definition of the constructor below comes first. It runs libnode's own constructor and then
// points the new loader at the sources and cache of one loader that lives as long as the
// process. A code cache is plain bytes checked by V8 against the source and the flags, so the
// loaders of every isolate and thread share it, under the cache's own lock.
//
// After each compilation the loader also serializes a fresh cache of the module, which cost as
// much as the compiling it saves. The first cache of a built-in module (made after its eager
// compilation, so it holds every inner function) stays right for the process, so the runtime's
// CreateCodeCacheForFunction keeps it and answers later requests for the same module, under the
// same V8 version and flags, with a view of those bytes. Only functions of Node's builtins (script names "node:...") are kept; every
// other function gets V8's own answer. V8 checks a cache against the source when it consumes it,
// so a cache that does not fit is refused, never run.
//
// That first cache is made before the module ran, so it holds only what V8 compiles at once: the
// functions it compiles when they are first called, every context compiled again. The function
// of each first compilation is kept until the isolate starts or frees a context; its cache is
// then made again, with all that the module's context compiled since, and the loaders' shared
// cache takes it (RefreshCodeCache).
//
// Even read from a cache, each environment deserialized every builtin anew: fresh functions with
// their own bytecode, compiled lazily and for V8's baseline tier again by each context. The
// loaders compile through V8's CompileFunction, whose definition here comes first as well: on
// the isolates of this library, a builtin (its static text in libnode, with no context
// extensions) is compiled once as a script of its function expression, a line above the module's
// first line so that lines and columns stay the module's; every later environment of the isolate
// binds that script to its own context. The functions the module makes are the context's own,
// their compiled code the isolate's. The first isolate to compile a builtin's script makes its
// cache for the first environment of every other isolate, at once and again when it next starts
// or frees a context. The isolates Node makes for worker threads
// are not this library's and keep the wrapped functions and their caches below.
//
// Where these definitions do not come first (a program that loads libnode before this library),
// libnode's own run and nothing is shared: contexts start as before.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "JsRuntime.Internal.h"

namespace {

// node::builtins::CodeCacheInfo: a builtin's id ("internal/util") and the bytes of its cache.
struct CodeCacheInfo {
  std::string id;
  std::vector<uint8_t> data;
};

using Constructor = void (*)(void* self);
using CopyFrom = void (*)(void* self, const void* other);
using Refresh = void (*)(void* self, const std::vector<CodeCacheInfo>& caches);

struct SharedLoader {
  Constructor construct = nullptr;  //!< libnode's own constructor
  CopyFrom copyFrom = nullptr;      //!< BuiltinLoader::CopySourceAndCodeCacheReferenceFrom
  Refresh refresh = nullptr;        //!< BuiltinLoader::RefreshCodeCache: sets entries of the shared cache
  // Room for the loader that holds the shared sources and cache; it is a few hundred bytes.
  alignas(64) unsigned char loader[4096];
  bool ready = false;
};

// Never destroyed: environments may be freed during other libraries' finalisation.
SharedLoader& TheSharedLoader() {
  static SharedLoader* shared = [] {
    auto* s = new SharedLoader();
    s->construct = reinterpret_cast<Constructor>(::dlsym(RTLD_NEXT, "_ZN4node8builtins13BuiltinLoaderC1Ev"));
    s->copyFrom = reinterpret_cast<CopyFrom>(
        ::dlsym(RTLD_NEXT, "_ZN4node8builtins13BuiltinLoader35CopySourceAndCodeCacheReferenceFromEPKS1_"));
    s->refresh = reinterpret_cast<Refresh>(::dlsym(
        RTLD_NEXT, "_ZN4node8builtins13BuiltinLoader16RefreshCodeCacheERKSt6vectorINS0_13CodeCacheInfoESaIS3_EE"));
    if (s->construct && s->copyFrom) {
      s->construct(s->loader);
      s->ready = true;
    }
    return s;
  }();
  return *shared;
}

// The code cache of each built-in module (the first, then the one made after it ran), by V8's tag of its version and flags (a test may
// change flags, after which V8 refuses older caches) and its script name; kept for the process.
struct KeptCaches {
  using Create = v8::ScriptCompiler::CachedData* (*)(v8::Local<v8::Function>);
  using Key = std::pair<uint32_t, std::string>;
  //! A module's function whose cache was made before it ran, to be made again once it has run.
  struct Unwarmed {
    v8::Isolate* isolate;
    Key key;
    v8::Global<v8::Function> function;
  };
  Create create = nullptr;  //!< V8's own CreateCodeCacheForFunction
  std::mutex lock;
  std::map<Key, std::unique_ptr<v8::ScriptCompiler::CachedData>> byName;
  std::vector<Unwarmed> unwarmed;
  //! Caches replaced by warm ones: loaders may still hold views of them.
  std::vector<std::unique_ptr<v8::ScriptCompiler::CachedData>> replaced;
};

KeptCaches& TheKeptCaches() {
  static KeptCaches* kept = [] {
    auto* k = new KeptCaches();
    k->create = reinterpret_cast<KeptCaches::Create>(
        ::dlsym(RTLD_NEXT, "_ZN2v814ScriptCompiler26CreateCodeCacheForFunctionENS_5LocalINS_8FunctionEEE"));
    return k;
  }();
  return *kept;
}

// The script name of a function of Node's builtins, or empty.
std::string BuiltinName(v8::Local<v8::Function> function) {
  v8::Local<v8::Value> name = function->GetScriptOrigin().ResourceName();
  if (name.IsEmpty() || !name->IsString()) return {};
  v8::Isolate* isolate = function->GetIsolate();
  v8::String::Utf8Value text(isolate, name);
  if (!*text || std::string_view(*text, static_cast<size_t>(text.length())).substr(0, 5) != "node:") return {};
  return std::string(*text, static_cast<size_t>(text.length()));
}

// The compiled builtins of one isolate, shared by its environments. A builtin's module function
// is compiled as a script (its function expression) whose unbound script every later
// environment binds to its own context: the functions, their bytecode and what V8 compiled
// lazily or in its baseline tier since are the isolate's once, where each environment read the
// whole module from the code cache again (a fifth of a start) and compiled the rest again.
struct BuiltinKey {
  const void* source = nullptr;  //!< the static text of the builtin in libnode
  size_t length = 0;
  std::string parameters;
  auto operator<=>(const BuiltinKey&) const = default;
};

struct IsolateBuiltins {
  std::map<BuiltinKey, v8::Global<v8::UnboundScript>> scripts;
  std::set<int> scriptIds;            //!< of those scripts: their functions are no wrapped functions
  std::vector<BuiltinKey> uncached;   //!< compiled without a cache of the process: warmed next
};

// The caches of the builtins' scripts for the first environment of every other isolate, by V8's
// tag of its version and flags: made when a script is first compiled, and again, with what its
// module compiled lazily, once it ran. Caches are never freed, so views of them stay valid
// without the lock.
struct SharedBuiltins {
  using Compile = v8::MaybeLocal<v8::Function> (*)(v8::Local<v8::Context>, v8::ScriptCompiler::Source*, size_t,
                                                   v8::Local<v8::String>*, size_t, v8::Local<v8::Object>*,
                                                   v8::ScriptCompiler::CompileOptions,
                                                   v8::ScriptCompiler::NoCacheReason);
  Compile compile = nullptr;  //!< V8's own CompileFunction
  std::mutex lock;
  std::map<v8::Isolate*, std::unique_ptr<IsolateBuiltins>> isolates;
  struct Cache {
    std::unique_ptr<v8::ScriptCompiler::CachedData> data;
    bool warm = false;
  };
  std::map<std::pair<uint32_t, BuiltinKey>, Cache> caches;
  std::vector<std::unique_ptr<v8::ScriptCompiler::CachedData>> replaced;
};

SharedBuiltins& TheSharedBuiltins() {
  static SharedBuiltins* shared = [] {
    auto* s = new SharedBuiltins();
    s->compile = reinterpret_cast<SharedBuiltins::Compile>(::dlsym(
        RTLD_NEXT, "_ZN2v814ScriptCompiler15CompileFunctionENS_5LocalINS_7ContextEEEPNS0_6SourceEmPNS1_INS_6StringEEEm"
                   "PNS1_INS_6ObjectEEENS0_14CompileOptionsENS0_13NoCacheReasonE"));
    return s;
  }();
  return *shared;
}

IsolateBuiltins* BuiltinsOf(v8::Isolate* isolate) {
  SharedBuiltins& shared = TheSharedBuiltins();
  std::lock_guard guard(shared.lock);
  auto it = shared.isolates.find(isolate);
  return it == shared.isolates.end() ? nullptr : it->second.get();
}

// v8::ScriptCompiler::Source's members, which are private: the origin and the cache of a source.
struct SourceFields {
  v8::Local<v8::String> text;
  v8::Local<v8::Value> name;
  int lineOffset;
  int columnOffset;
  v8::ScriptOriginOptions options;
  v8::Local<v8::Value> sourceMapUrl;
  v8::Local<v8::Data> hostDefinedOptions;
  std::unique_ptr<v8::ScriptCompiler::CachedData> cache;
  std::unique_ptr<v8::ScriptCompiler::ConsumeCodeCacheTask> consumeTask;
};
static_assert(sizeof(SourceFields) == sizeof(v8::ScriptCompiler::Source));

// What Node's loader keeps as the cache of a builtin compiled here: it hands it to the next
// compilation, which reads the isolate's script instead; V8 would refuse the bytes.
constexpr uint8_t kNoCache[8] = {};

// The source of a builtin of libnode: an external string over its static text.
bool StaticText(v8::Local<v8::String> text, const void*& data, size_t& length) {
  if (text->IsExternalOneByte()) {
    const v8::String::ExternalOneByteStringResource* r = text->GetExternalOneByteStringResource();
    data = r->data();
    length = r->length();
    return true;
  }
  if (text->IsExternal()) {
    const v8::String::ExternalStringResource* r = text->GetExternalStringResource();
    data = r->data();
    length = r->length() * 2;
    return true;
  }
  return false;
}

// Compiles the builtin's function as the script "(function (parameters) {\n" body "\n})", a line
// above the module's own first line, so that its lines and columns stay the module's.
v8::MaybeLocal<v8::UnboundScript> CompileBuiltinScript(v8::Local<v8::Context> context, SourceFields& source,
                                                      const BuiltinKey& key, bool eager, bool& fromCache) {
  v8::Isolate* isolate = context->GetIsolate();
  SharedBuiltins& shared = TheSharedBuiltins();
  const v8::ScriptCompiler::CachedData* cached = nullptr;
  {
    std::lock_guard guard(shared.lock);
    auto it = shared.caches.find({v8::ScriptCompiler::CachedDataVersionTag(), key});
    if (it != shared.caches.end()) cached = it->second.data.get();
  }
  const std::string head = "(function (" + key.parameters + ") {\n";
  v8::Local<v8::String> text = v8::String::Concat(
      isolate, v8::String::Concat(isolate, ksjs::V8String(isolate, head), source.text), ksjs::V8String(isolate, "\n})"));
  v8::ScriptOrigin origin(isolate, source.name, source.lineOffset - 1, source.columnOffset,
                          source.options.IsSharedCrossOrigin(), -1, source.sourceMapUrl, source.options.IsOpaque(),
                          false, false, source.hostDefinedOptions);
  auto* view = cached ? new v8::ScriptCompiler::CachedData(cached->data, cached->length,
                                                           v8::ScriptCompiler::CachedData::BufferNotOwned)
                      : nullptr;
  v8::ScriptCompiler::Source script(text, origin, view);
  const auto options = cached ? v8::ScriptCompiler::kConsumeCodeCache
                              : (eager ? v8::ScriptCompiler::kEagerCompile : v8::ScriptCompiler::kNoCompileOptions);
  v8::Local<v8::Script> compiled;
  if (!v8::ScriptCompiler::Compile(context, &script, options).ToLocal(&compiled)) return {};
  fromCache = cached && !script.GetCachedData()->rejected;
  v8::Local<v8::UnboundScript> unbound = compiled->GetUnboundScript();
  if (!cached) {
    // Other isolates' first environments read this one until a warm one replaces it.
    std::unique_ptr<v8::ScriptCompiler::CachedData> made(v8::ScriptCompiler::CreateCodeCache(unbound));
    std::lock_guard guard(shared.lock);
    if (made && made->length > 0)
      shared.caches.try_emplace({v8::ScriptCompiler::CachedDataVersionTag(), key}, SharedBuiltins::Cache{std::move(made)});
  }
  return unbound;
}

// Node's loader compiles each builtin (from its own static text, with no context extensions)
// through CompileFunction; the first compilation in an isolate of ours keeps the builtin's
// script, later ones bind it to their context. Any other function is V8's to compile.
v8::MaybeLocal<v8::Function> CompileBuiltin(v8::Local<v8::Context> context, v8::ScriptCompiler::Source* source,
                                            size_t parameterCount, v8::Local<v8::String>* parameters,
                                            size_t extensionCount, v8::ScriptCompiler::CompileOptions options,
                                            bool& handled) {
  handled = false;
  auto& fields = *reinterpret_cast<SourceFields*>(source);
  v8::Isolate* isolate = context->GetIsolate();
  if (extensionCount != 0 || fields.name.IsEmpty() || !fields.name->IsString()) return {};
  {
    v8::String::Utf8Value name(isolate, fields.name);
    if (!*name || std::string_view(*name, static_cast<size_t>(name.length())).substr(0, 5) != "node:") return {};
  }
  BuiltinKey key;
  if (!StaticText(fields.text, key.source, key.length)) return {};
  IsolateBuiltins* mine = BuiltinsOf(isolate);
  if (!mine) return {};
  for (size_t i = 0; i < parameterCount; ++i) {
    v8::String::Utf8Value p(isolate, parameters[i]);
    if (!*p) return {};
    key.parameters += (i ? ", " : "") + std::string(*p, static_cast<size_t>(p.length()));
  }
  handled = true;
  v8::Context::Scope scope(context);
  v8::EscapableHandleScope handles(isolate);
  v8::Local<v8::UnboundScript> unbound;
  auto it = mine->scripts.find(key);
  if (it != mine->scripts.end()) {
    unbound = it->second.Get(isolate);
  } else {
    bool fromCache = false;
    if (!CompileBuiltinScript(context, fields, key, options == v8::ScriptCompiler::kEagerCompile, fromCache)
             .ToLocal(&unbound))
      return {};
    mine->scripts.emplace(key, v8::Global<v8::UnboundScript>(isolate, unbound));
    mine->scriptIds.insert(unbound->GetId());
    if (!fromCache) {
      mine->uncached.push_back(key);
      // Node counts the builtin as compiled without a cache, as it was.
      if (fields.cache) fields.cache->rejected = true;
    }
  }
  v8::Local<v8::Value> made;
  if (!unbound->BindToCurrentContext()->Run(context).ToLocal(&made)) return {};
  if (!made->IsFunction()) return {};
  return handles.Escape(made.As<v8::Function>());
}

}  // namespace

// v8::ScriptCompiler::CompileFunction(...), which libnode's builtin loaders call through its
// dynamic symbols.
v8::MaybeLocal<v8::Function> KsCompileFunction(v8::Local<v8::Context> context, v8::ScriptCompiler::Source* source,
                                               size_t parameterCount, v8::Local<v8::String>* parameters,
                                               size_t extensionCount, v8::Local<v8::Object>* extensions,
                                               v8::ScriptCompiler::CompileOptions options,
                                               v8::ScriptCompiler::NoCacheReason reason)
    __asm__("_ZN2v814ScriptCompiler15CompileFunctionENS_5LocalINS_7ContextEEEPNS0_6SourceEmPNS1_INS_6StringEEEmPNS1_"
            "INS_6ObjectEEENS0_14CompileOptionsENS0_13NoCacheReasonE") __attribute__((visibility("default")));

v8::MaybeLocal<v8::Function> KsCompileFunction(v8::Local<v8::Context> context, v8::ScriptCompiler::Source* source,
                                               size_t parameterCount, v8::Local<v8::String>* parameters,
                                               size_t extensionCount, v8::Local<v8::Object>* extensions,
                                               v8::ScriptCompiler::CompileOptions options,
                                               v8::ScriptCompiler::NoCacheReason reason) {
  SharedBuiltins& shared = TheSharedBuiltins();
  // Only callers of V8 reach this, so V8's own is there to be found.
  if (!shared.compile) std::abort();
  bool handled = false;
  v8::MaybeLocal<v8::Function> made =
      CompileBuiltin(context, source, parameterCount, parameters, extensionCount, options, handled);
  if (handled) return made;
  return shared.compile(context, source, parameterCount, parameters, extensionCount, extensions, options, reason);
}

// v8::ScriptCompiler::CreateCodeCacheForFunction(v8::Local<v8::Function>).
v8::ScriptCompiler::CachedData* KsCreateCodeCacheForFunction(v8::Local<v8::Function> function)
    __asm__("_ZN2v814ScriptCompiler26CreateCodeCacheForFunctionENS_5LocalINS_8FunctionEEE")
    __attribute__((visibility("default")));

v8::ScriptCompiler::CachedData* KsCreateCodeCacheForFunction(v8::Local<v8::Function> function) {
  KeptCaches& kept = TheKeptCaches();
  // Only libnode's and V8's callers reach this, so V8's own is there to be found.
  if (!kept.create) std::abort();
  std::string name = BuiltinName(function);
  if (name.empty()) return kept.create(function);
  // A builtin of an isolate's scripts: V8 serializes only wrapped functions.
  if (IsolateBuiltins* mine = BuiltinsOf(function->GetIsolate()); mine && mine->scriptIds.count(function->ScriptId()))
    return new v8::ScriptCompiler::CachedData(kNoCache, sizeof kNoCache, v8::ScriptCompiler::CachedData::BufferNotOwned);
  std::pair<uint32_t, std::string> key(v8::ScriptCompiler::CachedDataVersionTag(), std::move(name));
  std::lock_guard guard(kept.lock);
  auto it = kept.byName.find(key);
  if (it == kept.byName.end()) {
    v8::ScriptCompiler::CachedData* made = kept.create(function);
    if (!made) return nullptr;
    kept.unwarmed.push_back({function->GetIsolate(), key, v8::Global<v8::Function>(function->GetIsolate(), function)});
    it = kept.byName.emplace(std::move(key), std::unique_ptr<v8::ScriptCompiler::CachedData>(made)).first;
  }
  // A view: the caller owns the record, the bytes stay here.
  return new v8::ScriptCompiler::CachedData(it->second->data, it->second->length,
                                            v8::ScriptCompiler::CachedData::BufferNotOwned);
}

// node::builtins::BuiltinLoader::BuiltinLoader(), the complete-object constructor libnode calls.
extern "C" __attribute__((visibility("default"))) void KsBuiltinLoaderConstructor(void* self) noexcept
    __asm__("_ZN4node8builtins13BuiltinLoaderC1Ev");

void KsBuiltinLoaderConstructor(void* self) noexcept {
  const SharedLoader& shared = TheSharedLoader();
  // Only libnode calls this, so its constructor is there to be found.
  if (!shared.construct) std::abort();
  shared.construct(self);
  if (shared.ready) shared.copyFrom(self, shared.loader);
}

namespace ksjs {

void AdoptBuiltins(v8::Isolate* isolate) {
  SharedBuiltins& shared = TheSharedBuiltins();
  std::lock_guard guard(shared.lock);
  shared.isolates[isolate] = std::make_unique<IsolateBuiltins>();
}

void ForgetBuiltins(v8::Isolate* isolate) noexcept {
  SharedBuiltins& shared = TheSharedBuiltins();
  std::unique_ptr<IsolateBuiltins> mine;
  {
    std::lock_guard guard(shared.lock);
    auto it = shared.isolates.find(isolate);
    if (it == shared.isolates.end()) return;
    mine = std::move(it->second);
    shared.isolates.erase(it);
  }
  for (auto& [key, script] : mine->scripts) script.Reset();
}

// The caches of the builtins' scripts this isolate compiled without one are made once its
// environments ran them, with what they compiled lazily meanwhile.
void WarmBuiltinScripts(v8::Isolate* isolate) noexcept {
  IsolateBuiltins* mine = BuiltinsOf(isolate);
  if (!mine || mine->uncached.empty()) return;
  SharedBuiltins& shared = TheSharedBuiltins();
  try {
    const uint32_t tag = v8::ScriptCompiler::CachedDataVersionTag();
    v8::HandleScope handles(isolate);
    for (const BuiltinKey& key : mine->uncached) {
      {
        std::lock_guard guard(shared.lock);
        auto found = shared.caches.find({tag, key});
        if (found != shared.caches.end() && found->second.warm) continue;
      }
      auto it = mine->scripts.find(key);
      if (it == mine->scripts.end()) continue;
      std::unique_ptr<v8::ScriptCompiler::CachedData> made(v8::ScriptCompiler::CreateCodeCache(it->second.Get(isolate)));
      if (!made || made->length <= 0) continue;
      std::lock_guard guard(shared.lock);
      SharedBuiltins::Cache& cache = shared.caches[{tag, key}];
      if (cache.warm) continue;
      // Another thread may be reading the cold one.
      if (cache.data) shared.replaced.push_back(std::move(cache.data));
      cache.data = std::move(made);
      cache.warm = true;
    }
  } catch (const std::bad_alloc&) {
    // The isolates that come later compile the rest from source.
  }
  mine->uncached.clear();
}

void WarmBuiltinCaches(v8::Isolate* isolate) noexcept {
  WarmBuiltinScripts(isolate);
  KeptCaches& kept = TheKeptCaches();
  try {
    std::vector<KeptCaches::Unwarmed> mine;
    {
      std::lock_guard guard(kept.lock);
      for (KeptCaches::Unwarmed& u : kept.unwarmed)
        if (u.isolate == isolate) mine.push_back(std::move(u));
      if (mine.empty()) return;
      std::erase_if(kept.unwarmed, [](const KeptCaches::Unwarmed& u) { return u.function.IsEmpty(); });
    }
    // Under other flags V8 would refuse the caches made now for the older key.
    const uint32_t tag = v8::ScriptCompiler::CachedDataVersionTag();
    std::vector<CodeCacheInfo> warmed;
    v8::HandleScope handles(isolate);
    for (KeptCaches::Unwarmed& u : mine) {
      v8::Local<v8::Function> function = u.function.Get(isolate);
      u.function.Reset();
      v8::Local<v8::Context> context;
      if (u.key.first != tag || !function->GetCreationContext().ToLocal(&context)) continue;
      v8::Context::Scope scope(context);
      std::unique_ptr<v8::ScriptCompiler::CachedData> warm(kept.create(function));
      if (!warm || warm->length <= 0) continue;
      warmed.push_back({u.key.second.substr(5), std::vector<uint8_t>(warm->data, warm->data + warm->length)});
      std::lock_guard guard(kept.lock);
      auto it = kept.byName.find(u.key);
      if (it == kept.byName.end()) continue;
      // Loaders may still hold views of the cold cache: it stays.
      kept.replaced.push_back(std::move(it->second));
      it->second = std::move(warm);
    }
    // The loaders' shared cache would hand out the cold caches once more: it takes the warm ones
    // now, under its own lock.
    SharedLoader& shared = TheSharedLoader();
    if (shared.ready && shared.refresh && !warmed.empty()) shared.refresh(shared.loader, warmed);
  } catch (const std::bad_alloc&) {
    // The caches made so far serve later compilations; the rest stay cold.
  }
}

}  // namespace ksjs
