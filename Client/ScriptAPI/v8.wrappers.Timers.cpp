// v8.wrappers.Timers.cpp - the scripts' interval timer ("Timer"): a thread timer hands each tick
// to the script thread, where the callback runs with the timer as `this`; class-wide switches let
// the session silence every timer while it has no context, and the timers scripts forgot to clear
// are reported once a batch in developer mode.
#include <exception>

#include "Client.Session.Context.h"
#include "Client.UI.Manager.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.ThreadTimer.h"
#include "v8.wrappers.classes.h"

namespace kestrova {

bool TTimerJS::_enabled = true;
int32_t TTimerJS::_instanceCount = 0;
bool TTimerJS::_pendingTimersWarning = false;

TTimerJS::TTimerJS(TSession* session, int32_t interval, const TRef<Tv8Function>& callback)
    : Tv8Object(session), fSession(session) {
  if (!callback) throw Exception("A Timer needs a callback function.");
  _func = callback;
  _func->MakeStrong();
  _timer = std::make_unique<TThreadTimer>();
  _timer->SetInterval(static_cast<uint32_t>(interval));
  _timer->SetOnTimer([this](TThreadTimer*) { OnTimer(); });
  ++_instanceCount;
}

TTimerJS::~TTimerJS() {
  if (_pendingTimersWarning && _js_context && fSession && fSession->IsDeveloperMode() && _instanceCount > 0) {
    // Shown by the host; a headless run keeps it among the session's warnings.
    fSession->GetUIManager()->Alert(Variant(Format("There are %d Timer(s) that are not cleared!\r\nClass Timer and setInterval() function "
                              "require coresponding Clear method to be called. Otherwise app/view object, where timer "
                              "was instantiated, will not be released when closed.\r\nThis will lead to increased "
                              "memory usage and possible unexpected program behaviour.\r\nSuggestion: Call "
                              "timer.Clear() or clearInterval() respectivery in app/view Close event.",
                              {_instanceCount})),
                                    1);
    _instanceCount = 0;
  }
  try {
    Clear();
  } catch (...) {
    // The script object is going (its context may be ending): nothing is left to keep alive.
  }
}

void TTimerJS::Start() {
  if (!_timer) throw Exception("Timer is already cleared, therefeore cannot be started.");
  if (!_timer->GetEnabled()) _timer->SetEnabled(true);
  if (!fStrong && _js_instance) {
    Tv8ObjectHelper::MakeStrong(this);
    fStrong = true;
  }
}

void TTimerJS::Stop() {
  if (_timer) _timer->SetEnabled(false);
  if (fStrong) {
    fStrong = false;
    if (_js_instance) Tv8ObjectHelper::MakeWeak(this);
  }
}

void TTimerJS::Clear() {
  Stop();
  if (!_timer) return;
  // The warning starts the count over while the timers it counted still live: it never goes below 0.
  if (_instanceCount > 0) --_instanceCount;
  TRef<Tv8Function> func = std::move(_func);
  _func = nullptr;
  _timer.reset();
  if (func && func->js_context()) func->MakeWeak();
}

void TTimerJS::OnTimer() {
  if (!_enabled || !_func || !_func->js_context()) return;
  // The callback may clear the timer or let go of its script object.
  TRef<TTimerJS> keep(this);
  TRef<Tv8Function> func = _func;
  try {
    func->Call<void>(this);
  } catch (const std::exception& e) {
    // No script called the callback to receive its failure: it is the session's to report, and
    // the timer and the others tick on.
    if (fSession) fSession->Error(2, e.what());
  }
}

}  // namespace kestrova
