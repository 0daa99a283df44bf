// Client.Session.Context.cpp - a session's script context for the native code of the script side.
#include "Client.Session.Context.h"

#include "Common.Exception.h"

namespace kestrova {

// The cast answers nil both for a session without a context and for one whose context is of
// another class, so callers need a single test.
Tv8Context* GetJSContext(const TSession& session) noexcept { return dynamic_cast<Tv8Context*>(session._js_context); }

Tv8Context* RequireJSContext(const TSession& session, const char* message) {
  // Raises before anything is made, so the factories below can use the result without a check of
  // their own.
  Tv8Context* context = GetJSContext(session);
  if (!context) throw EAssertionFailed(message);
  return context;
}

std::vector<Tv8StackFrameInfo> JSGetStackFrames(const TSession& session, int32_t depth) {
  // No context is an ordinary case here, unlike in the factories: the answer is an empty list.
  Tv8Context* context = GetJSContext(session);
  return context ? context->GetStackFrames(depth) : std::vector<Tv8StackFrameInfo>();
}

TRef<Tv8JsObject> NewV8jsObject(TSession& session) {
  return RequireJSContext(session, "Cannot create V8jsObject without JSContext!")->NewObject();
}

TRef<Tv8PromiseResolver> NewV8PromiseResolver(TSession& session) {
  return RequireJSContext(session, "Cannot create V8PromiseResolver without JSContext!")->NewPromiseResolver();
}

}  // namespace kestrova
