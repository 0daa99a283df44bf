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
// Where these definitions do not come first (a program that loads libnode before this library),
// libnode's own run and nothing is shared: contexts start as before.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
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

}  // namespace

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

void WarmBuiltinCaches(v8::Isolate* isolate) noexcept {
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
