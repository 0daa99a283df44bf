// JsRuntime.Debugger.cpp - inspectors: a V8 inspector of one context with numbered DevTools
// protocol sessions. Sessions and front messages come from any thread and are queued; the
// isolate's thread dispatches them from the message pump, from a script it interrupts, while a
// script is paused and while it waits for a debugger client.
//
// Threads: the queue, the registry and the release flags are guarded by gLock; everything else
// of a debugger belongs to its isolate's thread. A handle is a number that is never reused, so a
// thread that still holds one after the free finds nothing and touches nothing.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include <v8-inspector.h>

#include "JsRuntime.Internal.h"

namespace ksjs {

namespace {

using namespace v8_inspector;

// Every context has an inspector of its own, so one group serves.
constexpr int kContextGroup = 1;
// How long a waiting loop sleeps before it looks at the platform's tasks again.
constexpr auto kLoopWait = std::chrono::milliseconds(50);

struct Debugger;

//! A session change or a front message on its way to the isolate's thread.
struct Pending {
  enum class Kind { Open, Close, Message };
  Kind kind = Kind::Message;
  int32_t session = 0;
  std::u16string text;
};

//! Hands the responses and notifications of one session to the debugger's callback.
class Channel final : public V8Inspector::Channel {
public:
  Channel(Debugger* debugger, int32_t session) : fDebugger(debugger), fSession(session) {}
  void sendResponse(int, std::unique_ptr<StringBuffer> message) override { Deliver(std::move(message)); }
  void sendNotification(std::unique_ptr<StringBuffer> message) override { Deliver(std::move(message)); }
  void flushProtocolNotifications() override {}

private:
  void Deliver(std::unique_ptr<StringBuffer> message) noexcept;

  Debugger* fDebugger;
  int32_t fSession;
};

//! What V8 asks of the embedder while it inspects the context.
class Client final : public V8InspectorClient {
public:
  explicit Client(Debugger* debugger) : fDebugger(debugger) {}
  void runMessageLoopOnPause(int) override;
  void quitMessageLoopOnPause() override;
  void runIfWaitingForDebugger(int) override;
  v8::Local<v8::Context> ensureDefaultContextInGroup(int) override;
  double currentTimeMS() override {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

private:
  Debugger* fDebugger;
};

struct Debugger {
  explicit Debugger(v8_isolate_s* isolate, v8_context_s* inspected) : owner(isolate), context(inspected), client(this) {}

  uint64_t id = 0;
  v8_isolate_s* owner;
  v8_context_s* context;
  v8_debugger_proc callback = nullptr;
  void* data = nullptr;
  Client client;
  std::unique_ptr<V8Inspector> inspector;
  struct Session {
    std::unique_ptr<Channel> channel;             // declared first: it outlives its session
    std::unique_ptr<V8InspectorSession> session;
  };
  std::map<int32_t, Session> sessions;
  int wakeup = -1;  //!< an eventfd the message pump waits on; written when work is queued

  // Guarded by gLock.
  std::deque<Pending> queue;
  std::condition_variable wake;  //!< something was queued or a wait was released
  bool interruptRequested = false;
  bool releaseWait = false;      //!< the host ended a wait for a debugger client
  bool clientReleased = false;   //!< a client asked to run (Runtime.runIfWaitingForDebugger)

