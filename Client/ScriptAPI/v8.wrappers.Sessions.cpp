// v8.wrappers.Sessions.cpp - the second sessions of scripts: "Session", a clone of the script's
// session logged in to a system of the script's choice, and "SessionContext", which makes such a
// session the one every member of the context works with until it is closed.
#include "Client.Session.h"
#include "Common.Exception.h"
#include "Common.Types.h"
#include "v8.Context.h"
#include "v8.Errors.h"
#include "v8.wrappers.classes.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Session

TSessionJS::TSessionJS(Tv8Context* context, const std::string& system, const std::string& user,
                       const std::string& password)
    : _context(context) {
  TSession& current = ScriptSession(context);
  std::unique_ptr<TSession> clone = current.Clone();
  const bool accepted = clone->Login(system, user, password, std::string(EnvApplicationType::ApplicationDesktop),
                                     clone->IsDeveloperMode());
  js_context(context);
  // Scripts test isValid after a refused login: the object stays, the clone and its connection
  // go here.
  if (!accepted) return;
  // The login let go of the engine the clone shared; its members run in the script's context.
  clone->ScriptHost().ShareEngine(current.ScriptHost());
  clone->_js_context = context;
  _session = std::move(clone);
}

TSessionJS::~TSessionJS() {
  if (!_session) return;
  // The clone shares the context and the engine, which its logout must leave alone.
  _session->_js_context = nullptr;
  _session.reset();
}

TSessionJS* TSessionJS::_new(Tv8Context* context, const std::string& system, const std::string& user,
                             const std::string& password) {
  return ::kestrova::New<TSessionJS>(context, system, user, password);
}

bool TSessionJS::_valid() const noexcept { return _session && _session->GetLoggedUser() != nullptr; }

// ---------------------------------------------------------------------------------------------
// SessionContext

TSessionContextJS::TSessionContextJS(Tv8Context* context, TSessionJS* session)
    : _context(context), _session(session->_session.get()), fLink(context->_link), fHolder(session) {
  context->SessionStackPush(_session);
  js_context(context);
}

TSessionContextJS::~TSessionContextJS() { _close(); }

TSessionContextJS* TSessionContextJS::_new(Tv8Context* context, TSessionJS* session) {
  if (!session) throw Tv8Exception(v8ErrorRefused, "A SessionContext is made over a Session object");
  if (!session->_session)
    throw Tv8Exception(v8ErrorRefused, "A SessionContext is made over a valid Session: its login was refused");
  return ::kestrova::New<TSessionContextJS>(context, session);
}

void TSessionContextJS::_close() noexcept {
  TSession* session = std::exchange(_session, nullptr);
  if (!session) return;
  // The stack is the engine's: popped also when the context's runtime part went meanwhile.
  if (Tv8Context* context = fLink->_context) context->SessionStackPop(session);
  // Last: the Session may go with it, and its session after the pop.
  fHolder = nullptr;
}

}  // namespace kestrova
