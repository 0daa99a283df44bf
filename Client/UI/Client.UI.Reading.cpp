// Client.UI.Reading.cpp - the levels of the thread's recursive reads of script objects.
#include "Client.UI.Reading.h"

#include <vector>

#include "Common.Exception.h"
#include "v8.Eval.h"
#include "v8.Handles.h"

namespace kestrova {

namespace {

//! The objects being read on the thread, outermost first, and the script function that tells
//! whether two of them are one (script objects have no identity native code can compare), made
//! in the context of the first object that needed it and dropped when the outermost level ends.
struct TLevels {
  std::vector<TRef<Tv8JsObject>> Objects;
  TRef<Tv8Function> Same;
};

thread_local TLevels tLevels;

//! Lets go of the comparer, which is kept strong (no script holds it) while levels use it.
void DropSame() noexcept {
  if (!tLevels.Same) return;
  tLevels.Same->MakeWeak();
  tLevels.Same = nullptr;
}

bool SameObject(const TRef<Tv8JsObject>& a, const TRef<Tv8JsObject>& b) {
  Tv8Context* context = b->js_context();
  if (!tLevels.Same || tLevels.Same->js_context() != context) {
    DropSame();
    tLevels.Same = context->Eval<TRef<Tv8Function>>("__sameObject.js", "(a, b) => a === b");
    tLevels.Same->MakeStrong();
  }
  return tLevels.Same->Call<bool, TRef<Tv8JsObject>, TRef<Tv8JsObject>>(nullptr, a, b);
}

}  // namespace

TScriptObjectReading::TScriptObjectReading(const TRef<Tv8JsObject>& object, const std::string& what) {
  if (tLevels.Objects.size() >= static_cast<size_t>(kMaxDepth))
    throw Exception(what + " is nested more than " + std::to_string(kMaxDepth) + " levels deep.");
  if (object && object->js_context())
    for (const TRef<Tv8JsObject>& above : tLevels.Objects)
      if (above && above->js_context() == object->js_context() && SameObject(above, object))
        throw Exception(what + " contains the object that holds it.");
  tLevels.Objects.push_back(object);
}

TScriptObjectReading::~TScriptObjectReading() {
  tLevels.Objects.pop_back();
  if (tLevels.Objects.empty()) DropSame();
}

TScriptArrayElements::TScriptArrayElements(const Variant& array) {
  const int32_t low = array.ArrayLowBound(), count = array.ArrayCount();
  fElements.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) fElements.push_back(array.ArrayGet(low + i));
  for (const Variant& element : fElements)
    if (Tv8JsObject* handle = TTypeHelper::VariantAsObject<Tv8JsObject>(element)) {
      handle->MakeStrong();
      fKept.push_back(handle);
    }
}

TScriptArrayElements::~TScriptArrayElements() {
  for (Tv8JsObject* handle : fKept) handle->MakeWeak();
}

}  // namespace kestrova
