// JsRuntime.Text.cpp - texts at the library's border: UTF-8/UTF-16 conversion, the error texts
// the library hands out, and V8 string helpers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "JsRuntime.Internal.h"

namespace ksjs {

namespace {

// U+FFFD takes the place of what cannot be converted in either direction: malformed bytes in
// ToUtf16, unpaired surrogates in ToUtf8. Neither conversion reports an error, so a caller sees
// bad input only as this character.
constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point already checked, at most 0x10FFFF and no surrogate. Above 16 bits it is
// split into a pair: 0x1F600 less 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// The first byte tells the length and holds the top bits, each later byte holds six more: 0x20AC
// becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string ToUtf16(std::string_view text) {
  // The smallest code point that needs each number of continuation bytes; anything lower is an
  // overlong form. C0 80 decodes to 0, below 0x80, so both bytes end as U+FFFD.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  std::u16string out;
  // UTF-16 needs no more units than UTF-8 has bytes, replacements included, so the string does not
  // grow again.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // -1 marks a byte that cannot start a sequence. It makes ok false, and the test of !ok must
    // stay first below, or kMin would be indexed with -1.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    char32_t cp = extra <= 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      auto c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      AppendUtf16(out, kReplacement);  // one malformed byte, then resynchronise
      ++i;
      continue;
    }
    AppendUtf16(out, cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Only a high surrogate directly followed by a low one is joined, and the extra ++i skips the
    // second half. Any surrogate left over is unpaired and is replaced.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// Allocated with malloc because v8_error_clear releases texts with free. NULL means out of memory;
// an empty text still gets its terminator.
char16_t* NewText(std::u16string_view text) noexcept {
  auto* out = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (!out) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
  out[text.size()] = 0;
  return out;
}

char16_t* NewText(std::string_view utf8) noexcept {
  // The conversion may throw when memory runs out, which must not leave a noexcept function.
  try {
    return NewText(std::u16string_view(ToUtf16(utf8)));
  } catch (...) {
    return nullptr;
  }
}

char16_t* ErrorText(const char* format, ...) noexcept {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // Longer messages are cut at 1023 bytes. A character split by the cut turns into U+FFFD in
  // NewText.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return NewText(std::string_view(buffer));
}

size_t TextLength(const char16_t* text) noexcept {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

v8::Local<v8::String> V8String(v8::Isolate* isolate, const char16_t* text) {
  // A null text counts as length 0 and so becomes the empty string.
  auto length = static_cast<int>(TextLength(text));
  if (length == 0) return v8::String::Empty(isolate);
  return v8::String::NewFromTwoByte(isolate, reinterpret_cast<const uint16_t*>(text), v8::NewStringType::kNormal,
                                    length)
      .FromMaybe(v8::String::Empty(isolate));
}

v8::Local<v8::String> V8String(v8::Isolate* isolate, std::string_view utf8) {
  return v8::String::NewFromUtf8(isolate, utf8.data(), v8::NewStringType::kNormal, static_cast<int>(utf8.size()))
      .FromMaybe(v8::String::Empty(isolate));
}

std::u16string StringValue(v8::Isolate* isolate, v8::Local<v8::String> text) {
  if (text.IsEmpty()) return {};
  std::u16string out(static_cast<size_t>(text->Length()), u'\0');
  if (!out.empty()) text->Write(isolate, reinterpret_cast<uint16_t*>(out.data()), 0, text->Length(),
                                v8::String::NO_NULL_TERMINATION);
  return out;
}

std::u16string SafeText(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  if (value.IsEmpty()) return {};
  // toString may run script code that throws; the guard keeps that exception from reaching the
  // caller, who is often already reporting another one.
  v8::TryCatch guard(isolate);
  v8::Local<v8::String> text;
  if (value->ToString(context).ToLocal(&text)) return StringValue(isolate, text);
  // An object whose toString fails or is missing (Object.create(null)): its type is all we say.
  v8::Local<v8::String> type = value->TypeOf(isolate);
  return u"[" + StringValue(isolate, type) + u"]";
}

}  // namespace ksjs

// ---------------------------------------------------------------------------------------------

extern "C" void v8_error_clear(char16_t* error) { std::free(error); }