  // The isolate's thread only.
  int32_t dispatching = 0;
  bool paused = false;
  bool quitPause = false;
  bool waiting = false;
  bool freeing = false;
};

std::mutex gLock;
std::unordered_map<uint64_t, Debugger*> gDebuggers;
uint64_t gNextDebugger = 0;

// Under gLock.
Debugger* Find(v8_debugger handle) {
  auto it = gDebuggers.find(reinterpret_cast<uintptr_t>(handle));
  return it == gDebuggers.end() ? nullptr : it->second;
}

void Channel::Deliver(std::unique_ptr<StringBuffer> message) noexcept {
  if (!message || fDebugger->freeing || !fDebugger->callback) return;
  try {
    const StringView view = message->string();
    // V8 writes protocol messages as UTF-8 (8-bit) or UTF-16.
    std::u16string text =
        view.is8Bit()
            ? ToUtf16(std::string_view(reinterpret_cast<const char*>(view.characters8()), view.length()))
            : std::u16string(reinterpret_cast<const char16_t*>(view.characters16()), view.length());
    fDebugger->callback(fSession, text.data(), static_cast<int32_t>(text.size()), fDebugger->data);
  } catch (...) {
    // The callback belongs to the caller; nothing may cross back into V8.
  }
}

// One queued item, on the isolate's thread. A top-level dispatch runs in a callback scope, so the
// ticks and promise jobs of what it evaluated run when it ends.
void Process(Debugger* d, Pending& item, bool topLevel) {
  v8::Isolate* isolate = d->owner->isolate;
  v8::HandleScope handles(isolate);
  v8::Local<v8::Context> context = d->context->context.Get(isolate);
  v8::Context::Scope contextScope(context);
  switch (item.kind) {
    case Pending::Kind::Open: {
      if (d->sessions.count(item.session)) return;
      Debugger::Session entry;
      entry.channel = std::make_unique<Channel>(d, item.session);
      entry.session = d->inspector->connect(kContextGroup, entry.channel.get(), StringView());
      if (!entry.session) return;
      d->sessions.emplace(item.session, std::move(entry));
      return;
    }
    case Pending::Kind::Close:
      d->sessions.erase(item.session);  // may end a pause: V8 resumes when its last debugger goes
      return;
    case Pending::Kind::Message: {
      auto it = d->sessions.find(item.session);
      if (it == d->sessions.end()) return;
      const StringView message(reinterpret_cast<const uint16_t*>(item.text.data()), item.text.size());
      ++d->dispatching;
      if (topLevel && !d->context->stopped) {
        node::CallbackScope scope(isolate, v8::Object::New(isolate), {0, 0});
        it->second.session->dispatchProtocolMessage(message);
      } else {
        it->second.session->dispatchProtocolMessage(message);
      }
      --d->dispatching;
      EndTermination(isolate);
      return;
    }
  }
}

// Dispatches what is queued, one item at a time (an item may queue more).
void Drain(Debugger* d, bool topLevel) {
  for (;;) {
    Pending item;
    {
      std::lock_guard lock(gLock);
      if (d->queue.empty()) return;
      item = std::move(d->queue.front());
      d->queue.pop_front();
    }
    try {
      Process(d, item, topLevel);
    } catch (const std::exception&) {
      // An item that could not be dispatched (out of memory, say) is dropped.
    }
  }
}

// Waits on the isolate's thread until work is queued, done() holds or a short time passed; the
// platform's tasks run meanwhile, as they do in Node's own pause loop.
template <class Done>
void WaitForWork(Debugger* d, Done done) {
  {
    std::unique_lock lock(gLock);
    d->wake.wait_for(lock, kLoopWait, [&] { return !d->queue.empty() || done(); });
  }
  while (TheRuntime().platform->FlushForegroundTasks(d->owner->isolate)) {
  }
}

void Client::runMessageLoopOnPause(int) {
  Debugger* d = fDebugger;
  if (d->paused) return;
  d->paused = true;
  d->quitPause = false;
  // Without a session nobody could resume the script: it runs on.
  while (!d->quitPause && !d->sessions.empty()) {
    Drain(d, false);
    if (d->quitPause || d->sessions.empty()) break;
    WaitForWork(d, [] { return false; });
  }
  d->paused = false;
}

void Client::quitMessageLoopOnPause() { fDebugger->quitPause = true; }

void Client::runIfWaitingForDebugger(int) {
  // DevTools clients ask this of every target they attach to; only a wait takes it up.
  if (!fDebugger->waiting) return;
  std::lock_guard lock(gLock);
  fDebugger->clientReleased = true;
  fDebugger->wake.notify_all();
}

v8::Local<v8::Context> Client::ensureDefaultContextInGroup(int) {
  return fDebugger->context->context.Get(fDebugger->owner->isolate);
}

// From the message pump, at the top of the isolate's calls: not while another library call runs
// (a pump inside a callback, the freeing of a context); the next pump takes the work up.
void DispatchFromPump(Debugger* d) {
  if (d->owner->depth > 1 || d->dispatching || d->paused || d->waiting || d->freeing || d->context->stopped) return;
  IsolateScope scope(d->owner);
  Drain(d, true);
}

// From a running script: work that arrives while a script runs (Debugger.pause, say) gets in.
void OnInterrupt(v8::Isolate*, void* data) {
  Debugger* d = nullptr;
  {
    std::lock_guard lock(gLock);
    d = Find(static_cast<v8_debugger>(data));
    if (d) d->interruptRequested = false;
  }
  if (!d || d->owner->thread != CurrentThread() || d->dispatching || d->paused || d->waiting || d->freeing) return;
  Drain(d, false);
}

char16_t* Push(const char* function, v8_debugger handle, Pending item) {
  std::lock_guard lock(gLock);
  Debugger* d = Find(handle);
  if (!d) return ErrorText("%s: the inspector is unknown or was freed", function);
  d->queue.push_back(std::move(item));
  d->wake.notify_all();
  // The pump polls this beside the event loops: a libuv wakeup of a loop with nothing alive on it
  // would never reach the poll, since such a loop is not run.
  const uint64_t one = 1;
  (void)!::write(d->wakeup, &one, sizeof one);
  if (!d->interruptRequested) {
    d->interruptRequested = true;
    d->owner->isolate->RequestInterrupt(&OnInterrupt, reinterpret_cast<void*>(static_cast<uintptr_t>(d->id)));
  }
  return nullptr;
}

// On the isolate's thread, with no dispatch, pause or wait of this debugger running.
void Destroy(Debugger* d) noexcept {
  {
    std::lock_guard lock(gLock);
    gDebuggers.erase(d->id);
  }
  d->freeing = true;
  try {
    CallDepth depth(d->owner);
    IsolateScope scope(d->owner);
    v8::Isolate* isolate = d->owner->isolate;
    d->sessions.clear();
    {
      v8::Local<v8::Context> context = d->context->context.Get(isolate);
      v8::Context::Scope contextScope(context);
      d->inspector->contextDestroyed(context);
    }
    d->inspector.reset();
  } catch (...) {
  }
  ::close(d->wakeup);
  delete d;
}

}  // namespace

void DispatchDebuggers(v8_isolate_s* isolate) noexcept {
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(gLock);
    for (auto& [id, d] : gDebuggers) {
      if (d->owner != isolate) continue;
      uint64_t count;
      (void)!::read(d->wakeup, &count, sizeof count);  // the wakeups are taken up here
      if (!d->queue.empty()) ids.push_back(id);
    }
  }
  // Looked up again one by one: dispatching one may free another.
  for (uint64_t id : ids) {
    Debugger* d = nullptr;
    {
      std::lock_guard lock(gLock);
      d = Find(reinterpret_cast<v8_debugger>(static_cast<uintptr_t>(id)));
    }
    if (d) DispatchFromPump(d);
  }
}

void WatchDebuggers(v8_isolate_s* isolate, std::vector<pollfd>& fds) {
  std::lock_guard lock(gLock);
  for (auto& [id, d] : gDebuggers)
    if (d->owner == isolate) fds.push_back(pollfd{d->wakeup, POLLIN, 0});
}

void FreeDebuggers(v8_context_s* context) noexcept {
  std::vector<Debugger*> of;
  {
    std::lock_guard lock(gLock);
    for (auto& [id, d] : gDebuggers)
      if (d->context == context) of.push_back(d);
  }
  for (Debugger* d : of) Destroy(d);
}

}  // namespace ksjs

