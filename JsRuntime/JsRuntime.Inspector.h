// JsRuntime.Inspector.h - the few classes of V8's inspector that the library uses, declared from
// the V8 10.2 binary interface as libnode exports it (libnode ships no inspector header). Only
// JsRuntime.Debugger.cpp and the white-box tests include it.
//
// What must stay true: the order of the virtual functions of each class is the order of the
// slots in libnode's vtables (read from the vtables of V8InspectorImpl, V8InspectorSessionImpl
// and node's NodeInspectorClient, and from the calls V8InspectorSessionImpl makes on its
// channel), and the records have the field offsets V8's own code reads. The slots the library
// calls on V8's objects are checked against libnode's exported functions when an inspector is
// made (CheckInspectorLayout); a libnode of another V8 fails to compile here.
#pragma once

#include <v8-version.h>
#include <v8.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#if V8_MAJOR_VERSION != 10 || V8_MINOR_VERSION != 2
#error "The inspector declarations follow the V8 10.2 of libnode 18; check them against this libnode's vtables."
#endif

#define KS_V8_INSPECTOR_API __attribute__((visibility("default")))

namespace ksjs::inspector {

//! Stands in for the types of return values the library never produces (it returns none).
struct Opaque {};

}  // namespace ksjs::inspector

namespace v8_inspector {

class V8InspectorClient;
class V8StackTrace;
class V8StackTraceId;

//! A text V8 reads or hands out: 8-bit (UTF-8 for protocol messages) or UTF-16 characters with a
//! length (24 bytes: the flag at 0, the length at 8, the characters at 16).
class StringView {
public:
  StringView() = default;
  StringView(const uint8_t* characters, size_t length) : m_is8Bit(true), m_length(length), m_characters8(characters) {}
  StringView(const uint16_t* characters, size_t length)
      : m_is8Bit(false), m_length(length), m_characters16(characters) {}

  bool is8Bit() const { return m_is8Bit; }
  size_t length() const { return m_length; }
  const uint8_t* characters8() const { return m_characters8; }
  const uint16_t* characters16() const { return m_characters16; }

private:
  bool m_is8Bit = true;
  size_t m_length = 0;
  union {
    const uint8_t* m_characters8 = nullptr;
    const uint16_t* m_characters16;
  };
};

//! A text V8 owns and hands over (slots: two destructors, string).
class StringBuffer {
public:
  virtual ~StringBuffer() = default;
  virtual StringView string() const = 0;
};

//! What V8 is told of a context it is to inspect (the fields at 0, 8, 16, 40, 64 and 88).
class V8ContextInfo {
public:
  V8ContextInfo(v8::Local<v8::Context> inspected, int groupId, StringView name)
      : context(inspected), contextGroupId(groupId), humanReadableName(name) {}
  V8ContextInfo(const V8ContextInfo&) = delete;
  V8ContextInfo& operator=(const V8ContextInfo&) = delete;

