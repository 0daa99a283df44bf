// Common.Rtl.SysUtils.cpp - key functions of the run-time error classes.
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

Exception::~Exception() = default;

#define KS_DEFINE_RTL_ERROR(Name) Name::~Name() = default;
KS_DEFINE_RTL_ERROR(EInvalidPointer)
KS_DEFINE_RTL_ERROR(EAssertionFailed)
KS_DEFINE_RTL_ERROR(EConvertError)
KS_DEFINE_RTL_ERROR(EListError)
KS_DEFINE_RTL_ERROR(EArgumentException)
KS_DEFINE_RTL_ERROR(EArgumentOutOfRangeException)
KS_DEFINE_RTL_ERROR(EStreamError)
KS_DEFINE_RTL_ERROR(EReadError)
KS_DEFINE_RTL_ERROR(EWriteError)
KS_DEFINE_RTL_ERROR(EFOpenError)
KS_DEFINE_RTL_ERROR(EFCreateError)
KS_DEFINE_RTL_ERROR(EOSError)
KS_DEFINE_RTL_ERROR(EVariantError)
KS_DEFINE_RTL_ERROR(ENotImplemented)

void AssertionFailed(const std::string& message, const char* file, int line) {
  throw EAssertionFailed(message + " (" + file + ", line " + std::to_string(line) + ")");
}

}  // namespace kestrova
