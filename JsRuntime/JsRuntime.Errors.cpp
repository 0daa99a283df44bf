// JsRuntime.Errors.cpp - error reports built from thrown values and their stacks, exceptions
// thrown into scripts, the current call stack and the script that is running.
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "JsRuntime.Internal.h"

namespace ksjs {

namespace {

// The name of a frame's script (empty when it has none).
std::u16string ScriptName(v8::Isolate* isolate, v8::Local<v8::StackFrame> frame) {
  // V8 falls back to the script's sourceURL comment when the script was compiled without a name.
  v8::Local<v8::String> name = frame->GetScriptNameOrSourceURL();
  return name.IsEmpty() ? std::u16string() : StringValue(isolate, name);
}

// Source lines of the frames' scripts, each script's source read once per stack.
class SourceLines {
public:
  explicit SourceLines(v8::Isolate* isolate) : fIsolate(isolate) {}
  std::u16string Line(v8::Local<v8::StackFrame> frame) {
    int id = frame->GetScriptId();
    auto it = fSources.find(id);
    // A script without source is cached as an empty text too, so it is asked for only once. Ten
    // frames in one script convert its source a single time.
    if (it == fSources.end()) {
      v8::Local<v8::String> source = frame->GetScriptSource();
      it = fSources.emplace(id, source.IsEmpty() ? std::u16string() : StringValue(fIsolate, source)).first;
    }
    return LineOf(it->second, frame->GetLineNumber());
  }
  static std::u16string LineOf(const std::u16string& source, int line) {
    if (line < 1) return {};
    size_t start = 0;
    for (int i = 1; i < line; ++i) {
      size_t next = source.find(u'\n', start);
      if (next == std::u16string::npos) return {};
      start = next + 1;
    }
    size_t end = source.find(u'\n', start);
    std::u16string text = source.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    if (!text.empty() && text.back() == u'\r') text.pop_back();
    return text;
  }

private:
  v8::Isolate* fIsolate;
  // Keyed by script id, and holds whole sources, so an instance lives only while one stack is
  // read.
  std::unordered_map<int, std::u16string> fSources;
};

// Empty texts become null, the same convention as in ErrorReport::Seal, so a reader of the record
// tests for null only.
char16_t* NewTextOrNull(const std::u16string& text) { return text.empty() ? nullptr : NewText(std::u16string_view(text)); }

// Writes a text into a caller's buffer of capacity code units, NUL included.
void CopyOut(const std::u16string& text, char16_t* buffer, int32_t capacity) {
  if (!buffer || capacity <= 0) return;
  // One unit is kept for the NUL: with capacity 8, a text of 10 units is cut to 7 and the NUL goes
  // to index 7. The caller is not told of the cut.
  size_t n = std::min(text.size(), static_cast<size_t>(capacity) - 1);
  std::memcpy(buffer, text.data(), n * sizeof(char16_t));
  buffer[n] = 0;
}

// The name of the script whose code runs now, empty when none runs.
std::u16string CurrentScriptName(v8::Isolate* isolate) {
  // One frame is enough, since the trace starts at the innermost script frame.
  v8::Local<v8::StackTrace> trace = v8::StackTrace::CurrentStackTrace(isolate, 1, v8::StackTrace::kScriptName);
  if (trace->GetFrameCount() == 0) return {};
  return ScriptName(isolate, trace->GetFrame(isolate, 0));
}

// Returns -1 for anything but a hex digit, which PathOfUrl uses to leave malformed escapes as they
// are.
int Hex(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// "file:///dir/a%20b.js" → "/dir/a b.js"; other names are kept.
std::u16string PathOfUrl(const std::u16string& url) {
  static const std::u16string kFile = u"file://";
  if (!url.starts_with(kFile)) return url;
  std::string bytes;
  // Escapes stand for UTF-8 bytes, not characters: "%C3%A9" is two bytes of one letter. Decoding
  // therefore works on bytes, and the text is converted back only once all are joined.
  std::string rest = ToUtf8(url.substr(kFile.size()));
  for (size_t i = 0; i < rest.size(); ++i) {
    int hi, lo;
    // Both digits must lie inside the text, so "%4" at the end or "%zz" is copied unchanged. For
    // "%20" the digits 2 and 0 give 2 * 16 + 0 = 32, a space.
    if (rest[i] == '%' && i + 2 < rest.size() && (hi = Hex(rest[i + 1])) >= 0 && (lo = Hex(rest[i + 2])) >= 0) {
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      bytes.push_back(rest[i]);
    }
  }
  // A host part ("file://host/path") is not a local path; keep only what starts at the root.
  size_t root = bytes.find('/');
  return ToUtf16(root == std::string::npos ? bytes : bytes.substr(root));
}

}  // namespace

// Zeroing makes every pointer null, and -1 marks line and column as unknown, which is how a report
// from plain text keeps them.
ErrorReport::ErrorReport() {
  std::memset(&fRecord, 0, sizeof fRecord);
  fRecord._kind = 2;
  fRecord._line = -1;
  fRecord._column = -1;
}

// Points the record at texts the report itself owns, so the pointers last only as long as the
// report. It must run last: changing or adding a text afterwards could leave a pointer to old
// storage.
void ErrorReport::Seal() {
  fRecord._error = fText.data();
  fRecord._source_url = fUrl.empty() ? nullptr : fUrl.data();
  fRecord._source_line = fLine.empty() ? nullptr : fLine.data();
  for (size_t i = 0; i < fFrames.size(); ++i) {
    // Each frame owns three consecutive texts: source line, script name, function name. Frame 2
    // thus uses indexes 6, 7 and 8.
    auto text = [&](size_t k) { return fFrameTexts[i * 3 + k].empty() ? nullptr : fFrameTexts[i * 3 + k].data(); };
    fFrames[i]._source_line = text(0);
    fFrames[i]._source_url = text(1);
    fFrames[i]._source = text(2);
  }
  fRecord._call_stack = fFrames.empty() ? nullptr : fFrames.data();
  fRecord._call_stack_size = static_cast<int32_t>(fFrames.size());
}

std::unique_ptr<ErrorReport> ErrorReport::FromText(std::u16string text) {
  auto report = std::make_unique<ErrorReport>();
  report->fText = std::move(text);
  report->Seal();
  return report;
}

std::unique_ptr<ErrorReport> ErrorReport::FromException(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                        v8::Local<v8::Value> exception,
                                                        v8::Local<v8::Message> message) {
  auto report = std::make_unique<ErrorReport>();
  // Catches what V8 calls throw while the report is being built, so that no new exception is left
  // pending for the caller.
  v8::TryCatch guard(isolate);
  report->fText = SafeText(isolate, context, exception);
  // The checks below call methods on the handle, which must not be empty.
  if (exception.IsEmpty()) exception = v8::Undefined(isolate);

  // An error object carries the stack of its creation; V8's message of a throw, when there is
  // one, knows the place of the throw itself, also for thrown values that are no errors.
  v8::Local<v8::StackTrace> trace;
  if (exception->IsObject()) trace = v8::Exception::GetStackTrace(exception);
  // Limited to real errors, because V8 would otherwise describe the current position instead of
  // where the value came from.
  if (message.IsEmpty() && exception->IsNativeError()) message = v8::Exception::CreateMessage(isolate, exception);
  if (trace.IsEmpty() && !message.IsEmpty()) trace = message->GetStackTrace();

  if (!message.IsEmpty()) {
    v8::Local<v8::Value> name = message->GetScriptResourceName();
    if (!name.IsEmpty() && name->IsString()) report->fUrl = StringValue(isolate, name.As<v8::String>());
    report->fRecord._line = message->GetLineNumber(context).FromMaybe(-1);
    int column = message->GetStartColumn(context).FromMaybe(-1);
    // V8 counts a message's start column from 0 but a frame's column from 1. Adding 1 makes both
    // agree: 0 becomes 1, while an unknown column stays -1.
    report->fRecord._column = column < 0 ? -1 : column + 1;
    v8::Local<v8::String> line;
    if (message->GetSourceLine(context).ToLocal(&line)) report->fLine = StringValue(isolate, line);
  }

  if (!trace.IsEmpty()) {
    SourceLines lines(isolate);
    int count = trace->GetFrameCount();
    report->fFrames.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      v8::Local<v8::StackFrame> frame = trace->GetFrame(isolate, static_cast<uint32_t>(i));
      v8_stack_frame& f = report->fFrames[static_cast<size_t>(i)];
      f._frame = i;
      f._line = frame->GetLineNumber();
      f._column = frame->GetColumn();
      // The order of these three appends must match the indexes Seal reads.
      report->fFrameTexts.push_back(lines.Line(frame));
      report->fFrameTexts.push_back(ScriptName(isolate, frame));
      v8::Local<v8::String> function = frame->GetFunctionName();
      report->fFrameTexts.push_back(function.IsEmpty() ? std::u16string() : StringValue(isolate, function));
    }
    if (message.IsEmpty() && count > 0) {
      // No message: the place is the innermost frame's.
      report->fUrl = report->fFrameTexts[1];
      report->fLine = report->fFrameTexts[0];
      report->fRecord._line = report->fFrames[0]._line;
      report->fRecord._column = report->fFrames[0]._column;
    }
  }
  report->Seal();
  return report;
}

// Writes at most depth entries and returns how many; entries past that count are left untouched.
// Unlike in a report, the texts are separate copies that the caller releases through
// v8_stack_info_clear.
int32_t FillFrames(v8::Isolate* isolate, v8::Local<v8::StackTrace> trace, v8_stack_frame* frames, int32_t depth) {
  SourceLines lines(isolate);
  int32_t count = std::min(trace->GetFrameCount(), depth);
  for (int32_t i = 0; i < count; ++i) {
    v8::Local<v8::StackFrame> frame = trace->GetFrame(isolate, static_cast<uint32_t>(i));
    v8_stack_frame& f = frames[i];
    f._frame = i;
    f._line = frame->GetLineNumber();
    f._column = frame->GetColumn();
    f._source_line = NewTextOrNull(lines.Line(frame));
    f._source_url = NewTextOrNull(ScriptName(isolate, frame));
    v8::Local<v8::String> function = frame->GetFunctionName();
    f._source = function.IsEmpty() ? nullptr : NewTextOrNull(StringValue(isolate, function));
  }
  return count;
}

}  // namespace ksjs

