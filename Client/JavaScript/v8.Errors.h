// v8.Errors.h - module v8, script errors: the stack frame and error records shared byte for byte
// with the runtime library and the common library, the exception native members raise to fail
// a script call, and the call context that accompanies every evaluation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "Client.Export.h"
#include "Common.Classes.Objects.h"
#include "Common.Rtl.SysUtils.h"
#include "JsRuntime.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Error type codes: which script error object a native failure becomes.

//! Every native failure that reaches a script through the member and function templates.
inline constexpr int32_t v8ErrorPlain = 0;
//! An index out of range, or an index of an unsupported kind.
inline constexpr int32_t v8ErrorRange = 1;
//! Every other refusal of a script API member.
inline constexpr int32_t v8ErrorRefused = 3;

// ---------------------------------------------------------------------------------------------
// Records

//! One frame of a script call stack, as the runtime library fills it (36 bytes). It owns the
//! library's texts and hands them back when it goes; a new frame is all zeros.
struct KS_CLIENT_API Tv8StackFrameInfo : TStackFrameInfo {
  Tv8StackFrameInfo() noexcept = default;
  //! Takes the other frame's texts; the other frame is left zeroed.
  Tv8StackFrameInfo(Tv8StackFrameInfo&& other) noexcept;
  Tv8StackFrameInfo& operator=(Tv8StackFrameInfo&& other) noexcept;
  Tv8StackFrameInfo(const Tv8StackFrameInfo&) = delete;
  Tv8StackFrameInfo& operator=(const Tv8StackFrameInfo&) = delete;
  //! Hands the texts back to the runtime library (v8_stack_info_clear).
  ~Tv8StackFrameInfo();

  //! The frame as the runtime library's record.
  v8_stack_frame* Raw() noexcept { return reinterpret_cast<v8_stack_frame*>(this); }
};

//! The binding's error record (74 bytes), the twin of TErrorData: a pointer to either serves
//! wherever the other is expected. It owns its three texts only while _own_data is set, never
//! its call stack; its action variant it always owns.
struct KS_CLIENT_API Tv8ErrorData : TErrorData {
  //! An empty record: kind 0, no texts, line and column -1.
  Tv8ErrorData() noexcept;
  //! A record of a frame's place: its URL, source line, line and column, shared with the frame.
  Tv8ErrorData(const Tv8StackFrameInfo& frame) noexcept;
  Tv8ErrorData(const Tv8ErrorData&) = delete;
  Tv8ErrorData& operator=(const Tv8ErrorData&) = delete;
  ~Tv8ErrorData();

  //! Shows a frame's place (texts shared with the frame, no message, no call stack, not
  //! handled); kind and action stay as they are.
  Tv8ErrorData& operator=(const Tv8StackFrameInfo& frame) noexcept;
  //! Frees owned texts and returns to the empty state.
  void Clear() noexcept;
  //! Becomes a copy of another record that owns its texts (without its call stack); nil empties.
  void Takeover(const TErrorData* source);
  //! True when there is no message.
  bool IsEmpty() const noexcept;
  //! The record as the runtime library's record.
  v8_error_record* Raw() noexcept { return reinterpret_cast<v8_error_record*>(this); }

private:
  void FreeOwnedTexts() noexcept;
};

static_assert(sizeof(Tv8StackFrameInfo) == 36 && sizeof(v8_stack_frame) == 36);
static_assert(offsetof(v8_stack_frame, _source_line) == offsetof(TStackFrameInfo, _source_line));
static_assert(offsetof(v8_stack_frame, _source_url) == offsetof(TStackFrameInfo, _source_url));
static_assert(offsetof(v8_stack_frame, _source) == offsetof(TStackFrameInfo, _source));
static_assert(sizeof(Tv8ErrorData) == 74 && sizeof(v8_error_record) == 74);
static_assert(offsetof(v8_error_record, _call_stack) == offsetof(TErrorData, _call_stack));
static_assert(offsetof(v8_error_record, _handled) == offsetof(TErrorData, _handled));
static_assert(offsetof(v8_error_record, _action_handler) == offsetof(TErrorData, _action_handler));

// ---------------------------------------------------------------------------------------------
// Exceptions

//! Raised by native code behind a script member to fail the script call with a message.
class KS_CLIENT_API Tv8Exception : public Exception {
public:
  //! An exception of an error type (v8Error...) with a message.
  Tv8Exception(int32_t type, std::string message);
  //! The same with the message formatted from a format text and its arguments.
  Tv8Exception(int32_t type, std::string_view format, std::initializer_list<Variant> args);
  ~Tv8Exception() override;

  int32_t _type;  //!< the error type code
};

// ---------------------------------------------------------------------------------------------
// Call context

//! What accompanies one evaluation or call into the runtime library (49 bytes), handed to it by
//! address. It is never copied: copying or assigning one is a programming error.
struct KS_CLIENT_API TCallContext : v8_call_context {
  //! All zeros.
  TCallContext() noexcept;
  //! Fails: call contexts are not copied.
  TCallContext(const TCallContext& other);
  //! Fails: call contexts are not assigned.
  TCallContext& operator=(const TCallContext& other);
  //! Hands a left error text back (ClearError).
  ~TCallContext();

  //! Prepares the record for the next library call and gives its address for that call; an
  //! error text of an earlier call is handed back first.
  TCallContext* Init(v8_isolate isolate, v8_context context, bool async, v8_success_proc onSuccess,
                     v8_error_proc onError, void* callData) noexcept;
  //! Raises Exception with the library's failure text when there is one (the text stays).
  void CheckError() const;
  //! Hands the failure text back to the library.
  void ClearError() noexcept;
};

static_assert(sizeof(TCallContext) == 49);

//! Raises Exception with the text when the runtime library returned one (handed back first).
KS_CLIENT_API void v8CheckError(char16_t* error);

}  // namespace kestrova
