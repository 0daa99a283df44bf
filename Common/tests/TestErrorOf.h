// TestErrorOf.h - the message (and class) of the error a call raises, for tests that compare error texts.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "Common.Rtl.SysUtils.h"

namespace kestrova::test {

//! The message of the Exception the call raises, or "no error".
inline std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "no error";
}

//! The class name and message of the Exception the call raises ("EMalformedInput: ..."), or "no error".
inline std::string TypedErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  return "no error";
}

//! The text of whatever exception the call raises, empty when it raises none.
inline std::string Raised(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace kestrova::test
