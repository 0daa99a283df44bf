// Zip.fuzz.cpp - the zip reader on any archive: open, list, read every entry (with and without a
// password), extract into a private folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Common.Environment.h"
#include "Common.ZipProtected.h"
#include "Fuzz.Objects.h"

using namespace kestrova;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrepareEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = Environment().TemporaryDir();
  // The process id in the name keeps parallel fuzzing processes off each other's archive.
  static const std::string path = dir + "fuzz-" + std::to_string(::getpid()) + ".zip";
  {
    // The inner block closes the stream, so the bytes are flushed before the path is opened for
    // reading; truncation drops the tail of a longer previous input.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)TZipFile::IsValid(path);
  for (const char* password : {"", "pw"}) {
    try {
      TEncryptedZipFile zip(password);
      zip.Open(path, TZipMode::zmRead);
      for (int i = 0; i < zip.GetFileCount(); ++i) {
        // An Exception from one entry skips only that entry; one from Open goes to the outer
        // handler and skips extraction too. Other exception types escape and end the run.
        try {
          zip.Read(i);
        } catch (const Exception&) {
        }
      }
      zip.ExtractAll(dir + "out");
    } catch (const Exception&) {
    }
  }
  std::error_code ec;
  // The error_code overload doesn't throw on filesystem errors, and a folder that was never
  // created is no error.
  std::filesystem::remove_all(dir + "out", ec);
  return 0;
}
