// Common.Rtl.SysUtils.cpp - key functions of the run-time error classes.
#include "Common.Rtl.SysUtils.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace kestrova {

std::string ClassNameOf(const std::type_info& type) {
  const char* mangled = type.name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Only the class's own name: no namespaces, no template arguments' namespaces.
  size_t angle = name.find('<');
  size_t cut = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
  if (cut != std::string::npos) name = name.substr(cut + 2);
  return name;
}

Exception::~Exception() = default;

void RaiseAsOwnError(const std::exception_ptr& error, const std::string& reader) {
  try {
    std::rethrow_exception(error);
  } catch (const Exception&) {
    throw;
  } catch (const std::exception& e) {
    throw EMalformedInput(reader + ": the input cannot be read (" + e.what() + ")");
  }
}

std::string Exception::ClassName() const { return ClassNameOf(typeid(*this)); }

#define KS_DEFINE_RTL_ERROR(Name) Name::~Name() = default;
KS_DEFINE_RTL_ERROR(EInvalidPointer)
KS_DEFINE_RTL_ERROR(EAssertionFailed)
KS_DEFINE_RTL_ERROR(EConvertError)
KS_DEFINE_RTL_ERROR(EMalformedInput)
KS_DEFINE_RTL_ERROR(EListError)
KS_DEFINE_RTL_ERROR(EArgumentException)
KS_DEFINE_RTL_ERROR(EArgumentOutOfRangeException)
KS_DEFINE_RTL_ERROR(EStreamError)
KS_DEFINE_RTL_ERROR(EReadError)
KS_DEFINE_RTL_ERROR(EWriteError)
KS_DEFINE_RTL_ERROR(EFOpenError)
KS_DEFINE_RTL_ERROR(EFCreateError)
KS_DEFINE_RTL_ERROR(EZCompressionError)
KS_DEFINE_RTL_ERROR(EZDecompressionError)
KS_DEFINE_RTL_ERROR(EOSError)
KS_DEFINE_RTL_ERROR(EVariantError)
KS_DEFINE_RTL_ERROR(ENotImplemented)
KS_DEFINE_RTL_ERROR(EInvalidCast)

void AssertionFailed(const std::string& message, const char* file, int line) {
  throw EAssertionFailed(message + " (" + file + ", line " + std::to_string(line) + ")");
}

}  // namespace kestrova
