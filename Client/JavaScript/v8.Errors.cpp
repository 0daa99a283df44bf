// v8.Errors.cpp - module v8, script errors: records, the native member's exception and the
// call context.
#include "v8.Errors.h"

#include <cstring>

#include "Common.Rtl.Format.h"
#include "Common.Rtl.Unicode.h"

namespace kestrova {

namespace {

// Null stays null, while an empty text becomes a one-unit array holding just the terminator. The
// caller owns the result and frees it with delete[].
char16_t* CopyText(const char16_t* text) {
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  auto* copy = new char16_t[n + 1];
  // The terminator is copied too: for a two-unit text n is 2, so three units (6 bytes) move.
  std::memcpy(copy, text, (n + 1) * sizeof(char16_t));
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tv8StackFrameInfo

Tv8StackFrameInfo::Tv8StackFrameInfo(Tv8StackFrameInfo&& other) noexcept : TStackFrameInfo(other) {
  // The base copy duplicated the text pointers, so the source is zeroed; otherwise both
  // destructors would hand the same texts back to the library.
  static_cast<TStackFrameInfo&>(other) = TStackFrameInfo();
}

Tv8StackFrameInfo& Tv8StackFrameInfo::operator=(Tv8StackFrameInfo&& other) noexcept {
  // Without this test a self-move would hand back its own texts and then zero the record.
  if (this == &other) return *this;
  v8_stack_info_clear(1, Raw());
  static_cast<TStackFrameInfo&>(*this) = other;
  static_cast<TStackFrameInfo&>(other) = TStackFrameInfo();
  return *this;
}

Tv8StackFrameInfo::~Tv8StackFrameInfo() { v8_stack_info_clear(1, Raw()); }

// ---------------------------------------------------------------------------------------------
// Tv8ErrorData

Tv8ErrorData::Tv8ErrorData() noexcept {
  _line = -1;
  _column = -1;
}

// Delegates first because operator= reads _own_data before it sets anything.
Tv8ErrorData::Tv8ErrorData(const Tv8StackFrameInfo& frame) noexcept : Tv8ErrorData() { *this = frame; }

Tv8ErrorData::~Tv8ErrorData() { FreeOwnedTexts(); }

Tv8ErrorData& Tv8ErrorData::operator=(const Tv8StackFrameInfo& frame) noexcept {
  FreeOwnedTexts();  // owned texts would be lost otherwise
  _own_data = false;
  _error = nullptr;
  // These pointers are borrowed: they hold only as long as the frame keeps its texts, and
  // _own_data stays false so that they are not deleted here.
  _source_url = frame._source_url;
  _source_line = frame._source_line;
  _line = frame._line;
  _column = frame._column;
  _call_stack = nullptr;
  _call_stack_size = 0;
  _handled = false;
  return *this;
}

void Tv8ErrorData::FreeOwnedTexts() noexcept {
  // Texts borrowed from a frame are left alone, since delete[] fits only the copies CopyText made.
  if (!_own_data) return;
  delete[] _error;
  delete[] _source_url;
  delete[] _source_line;
  _error = _source_url = _source_line = nullptr;
  _own_data = false;
}

void Tv8ErrorData::Clear() noexcept {
  FreeOwnedTexts();
  _action_handler.Clear();
  _kind = 0;
  // Needed although FreeOwnedTexts ran: it returns early for borrowed texts and leaves their
  // pointers set.
  _error = _source_url = _source_line = nullptr;
  _line = -1;
  _column = -1;
  _call_stack = nullptr;
  _call_stack_size = 0;
  _handled = false;
  _own_data = false;
}

// Clear runs before the source is read, so the source must not be this record or borrow its owned
// texts. The call stack stays null after the copy.
void Tv8ErrorData::Takeover(const TErrorData* source) {
  Clear();
  if (!source) return;
  _kind = source->_kind;
  _error = CopyText(source->_error);
  _source_url = CopyText(source->_source_url);
  _source_line = CopyText(source->_source_line);
  _own_data = true;
  _line = source->_line;
  _column = source->_column;
  _handled = source->_handled;
  _action_handler = source->_action_handler;
}

bool Tv8ErrorData::IsEmpty() const noexcept { return !_error || !*_error; }

// ---------------------------------------------------------------------------------------------
// Tv8Exception

Tv8Exception::Tv8Exception(int32_t type, std::string message) : Exception(std::move(message)), _type(type) {}

Tv8Exception::Tv8Exception(int32_t type, std::string_view format, std::initializer_list<Variant> args)
    : Exception(Format(format, args)), _type(type) {}

Tv8Exception::~Tv8Exception() = default;

// ---------------------------------------------------------------------------------------------
// TCallContext

TCallContext::TCallContext() noexcept : v8_call_context{} {}

// The base is zeroed instead of copied, so two contexts never hold the same _error text for their
// destructors to clear.
TCallContext::TCallContext(const TCallContext&) : v8_call_context{} {
  KS_ASSERT(false, "Must not assign one TCallContext to another!");
}

TCallContext& TCallContext::operator=(const TCallContext&) {
  KS_ASSERT(false, "Must not assign one TCallContext to another!");
  return *this;
}

TCallContext::~TCallContext() { ClearError(); }

TCallContext* TCallContext::Init(v8_isolate isolate, v8_context context, bool async, v8_success_proc onSuccess,
                                 v8_error_proc onError, void* callData) noexcept {
  // Must come before the record is reused, while _error still points to the earlier call's text.
  ClearError();
  _isolate = isolate;
  _context = context;
  _async = async;
  _on_success = onSuccess;
  _on_error = onError;
  _call_data = callData;
  return this;
}

// The text is left in place for a later Init, ClearError or the destructor to hand back.
void TCallContext::CheckError() const {
  if (_error) throw Exception(Utf16ToUtf8(_error));
}

void TCallContext::ClearError() noexcept {
  if (!_error) return;
  v8_error_clear(_error);
  _error = nullptr;
}

void v8CheckError(char16_t* error) {
  if (!error) return;
  // The message is copied out first, because the library's text is gone after v8_error_clear and
  // the throw leaves no later chance to return it.
  std::string text = Utf16ToUtf8(error);
  v8_error_clear(error);
  throw Exception(std::move(text));
}

}  // namespace kestrova