using namespace ksjs;

extern "C" char16_t* v8_throw_exception(v8_isolate iso, v8_context ctx, int32_t errorType, const char16_t* message) {
  if (char16_t* error = CheckContext("v8_throw_exception", iso, ctx)) return error;
  ContextScope scope(ctx);
  v8::Isolate* isolate = iso->isolate;
  // A native callback of a template throws into whoever touched its object, script or not.
  if (!InCallback() && v8::StackTrace::CurrentStackTrace(isolate, 1)->GetFrameCount() == 0)
    return ErrorText("v8_throw_exception: no script is running to throw into");
  v8::Local<v8::String> text = V8String(isolate, message);
  // 1 selects a RangeError and 3 a TypeError; every other number gives a plain Error.
  v8::Local<v8::Value> exception = errorType == 1   ? v8::Exception::RangeError(text)
                                   : errorType == 3 ? v8::Exception::TypeError(text)
                                                    : v8::Exception::Error(text);
  // This only schedules the exception: the script sees it once the native callback returns. The
  // null result below means it was scheduled, whereas a text means nothing was thrown.
  isolate->ThrowException(exception);
  return nullptr;
}

extern "C" int32_t v8_stack_info_get(v8_isolate iso, v8_context ctx, v8_stack_frame* frames, int32_t depth) {
  // The result is only a count, so a failed check cannot be reported as text; it looks like an
  // empty stack.
  if (char16_t* error = CheckContext("v8_stack_info_get", iso, ctx)) {
    v8_error_clear(error);
    return 0;
  }
  if (!frames || depth <= 0) return 0;
  // C++ exceptions must not cross the C interface, so a failure such as running out of memory
  // becomes 0.
  try {
    ContextScope scope(ctx);
    v8::Isolate* isolate = iso->isolate;
    return FillFrames(isolate, v8::StackTrace::CurrentStackTrace(isolate, depth, v8::StackTrace::kDetailed), frames,
                      depth);
  } catch (...) {
    return 0;
  }
}

