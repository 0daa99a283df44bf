// ViewerStub.cpp - a viewer library as the client loads one: it exports "CreateViewer", which makes
// a counted viewer object, and writes what happens to it (load, each call with the result slot's
// state, the UTF-16 code units of the file type and the parent handle, the viewer's release, the
// unload) as lines to the file that KS_VIEWER_STUB_LOG names. KS_VIEWER_STUB_NAME tells the builds
// of this file apart. Plain C I/O only, so that nothing keeps the library from unloading.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "Common.Classes.Base.h"

namespace {

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Log(const char* format, ...) {
  const char* path = std::getenv("KS_VIEWER_STUB_LOG");
  if (!path) return;
  FILE* file = std::fopen(path, "a");
  if (!file) return;
  std::fprintf(file, "%s ", KS_VIEWER_STUB_NAME);
  va_list args;
  va_start(args, format);
  std::vfprintf(file, format, args);
  va_end(args);
  std::fputc('\n', file);
  std::fclose(file);
}

//! The viewer: counted by hand, answering no interface beyond the base one.
class TStubViewer final : public kestrova::IInterface {
public:
  kestrova::HRESULT QueryInterface(const kestrova::TGUID&, void** obj) override {
    *obj = nullptr;
    return kestrova::E_NOINTERFACE;
  }
  int32_t _AddRef() override { return ++fCount; }
  int32_t _Release() override {
    const int32_t count = --fCount;
    if (count == 0) {
      Log("viewer %p freed", static_cast<void*>(this));
      delete this;
    }
    return count;
  }

private:
  int32_t fCount = 0;
};

__attribute__((constructor)) void Loaded() { Log("loaded"); }
__attribute__((destructor)) void Unloaded() { Log("unloaded"); }

}  // namespace

extern "C" __attribute__((visibility("default"))) void CreateViewer(kestrova::IInterface** result,
                                                                    const char16_t* fileType, uint64_t parent) {
  char units[256] = {};
  size_t used = 0;
  for (const char16_t* p = fileType; *p && used + 6 < sizeof units; ++p)
    used += static_cast<size_t>(
        std::snprintf(units + used, sizeof units - used, "%s%04x", used ? " " : "", static_cast<unsigned>(*p)));
  auto* viewer = new TStubViewer;
  viewer->_AddRef();
  Log("create slot=%s type=[%s] parent=%" PRIu64 " viewer %p", *result ? "set" : "clear", units, parent,
      static_cast<void*>(static_cast<kestrova::IInterface*>(viewer)));
  *result = viewer;
}
