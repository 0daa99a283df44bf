// Client.Session.Context.h - module Client.Session.Context: a session's script context as the
// native code of the script side reaches it: the context itself, its stack frames, the typed
// evaluation JSEval and the factories of script-bound objects in it. Each that needs a context
// raises EAssertionFailed naming what it makes when the session has none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Client.Export.h"
#include "Client.Session.h"
#include "v8.Binding.h"

namespace kestrova {

//! The session's context, nil when there is none.
KS_CLIENT_API Tv8Context* GetJSContext(const TSession& session) noexcept;
//! The session's context; EAssertionFailed with the message when there is none.
KS_CLIENT_API Tv8Context* RequireJSContext(const TSession& session, const char* message);
//! Up to depth frames of the running script; none without a context.
KS_CLIENT_API std::vector<Tv8StackFrameInfo> JSGetStackFrames(const TSession& session, int32_t depth);

//! The context's Eval<T>.
template <class T>
T JSEval(TSession& session, const std::string& name, const std::string& source, TSuccessCallback<T> success = {},
         TErrorCallback error = {}) {
  return RequireJSContext(session, "Cannot evaluate script without JSContext!")
      ->template Eval<T>(name, source, std::move(success), std::move(error));
}

template <class T>
T* NewV8Object(TSession& session) {
  return RequireJSContext(session, "Cannot create V8Object without JSContext!")->template New<T>();
}

template <class T>
TRef<T> NewV8Event(TSession& session) {
  return RequireJSContext(session, "Cannot create V8Event without JSContext!")->template NewEvent<T>();
}

template <class T>
TSmartPointer<T> NewV8EventPtr(TSession& session) {
  return TSmartPointer<T>(
      RequireJSContext(session, "Cannot create V8Event without JSContext!")->template NewEvent<T>().get());
}

KS_CLIENT_API TRef<Tv8JsObject> NewV8jsObject(TSession& session);
KS_CLIENT_API TRef<Tv8PromiseResolver> NewV8PromiseResolver(TSession& session);

}  // namespace kestrova