// Expects the count that v8_stack_info_get returned, since later entries were never filled. The
// array itself stays the caller's.
extern "C" void v8_stack_info_clear(int32_t count, v8_stack_frame* frames) {
  if (!frames) return;
  for (int32_t i = 0; i < count; ++i) {
    std::free(frames[i]._source_line);
    std::free(frames[i]._source_url);
    std::free(frames[i]._source);
    // Nulls the freed pointers, so clearing the same entries again does nothing.
    std::memset(&frames[i], 0, sizeof frames[i]);
  }
}

extern "C" char16_t* v8_function_script_name_or_source_url(v8_isolate iso, v8_context ctx, char16_t* buffer,
                                                           int32_t capacity) {
  if (char16_t* error = CheckContext("v8_function_script_name_or_source_url", iso, ctx)) return error;
  ContextScope scope(ctx);
  // With no script running the buffer receives an empty text, and the call still succeeds.
  CopyOut(CurrentScriptName(iso->isolate), buffer, capacity);
  return nullptr;
}

extern "C" char16_t* v8_function_script_name_or_source_path(v8_isolate iso, v8_context ctx, char16_t* buffer,
                                                            int32_t capacity) {
  if (char16_t* error = CheckContext("v8_function_script_name_or_source_path", iso, ctx)) return error;
  ContextScope scope(ctx);
  // The name is decoded before it is copied, so capacity applies to the finished path and a cut
  // cannot split an escape.
  CopyOut(PathOfUrl(CurrentScriptName(iso->isolate)), buffer, capacity);
  return nullptr;
}
