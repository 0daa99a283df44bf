// ViewerStubWithoutEntry.cpp - a library that loads but exports no "CreateViewer"; it writes its
// load and unload to the file KS_VIEWER_STUB_LOG names, as the viewer stub does.
#include <cstdio>
#include <cstdlib>

namespace {

void Log(const char* what) {
  const char* path = std::getenv("KS_VIEWER_STUB_LOG");
  if (!path) return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "noentry %s\n", what);
    std::fclose(file);
  }
}

__attribute__((constructor)) void Loaded() { Log("loaded"); }
__attribute__((destructor)) void Unloaded() { Log("unloaded"); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int CreateViewerNot() { return 0; }
