// Client.UI.Reading.h - module Client.UI.Reading: the guard of the recursive readers that turn
// script objects into native ones (a command's "commands", the attributes' children). A script
// object can hold itself, directly or further down, and a reader that followed it would recurse
// until the script thread's stack ran out: each level of a read is a TScriptObjectReading, and the
// levels of the thread are bounded and never hold one object twice. TScriptArrayElements keeps the
// elements of an array alive while a reader goes through them. Script thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Base.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class Tv8JsObject;

//! One level of a recursive read: while it lives, its object counts as being read.
class KS_CLIENT_API TScriptObjectReading {
public:
  //! The levels a read may nest on the thread.
  static constexpr int32_t kMaxDepth = 64;

  //! Enters the object's level; raises naming what is read ("Command.commands") when the read is
  //! kMaxDepth levels deep already or the object is being read on a level above.
  TScriptObjectReading(const TRef<Tv8JsObject>& object, const std::string& what);
  ~TScriptObjectReading();
  TScriptObjectReading(const TScriptObjectReading&) = delete;
  TScriptObjectReading& operator=(const TScriptObjectReading&) = delete;
};

//! The elements of a script array, their script objects kept alive (made strong) while it lives:
//! nothing but weak handles holds them once the array is read, and reading one runs scripts, which
//! may collect the others.
class KS_CLIENT_API TScriptArrayElements {
public:
  explicit TScriptArrayElements(const Variant& array);
  ~TScriptArrayElements();
  TScriptArrayElements(const TScriptArrayElements&) = delete;
  TScriptArrayElements& operator=(const TScriptArrayElements&) = delete;

  const std::vector<Variant>& Elements() const noexcept { return fElements; }

private:
  std::vector<Variant> fElements;
  std::vector<Tv8JsObject*> fKept;
};

}  // namespace kestrova
