// Server.Storage.DriverLibrary.cpp - a driver library, its entries and the engine's allocator.
#include "Server.Storage.DriverLibrary.h"

#include <dlfcn.h>

#include <cstdlib>

namespace kestrova {

TDriverLibrary::TDriverLibrary(const std::string& path) {
  // RTLD_NOW makes a library with unresolvable functions fail here rather than at a later call.
  fHandle = ::dlopen((path + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (fHandle) return;
  // The slash stays with the folder: "drv/pg" is retried as "drv/libpg.so", a bare "pg" as
  // "libpg.so".
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  fHandle = ::dlopen((dir + "lib" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
}

TDriverLibrary::~TDriverLibrary() {
  // Entry addresses handed out earlier must not be called after this.
  if (fHandle) ::dlclose(fHandle);
}

void* TDriverLibrary::Entry(const char* name) const noexcept { return fHandle ? ::dlsym(fHandle, name) : nullptr; }

void* DriverAllocMemory(int64_t size) { return size > 0 ? std::calloc(1, static_cast<size_t>(size)) : nullptr; }

void* DriverReallocMemory(void* p, int64_t size) {
  // A negative size would turn into a huge size_t in realloc.
  if (size <= 0) {
    std::free(p);
    return nullptr;
  }
  // On failure this returns null and p stays allocated, still the caller's to free.
  return std::realloc(p, static_cast<size_t>(size));
}

void DriverFreeMemory(void* p) { std::free(p); }

}  // namespace kestrova
