// Serialization.JSON.fuzz.cpp - the JSON form's reader on any input, read as the walk goes (TReader)
// and parsed whole into the tree first: both give the same object or both refuse the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common.Serialization.JSON.h"
#include "Common.Serialization.Walk.h"
#include "Fuzz.Objects.h"

namespace {
using namespace kestrova;

constexpr TSerializationOptions kRead = soJSON | soPreferText;

// The object's bytes after the read, or the error's words; parseError: the text did not parse.
template <class T>
std::string Pulled(std::string_view text, bool& failed) {
  T target;
  failed = false;
  try {
    StringToObject(text, &target, kRead);
  } catch (const Exception& e) {
    failed = true;
    return e.Message();
  }
  return ObjectToString(&target, soBinary);
}

template <class T>
std::string FromTree(std::string_view text, bool& failed, bool& parseError) {
  T target;
  failed = parseError = false;
  TJSONSerializationContext context(kRead);
  TStringStream in{std::string(text)};
  try {
    context.Read(in, &target);
  } catch (const Exception& e) {
    failed = parseError = true;
    return e.Message();
  }
  try {
    TSerializationWalk(context).ReadObject(nullptr, &target);
  } catch (const Exception& e) {
    failed = true;
    return e.Message();
  } catch (const std::exception&) {
    failed = true;  // TReader words these its own way
    return {};
  }
  return ObjectToString(&target, soBinary);
}

template <class T>
void Compare(std::string_view text) {
  bool pulledFailed, wholeFailed, parseError;
  const std::string pulled = Pulled<T>(text, pulledFailed);
  const std::string whole = FromTree<T>(text, wholeFailed, parseError);
  if (pulledFailed != wholeFailed) __builtin_trap();
  if (!wholeFailed && pulled != whole) __builtin_trap();
  // Where the text parses, the errors are the same; where it does not, a pulled read may stop at a
  // bad value before the fault, but the fault itself is worded alike.
  if (!wholeFailed || whole.empty()) return;
  const bool pulledParseError = pulled.rfind("Serialization: Malformed JSON at byte ", 0) == 0;
  if ((!parseError || pulledParseError) && pulled != whole) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Compare<fuzz::TFuzzEvery>(text);
  Compare<fuzz::TFuzzList>(text);
  return 0;
}
