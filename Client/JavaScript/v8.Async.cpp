// v8.Async.cpp - module v8, asynchronous members: the run of one work on a pool task and the
// delivery of its outcome on the main thread.
#include "v8.Async.h"

#include "Common.Log.h"
#include "Common.MainThread.h"
#include "v8.Context.h"

namespace kestrova {

namespace {

// One run, from the start until its outcome was delivered. The pool task and the queued step
// share it only through the queue: the step runs after the task has finished writing.
class TAsyncRun : public TInterfacedObject {
public:
  // The calling script's frames are taken now: when the outcome arrives that script has returned.
  TAsyncRun(Tv8Context* context, TAsync::TProc work, TAsync::TResolve resolve, TAsync::TReject reject)
      : fResolve(std::move(resolve)), fWork(std::move(work)), fLink(context->_link), fReject(std::move(reject)),
        fFrames(context->GetStackFrames(5)) {}

  // On the pool task.
  void Work() {
    try {
      fWork();
    } catch (const std::exception& e) {
      fFailed = true;
      fMessage = e.what();
    } catch (...) {
      fFailed = true;
      fMessage = "The asynchronous work failed with an unknown exception";
    }
  }

  // On the main thread.
  void Deliver() noexcept {
    Tv8Context* context = fLink->Live();
    if (!context) return;  // released meanwhile: nobody waits for the outcome
    if (!fFailed) {
      try {
        fResolve();
        return;
      } catch (const std::exception& e) {
        fMessage = e.what();
      } catch (...) {
        fMessage = "The asynchronous result could not be delivered";
      }
    }
    try {
      fReject(fMessage);
    } catch (const std::exception& e) {
      Log()->LogError("An asynchronous failure could not reach its script", e.what());
    } catch (...) {
      Log()->LogError("An asynchronous failure could not reach its script", fMessage);
    }
    try {
      context->Error(fMessage, fFrames);
    } catch (const std::exception& e) {
      Log()->LogError("An asynchronous failure could not be reported", e.what());
    } catch (...) {
      Log()->LogError("An asynchronous failure could not be reported", fMessage);
    }
  }

private:
  TAsync::TResolve fResolve;
  TAsync::TProc fWork;
  TRef<Tv8ContextLink> fLink;
  TAsync::TReject fReject;
  std::vector<Tv8StackFrameInfo> fFrames;
  bool fFailed = false;
  std::string fMessage;
};

}  // namespace

void TAsync::Run(Tv8Context* context, TProc work, TResolve resolve, TReject reject, TTaskPool& pool) {
  KS_ASSERT(context && context->_context, "An asynchronous member needs a live script context");
  // The outcome arrives through the main thread's queue: only that thread may settle it.
  KS_ASSERT(context->Thread() == MainThreadId(),
            "Asynchronous members run only in a script context of the main thread");
  TRef<TAsyncRun> run = MakeRef<TAsyncRun>(context, std::move(work), std::move(resolve), std::move(reject));
  pool.Run([run]() mutable {
    run->Work();
    // The run goes with the queued step: what it holds is released on the main thread.
    Queue([run = std::move(run)] { run->Deliver(); });
  });
}

}  // namespace kestrova
