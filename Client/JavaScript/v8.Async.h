// v8.Async.h - module v8, asynchronous members: TAsync runs a member's native work on a pool
// task and brings its outcome back to the main thread, where the member's promise is settled.
#pragma once

#include <functional>
#include <string>

#include "Client.Export.h"
#include "Common.Rtl.Tasks.h"

namespace kestrova {

class Tv8Context;

//! The one mechanism behind asynchronous script members.
class KS_CLIENT_API TAsync {
public:
  //! The work: runs on a pool task.
  using TProc = std::function<void()>;
  //! Runs on the main thread after the work succeeded.
  using TResolve = std::function<void()>;
  //! Runs on the main thread after the work failed, with the failure's message.
  using TReject = std::function<void(const std::string& message)>;

  //! Starts work on a task of the pool and returns at once. When the main thread processes its
  //! queue (CheckSynchronize), resolve runs after a success; after a failure reject runs with the
  //! message and the failure is reported to the context's error callback (kind 2) with the frames
  //! of the script that started the work, as they stood at the start. A resolve
  //! that raises is handled as a failure with its message. When the context was released
  //! meanwhile, the outcome is dropped. The context must be one of the main thread; a pool that
  //! takes no more tasks raises and nothing is kept.
  static void Run(Tv8Context* context, TProc work, TResolve resolve, TReject reject,
                  TTaskPool& pool = TTaskPool::Default());
};

}  // namespace kestrova
