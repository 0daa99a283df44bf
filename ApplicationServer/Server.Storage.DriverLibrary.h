// Server.Storage.DriverLibrary.h - module Server.Storage.DriverLibrary: the loading of a storage
// driver library, one way for data and file drivers alike: the library file, its entries by name,
// and the create record a driver instance is made with, whose memory callbacks are the engine's
// allocator and whose texts live as long as the instance.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Rtl.Unicode.h"
#include "Server.Export.h"

namespace kestrova {

//! One driver library, loaded with its symbols private to it and closed when the object goes.
class KS_SERVER_API TDriverLibrary {
public:
  //! Loads path + ".so", else "lib" + the name + ".so" in the same folder; Loaded() tells whether
  //! either was found.
  explicit TDriverLibrary(const std::string& path);
  ~TDriverLibrary();
  TDriverLibrary(const TDriverLibrary&) = delete;
  TDriverLibrary& operator=(const TDriverLibrary&) = delete;

  bool Loaded() const noexcept { return fHandle != nullptr; }
  //! The address of the entry of that name; nullptr when the library lacks it or is not loaded.
  void* Entry(const char* name) const noexcept;
  //! The entry as the function type F.
  template <class F>
  F Entry(const char* name) const noexcept {
    return reinterpret_cast<F>(Entry(name));
  }

private:
  void* fHandle = nullptr;
};

//! The engine's allocator, offered to every driver: blocks come zero-filled; a size of 0 or less
//! allocates nothing (and frees, for a reallocation).
KS_SERVER_API void* DriverAllocMemory(int64_t size);
KS_SERVER_API void* DriverReallocMemory(void* p, int64_t size);
KS_SERVER_API void DriverFreeMemory(void* p);

//! The create record of a driver instance (TRecord: the data driver's TDriverCreateParameters, or
//! the file driver's, which has no character set) and the UTF-16 texts it points into, kept for
//! the instance's life. The object stays where it was made.
template <class TRecord>
class TDriverCreation {
public:
  TDriverCreation(const std::string& name, const std::string& host, const std::string& user,
                  const std::string& password, const std::string& charset, int32_t poolSize,
                  const std::string& config);
  TDriverCreation(const TDriverCreation&) = delete;
  TDriverCreation& operator=(const TDriverCreation&) = delete;

  TRecord* Record() noexcept { return &fRecord; }
  //! The database or storage name, as the record holds it.
  const char16_t* Name() const noexcept { return fName.c_str(); }
  //! The folder where the driver keeps relative database names unless its settings name one
  //! (the data drivers' record only).
  void SetDefaultDataFolder(const std::string& folder) {
    fDefaultDataFolder = Utf8ToUtf16(folder);
    fRecord.DefaultDataFolder = fDefaultDataFolder.c_str();
  }

private:
  std::u16string fName, fHost, fUser, fPassword, fCharset, fConfig, fDefaultDataFolder;
  TRecord fRecord{};
};

template <class TRecord>
TDriverCreation<TRecord>::TDriverCreation(const std::string& name, const std::string& host, const std::string& user,
                                          const std::string& password, const std::string& charset,
                                          int32_t poolSize, const std::string& config)
    : fName(Utf8ToUtf16(name)),
      fHost(Utf8ToUtf16(host)),
      fUser(Utf8ToUtf16(user)),
      fPassword(Utf8ToUtf16(password)),
      fCharset(Utf8ToUtf16(charset)),
      fConfig(Utf8ToUtf16(config)) {
  fRecord.AllocMemory = &DriverAllocMemory;
  fRecord.ReallocMemory = &DriverReallocMemory;
  fRecord.FreeMemory = &DriverFreeMemory;
  fRecord.Name = fName.c_str();
  fRecord.Host = fHost.c_str();
  fRecord.User = fUser.c_str();
  fRecord.Password = fPassword.c_str();
  if constexpr (requires(TRecord& r) { r.Charset; }) fRecord.Charset = fCharset.c_str();
  fRecord.PoolSize = poolSize;
  fRecord.Config = fConfig.c_str();
}

}  // namespace kestrova
