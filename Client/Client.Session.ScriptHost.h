// Client.Session.ScriptHost.h - the templates of the session's script host: the typed evaluation
// JSEval and the factories of script-bound objects. Apart from Client.Session.h so that only the
// callers that make script objects include the JavaScript binding.
#pragma once

#include "Client.Session.h"
#include "v8.Binding.h"

namespace kestrova {

template <class T>
T TSession::JSEval(const std::string& name, const std::string& source, TSuccessCallback<T> success,
                   TErrorCallback error) {
  Tv8Context* context = RequireJSContext("Cannot evaluate script without JSContext!");
  return context->Eval<T>(name, source, std::move(success), std::move(error));
}

template <class T>
T* TSession::NewV8Object() {
  return RequireJSContext("Cannot create V8Object without JSContext!")->New<T>();
}

template <class T>
TRef<T> TSession::NewV8Event() {
  return RequireJSContext("Cannot create V8Event without JSContext!")->NewEvent<T>();
}

template <class T>
TSmartPointer<T> TSession::NewV8EventPtr() {
  return TSmartPointer<T>(RequireJSContext("Cannot create V8Event without JSContext!")->NewEvent<T>().get());
}

}  // namespace kestrova