using namespace ksjs;

extern "C" v8_debugger v8_debugger_new(v8_isolate iso, v8_context ctx, v8_debugger_proc callback, void* data,
                                       char16_t** error) {
  auto fail = [error](char16_t* text) -> v8_debugger {
    if (error) *error = text; else v8_error_clear(text);
    return nullptr;
  };
  if (char16_t* text = CheckContext("v8_debugger_new", iso, ctx)) return fail(text);
  if (!callback) return fail(ErrorText("v8_debugger_new: no callback given"));
  try {
    auto d = std::make_unique<Debugger>(iso, ctx);
    d->callback = callback;
    d->data = data;
    CallDepth depth(iso);
    ContextScope scope(ctx);
    d->inspector = v8_inspector::V8Inspector::create(iso->isolate, &d->client);
    if (!d->inspector) return fail(ErrorText("v8_debugger_new: V8 could not create an inspector"));
    const std::u16string name = ToUtf16("Kestrova context " + std::to_string(ctx->id));
    static constexpr char kAuxData[] = "{\"isDefault\":true}";
    v8_inspector::V8ContextInfo info(scope.Context(), kContextGroup,
                                     v8_inspector::StringView(reinterpret_cast<const uint16_t*>(name.data()), name.size()));
    info.auxData = v8_inspector::StringView(reinterpret_cast<const uint8_t*>(kAuxData), sizeof kAuxData - 1);
    d->inspector->contextCreated(info);

    d->wakeup = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->wakeup < 0) return fail(ErrorText("v8_debugger_new: no eventfd: %s", std::strerror(errno)));
    std::lock_guard lock(gLock);
    d->id = ++gNextDebugger;
    gDebuggers.emplace(d->id, d.get());
    return reinterpret_cast<v8_debugger>(static_cast<uintptr_t>(d.release()->id));
  } catch (const std::exception& e) {
    return fail(ErrorText("v8_debugger_new: %s", e.what()));
  }
}

