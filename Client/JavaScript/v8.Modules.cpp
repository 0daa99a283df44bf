// v8.Modules.cpp - module v8, the module system of a context: the bootstrap every context
// evaluates when it is made, and the evaluation entry points that compile or come from other
// threads.
//
// The bootstrap resolves the specifiers "class:", "kestrova:"/"app:" and "module:" through the
// script object Kestrova (downloads into the apps cache), loads application files through it,
// and links and evaluates ES modules with vm.SourceTextModule (built-ins, CommonJS files and JSON
// as vm.SyntheticModule) in the context's own thread, where the native Kestrova object can be
// called. The runtime hands it every import() of the context (JsRuntime.Modules.cpp). Without a
// registered Kestrova class the files and packages still load; the system's specifiers refuse.
#include "Common.Environment.h"
#include "Common.MainThread.h"
#include "v8.Eval.h"

namespace kestrova {

namespace {

constexpr char kBootstrapScript[] = R"js(
(() => {
  'use strict';
  const nodeRequire = require;
  const Module = nodeRequire('module');
  const path = nodeRequire('path');
  const { fileURLToPath, pathToFileURL } = nodeRequire('url');
  // Loaded at the first import: the public fs alone (streams, promises, readline) takes longer
  // than the rest of the bootstrap, and a context that imports nothing never needs it.
  const lazy = (name) => { let loaded; return () => (loaded ??= nodeRequire(name)); };
  const vm = lazy('vm'), fs = lazy('fs'), esm = lazy('internal/modules/esm/resolve');
  // The vm modules are how the loader works, not something the application chose: their
  // experimental warning would only puzzle its users.
  const emitWarning = process.emitWarning;
  process.emitWarning = function (warning, ...rest) {
    if (String(warning).startsWith('VM Modules is an experimental feature')) return;
    return emitWarning.call(this, warning, ...rest);
  };
  const api = globalThis.Kestrova;
  const hasApi = typeof api === 'object' || typeof api === 'function';

  // Specifiers of the system's own kinds and their resolution records; module entries by URL.
  const specifiers = new Map();
  const loadCache = new Map();
  const rootDir = hasApi ? String(api.rootDir) : process.cwd();
  const rootURL = pathToFileURL(rootDir.endsWith('/') ? rootDir : rootDir + '/').href;

  const newRecord = () => ({ __dir: '', __path: '', __class: '', __id: '', __name: '', __label: '', __desc: '',
                             __time: new Date() });
  const needApi = (specifier) => {
    if (!hasApi) throw new Error(`Cannot import ${specifier}: the script API object Kestrova is not registered`);
  };
  const fileOf = (parentURL) => {
    if (typeof parentURL !== 'string' || !parentURL.startsWith('file:')) return '';
    try { return fileURLToPath(parentURL); } catch { return ''; }
  };
  const urlOfReferrer = (referrer) => {
    if (typeof referrer !== 'string' || referrer === '') return undefined;
    if (referrer.startsWith('file:') || referrer.startsWith('node:')) return referrer;
    return path.isAbsolute(referrer) ? pathToFileURL(referrer).href : undefined;
  };
  const remember = (specifier, record, addToApp) => {
    if (addToApp) {
      const app = globalThis.__App;
      if (app && Array.isArray(app.__descs)) app.__descs.push(record);
    }
    specifiers.set(specifier, record);
  };
  const downloaded = (specifier, record) => {
    if (!record.__path) throw new Error(`Cannot find module '${specifier}': it could not be downloaded`);
    return { url: pathToFileURL(record.__path).href, format: 'module' };
  };

  // Paths become URLs without a look at the disk: Kestrova.loadModule may serve application files
  // that are not there. Packages and "#" imports resolve as Node resolves an import: the
  // conditions "node", "import" and "default" of "exports" and "imports", in the package's order
  // and with their patterns, else "main" (a require inside CommonJS code keeps Node's own
  // resolution, with "require").
  function defaultResolve(specifier, parentURL) {
    if (specifier.startsWith('node:')) return { url: specifier, format: 'builtin' };
    if (Module.builtinModules.includes(specifier)) return { url: 'node:' + specifier, format: 'builtin' };
    if (specifier.startsWith('file:')) return { url: specifier, format: undefined };
    const parentFile = fileOf(parentURL) || path.join(rootDir, 'kestrova.mjs');
    if (path.isAbsolute(specifier)) return { url: pathToFileURL(specifier).href, format: undefined };
    if (specifier.startsWith('./') || specifier.startsWith('../') || specifier === '.' || specifier === '..')
      return { url: pathToFileURL(path.resolve(path.dirname(parentFile), specifier)).href, format: undefined };
    const found = esm().defaultResolve(specifier, { parentURL: pathToFileURL(parentFile).href });
    return found.url.startsWith('node:') ? { url: found.url, format: 'builtin' }
                                         : { url: found.url, format: found.format ?? undefined };
  }

  function resolve(specifier, parentURL) {
    const parentPath = fileOf(parentURL);
    if (specifier.startsWith('class:')) {
      needApi(specifier);
      let record = specifiers.get(specifier);
      if (!record) {
        record = newRecord();
        if (api.downloadDataClass(specifier.replace('class:', ''), parentPath, record)) remember(specifier, record, false);
      }
      return downloaded(specifier, record);
    }
    if (specifier.startsWith('kestrova:') || specifier.startsWith('app:')) {
      needApi(specifier);
      let record = specifiers.get(specifier);
      if (!record) {
        record = newRecord();
        const request = specifier.replace('kestrova:', '').replace('app:', '');
        if (api.downloadModule('import', 'kestrova:', request, parentPath, record)) remember(specifier, record, true);
      }
      return downloaded(specifier, record);
    }
    if (specifier.startsWith('module:')) {
      needApi(specifier);
      const request = specifier.replace('module:', '');
      if (!specifiers.has(specifier)) {
        const record = newRecord();
        if (api.downloadModule('import', 'module:', request, parentPath, record)) remember(specifier, record, true);
      }
      return defaultResolve(request, parentURL);
    }
    return defaultResolve(specifier, parentURL);
  }

  function formatOfFile(file) {
    if (file.endsWith('.mjs')) return 'module';
    if (file.endsWith('.cjs')) return 'commonjs';
    if (file.endsWith('.json')) return 'json';
    for (let dir = path.dirname(file); ; dir = path.dirname(dir)) {
      const manifest = path.join(dir, 'package.json');
      if (fs().existsSync(manifest)) {
        try { return JSON.parse(fs().readFileSync(manifest, 'utf8')).type === 'module' ? 'module' : 'commonjs'; }
        catch { return 'commonjs'; }
      }
      if (dir === path.dirname(dir) || path.basename(dir) === 'node_modules') return 'commonjs';
    }
  }

  function load(url, format) {
    if (url.startsWith('node:')) return { format: 'builtin' };
    if ((url.endsWith('.mjs') || url.endsWith('.js')) && url.startsWith(rootURL) && !url.includes('node_modules') &&
        hasApi) {
      const holder = { __format: '', __source: '' };
      if (api.loadModule(fileURLToPath(url), holder))
        return { format: holder.__format || format || 'module', source: String(holder.__source) };
    }
    const file = fileURLToPath(url);
    const kind = format || formatOfFile(file);
    return { format: kind, source: kind === 'commonjs' ? undefined : fs().readFileSync(file, 'utf8') };
  }

  const exportNames = (value) => ['default', ...(value !== null && (typeof value === 'object' || typeof value === 'function')
      ? Object.keys(value).filter((k) => k !== 'default') : [])];
  function synthetic(url, value) {
    const names = exportNames(value);
    return new (vm().SyntheticModule)(names, function () {
      for (const name of names) this.setExport(name, name === 'default' ? value : value[name]);
    }, { identifier: url });
  }
  function commonjs(file, source) {
    if (source === undefined) return nodeRequire(file);
    const cached = Module._cache[file];
    if (cached) return cached.exports;
    const m = new Module(file, null);
    m.filename = file;
    m.paths = Module._nodeModulePaths(path.dirname(file));
    Module._cache[file] = m;
    try { m._compile(source, file); } catch (e) { delete Module._cache[file]; throw e; }
    m.loaded = true;
    return m.exports;
  }

  function create(url, format) {
    const { format: kind, source } = load(url, format);
    switch (kind) {
      case 'builtin': return synthetic(url, nodeRequire(url));
      case 'module':
        return new (vm().SourceTextModule)(source, { identifier: url, initializeImportMeta(meta) { meta.url = url; } });
      case 'commonjs': return synthetic(url, commonjs(fileURLToPath(url), source));
      case 'json': return synthetic(url, JSON.parse(source));
      default: throw new TypeError(`Unknown module format "${kind}" of ${url}`);
    }
  }
  function entryOf(url, format) {
    let entry = loadCache.get(url);
    if (!entry || entry.module.status === 'errored') {
      entry = { module: create(url, format) };
      loadCache.set(url, entry);
    }
    return entry;
  }
  function linker(specifier, referencing) {
    const { url, format } = resolve(specifier, referencing.identifier);
    return entryOf(url, format).module;
  }
  async function importSpecifier(specifier, parentURL) {
    const { url, format } = resolve(String(specifier), parentURL);
    const entry = entryOf(url, format);
    const m = entry.module;
    if (m.status === 'unlinked') entry.linking = m.link(linker);
    try {
      if (entry.linking) await entry.linking;
      // A dependency of a graph that another import links now.
      while (m.status === 'linking') await new Promise((done) => setImmediate(done));
      await m.evaluate();
    } catch (e) {
      // A module that failed stays failed for V8; the next import starts over.
      if (loadCache.get(url) === entry) loadCache.delete(url);
      throw e;
    }
    return m.namespace;
  }
  globalThis[Symbol.for('kestrova.runtime.setDynamicImport')]((specifier, referrer) =>
    importSpecifier(specifier, urlOfReferrer(referrer)));

  process.on('uncaughtException', (error) => { globalThis._LastUncaughtException = error; });
  process.on('unhandledRejection', (reason) => { globalThis._LastUnhandledRejection = reason; });

  if (hasApi) process.chdir(rootDir);
  globalThis.require = Module.createRequire(path.join(rootDir, 'kestrova.mjs'));

  const dropKeys = (cache, test) => { for (const key of Object.keys(cache)) if (test(key)) delete cache[key]; };
  globalThis.unrequire = (m) => {
    const record = specifiers.get(m);
    if (record) {
      specifiers.delete(m);
      const dir = record.__dir, file = record.__path;
      const inRecord = (key) => (dir !== '' && key.startsWith(dir)) || key === file;
      dropKeys(Module._cache, inRecord);
      dropKeys(nodeRequire.cache, inRecord);
      const dirURL = dir ? pathToFileURL(dir).href : '', fileURL = file ? pathToFileURL(file).href : '';
      for (const url of [...loadCache.keys()])
        if ((dirURL !== '' && url.startsWith(dirURL)) || (fileURL !== '' && url === fileURL)) loadCache.delete(url);
      return;
    }
    delete Module._cache[m];
    delete nodeRequire.cache[m];
    try { loadCache.delete(pathToFileURL(m).href); } catch {}
  };
  globalThis.importFromCache = (specifier) => {
    const record = specifiers.get(specifier);
    const entry = record && record.__path ? loadCache.get(pathToFileURL(record.__path).href) : undefined;
    if (entry && (entry.module.status === 'evaluated' || entry.module.status === 'evaluating'))
      return entry.module.namespace;
    throw new TypeError(`Cannot import ${specifier} from cache because it is not imported yet!`);
  };
  globalThis.__unloadAllModules = () => {
    loadCache.clear();
    specifiers.clear();
    dropKeys(nodeRequire.cache, () => true);
    dropKeys(Module._cache, () => true);
  };
})();
)js";

}  // namespace

void Tv8Context::Bootstrap() { Eval<void>(Environment().AppsRootDir() + "kestrova.js", kBootstrapScript); }

bool Tv8Context::Compile(const std::string& scriptName, const std::string& code) {
  TSmartPointer<Tv8Eval<void>> eval(::kestrova::New<Tv8Eval<void>>(this));
  return eval->Compile(scriptName, code);
}

void Tv8Context::RunOnContextThread(const std::function<void(Tv8Context*)>& proc) {
  // The main thread's queue is the one way into another thread; contexts of other threads
  // have none.
  if (_thread != MainThreadId())
    throw Exception("ThreadSafeEval: the script context belongs to a thread other than the main thread, "
                    "which no other thread can reach");
  TRef<Tv8ContextLink> link = _link;
  Synchronize([&] {
    Tv8Context* context = link->Live();
    if (!context) throw Exception("ThreadSafeEval: the script context was released");
    proc(context);
  });
}

}  // namespace kestrova