  v8::Local<v8::Context> context;
  const int contextGroupId;
  StringView humanReadableName;
  StringView origin;
  StringView auxData;
  bool hasMemoryOnConsole = false;
};

//! One protocol session on an inspector (18 slots; the library calls the destructor and
//! dispatchProtocolMessage).
class V8InspectorSession {
public:
  virtual ~V8InspectorSession() = default;                                          // 0, 1
  virtual void addInspectedObject(std::unique_ptr<ksjs::inspector::Opaque>) = 0;    // 2 (not called)
  virtual void dispatchProtocolMessage(StringView message) = 0;                     // 3
  virtual void state() = 0;                                                         // 4 (not called)
  virtual void supportedDomains() = 0;                                              // 5 (not called)
  virtual void initializeCommandLineAPIScope(int) = 0;                              // 6 (not called)
  virtual void schedulePauseOnNextStatement(StringView, StringView) = 0;            // 7 (not called)
  virtual void cancelPauseOnNextStatement() = 0;                                    // 8 (not called)
  virtual void breakProgram(StringView, StringView) = 0;                            // 9 (not called)
  virtual void setSkipAllPauses(bool) = 0;                                          // 10 (not called)
  virtual void resume(bool) = 0;                                                    // 11 (not called)
  virtual void stepOver() = 0;                                                      // 12 (not called)
  virtual void searchInTextByLines() = 0;                                           // 13 (not called)
  virtual void wrapObject() = 0;                                                    // 14 (not called)
  virtual void unwrapObject() = 0;                                                  // 15 (not called)
  virtual void releaseObjectGroup(StringView) = 0;                                  // 16 (not called)
  virtual void triggerPreciseCoverageDeltaUpdate(StringView) = 0;                   // 17 (not called)
};

//! The inspector of an isolate (23 slots; the library calls the destructor, contextCreated,
//! contextDestroyed and connect).
class V8Inspector {
public:
  //! Where a session's responses and notifications go (slots: two destructors, sendResponse,
  //! sendNotification, flushProtocolNotifications). V8 calls it on the isolate's thread.
  class Channel {
  public:
    virtual ~Channel() = default;
    virtual void sendResponse(int callId, std::unique_ptr<StringBuffer> message) = 0;
    virtual void sendNotification(std::unique_ptr<StringBuffer> message) = 0;
    virtual void flushProtocolNotifications() = 0;
  };

  //! A new inspector of the isolate that calls the client (exported by libnode).
  KS_V8_INSPECTOR_API static std::unique_ptr<V8Inspector> create(v8::Isolate* isolate, V8InspectorClient* client);