extern "C" char16_t* v8_debugger_free(v8_isolate iso, v8_context ctx, v8_debugger handle) {
  if (!handle) return nullptr;
  if (char16_t* error = CheckIsolate("v8_debugger_free", iso)) return error;
  Debugger* d = nullptr;
  {
    std::lock_guard lock(gLock);
    d = Find(handle);
  }
  if (!d) return nullptr;  // freed already, with its context or by an earlier call
  if (d->owner != iso || (ctx && d->context != ctx))
    return ErrorText("v8_debugger_free: the inspector does not belong to the isolate and context given");
  if (iso->depth > 0 || d->dispatching || d->paused || d->waiting)
    return ErrorText("v8_debugger_free: an inspector cannot be freed while a call into its isolate runs");
  Destroy(d);
  return nullptr;
}

extern "C" char16_t* v8_debugger_session_new(v8_debugger handle, int32_t session) {
  return Push("v8_debugger_session_new", handle, Pending{Pending::Kind::Open, session, {}});
}

extern "C" char16_t* v8_debugger_session_free(v8_debugger handle, int32_t session) {
  return Push("v8_debugger_session_free", handle, Pending{Pending::Kind::Close, session, {}});
}

extern "C" char16_t* v8_debugger_on_front_message(v8_debugger handle, int32_t session, const char16_t* text,
                                                  int32_t length) {
  if (!text) return ErrorText("v8_debugger_on_front_message: no message given");
  const size_t n = length < 0 ? TextLength(text) : static_cast<size_t>(length);
  try {
    return Push("v8_debugger_on_front_message", handle, Pending{Pending::Kind::Message, session, std::u16string(text, n)});
  } catch (const std::exception& e) {
    return ErrorText("v8_debugger_on_front_message: %s", e.what());
  }
}

extern "C" bool v8_debugger_wait_for_debugger_client(v8_debugger handle, bool wait) {
  Debugger* d = nullptr;
  {
    std::lock_guard lock(gLock);
    d = Find(handle);
    if (!d) return false;
    if (!wait) {
      d->releaseWait = true;
      d->wake.notify_all();
      return true;
    }
  }
  if (d->owner->thread != CurrentThread() || d->waiting || d->paused || d->dispatching) return false;
  d->waiting = true;
  bool byClient = false;
  try {
    CallDepth depth(d->owner);
    IsolateScope scope(d->owner);
    for (;;) {
      Drain(d, true);
      auto released = [d] { return d->releaseWait || d->clientReleased; };
      {
        std::lock_guard lock(gLock);
        if (released()) break;
      }
      WaitForWork(d, released);
    }
  } catch (...) {
  }
  {
    // A release is used up by the wait it ends; one that came before the wait began ends it at once.
    std::lock_guard lock(gLock);
    byClient = d->clientReleased;
    d->releaseWait = d->clientReleased = false;
  }
  d->waiting = false;
  return byClient;
}