  virtual ~V8Inspector() = default;                                                       // 0, 1
  virtual void contextCreated(const V8ContextInfo& info) = 0;                             // 2
  virtual void contextDestroyed(v8::Local<v8::Context> context) = 0;                      // 3
  virtual void resetContextGroup(int) = 0;                                                // 4 (not called)
  virtual v8::MaybeLocal<v8::Context> contextById(int) = 0;                               // 5 (not called)
  virtual void uniqueDebuggerId(int) = 0;                                                 // 6 (not called)
  virtual void idleStarted() = 0;                                                         // 7 (not called)
  virtual void idleFinished() = 0;                                                        // 8 (not called)
  virtual void asyncTaskScheduled(StringView, void*, bool) = 0;                           // 9 (not called)
  virtual void asyncTaskCanceled(void*) = 0;                                              // 10 (not called)
  virtual void asyncTaskStarted(void*) = 0;                                               // 11 (not called)
  virtual void asyncTaskFinished(void*) = 0;                                              // 12 (not called)
  virtual void allAsyncTasksCanceled() = 0;                                               // 13 (not called)
  virtual void storeCurrentStackTrace(StringView) = 0;                                    // 14 (not called)
  virtual void externalAsyncTaskStarted(const V8StackTraceId&) = 0;                       // 15 (not called)
  virtual void externalAsyncTaskFinished(const V8StackTraceId&) = 0;                      // 16 (not called)
  virtual void exceptionThrown() = 0;                                                     // 17 (not called)
  virtual void exceptionRevoked(v8::Local<v8::Context>, unsigned, StringView) = 0;        // 18 (not called)
  virtual void associateExceptionData() = 0;                                              // 19 (not called)
  virtual std::unique_ptr<V8InspectorSession> connect(int contextGroupId, Channel* channel,
                                                      StringView state) = 0;              // 20
  virtual void createStackTrace(v8::Local<v8::StackTrace>) = 0;                           // 21 (not called)
  virtual void captureStackTrace(bool) = 0;                                               // 22 (not called)
};

//! What V8 asks of the embedder (31 slots, in this order); the defaults are V8's own.
class V8InspectorClient {
public:
  virtual ~V8InspectorClient() = default;                                                         // 0, 1
  virtual void runMessageLoopOnPause(int /*contextGroupId*/) {}                                   // 2
  virtual void quitMessageLoopOnPause() {}                                                        // 3
  virtual void runIfWaitingForDebugger(int /*contextGroupId*/) {}                                 // 4
  virtual void muteMetrics(int) {}                                                                // 5
  virtual void unmuteMetrics(int) {}                                                              // 6
  virtual void beginUserGesture() {}                                                              // 7
  virtual void endUserGesture() {}                                                                // 8
  virtual std::unique_ptr<ksjs::inspector::Opaque> serializeToWebDriverValue(v8::Local<v8::Value>, int) {
    return nullptr;
  }                                                                                               // 9
  virtual std::unique_ptr<StringBuffer> valueSubtype(v8::Local<v8::Value>) { return nullptr; }  // 10
  virtual std::unique_ptr<StringBuffer> descriptionForValueSubtype(v8::Local<v8::Context>, v8::Local<v8::Value>) {
    return nullptr;
  }                                                                                               // 11
  virtual bool isInspectableHeapObject(v8::Local<v8::Object>) { return true; }                   // 12
  virtual v8::Local<v8::Context> ensureDefaultContextInGroup(int) { return {}; }                 // 13
  virtual void beginEnsureAllContextsInGroup(int) {}                                              // 14
  virtual void endEnsureAllContextsInGroup(int) {}                                                // 15
  virtual void installAdditionalCommandLineAPI(v8::Local<v8::Context>, v8::Local<v8::Object>) {}  // 16
  virtual void consoleAPIMessage(int, v8::Isolate::MessageErrorLevel, const StringView&, const StringView&,
                                 unsigned, unsigned, V8StackTrace*) {}                            // 17
  virtual v8::MaybeLocal<v8::Value> memoryInfo(v8::Isolate*, v8::Local<v8::Context>) { return {}; }  // 18
  virtual void consoleTime(const StringView&) {}                                                  // 19
  virtual void consoleTimeEnd(const StringView&) {}                                               // 20
  virtual void consoleTimeStamp(const StringView&) {}                                             // 21
  virtual void consoleClear(int) {}                                                               // 22
  virtual double currentTimeMS() { return 0; }                                                    // 23
  using TimerCallback = void (*)(void*);
  virtual void startRepeatingTimer(double, TimerCallback, void*) {}                               // 24
  virtual void cancelTimer(void*) {}                                                              // 25
  virtual bool canExecuteScripts(int) { return true; }                                            // 26
  virtual void maxAsyncCallStackDepthChanged(int) {}                                              // 27
  virtual std::unique_ptr<StringBuffer> resourceNameToUrl(const StringView&) { return nullptr; }  // 28
  virtual int64_t generateUniqueId() { return 0; }                                                // 29
  virtual void dispatchError(v8::Local<v8::Context>, v8::Local<v8::Message>, v8::Local<v8::Value>) {}  // 30
};

static_assert(sizeof(StringView) == 24, "StringView layout");
static_assert(offsetof(V8ContextInfo, contextGroupId) == 8 && offsetof(V8ContextInfo, humanReadableName) == 16 &&
                  offsetof(V8ContextInfo, origin) == 40 && offsetof(V8ContextInfo, auxData) == 64 &&
                  offsetof(V8ContextInfo, hasMemoryOnConsole) == 88,
              "V8ContextInfo layout");

}  // namespace v8_inspector

namespace ksjs::inspector {

//! Slot numbers of the virtual functions the library calls on V8's objects.
inline constexpr int kContextCreatedSlot = 2;
inline constexpr int kContextDestroyedSlot = 3;
inline constexpr int kConnectSlot = 20;
inline constexpr int kDispatchSlot = 3;

//! Why the inspector or the session V8 made does not have the layout declared here (their slots
//! do not lead to libnode's exported functions of the same names), or NULL when they do.
const char* CheckInspectorLayout(const v8_inspector::V8Inspector* inspector,
                                 const v8_inspector::V8InspectorSession* session) noexcept;

}  // namespace ksjs::inspector
