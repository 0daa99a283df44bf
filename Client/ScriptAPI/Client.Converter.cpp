// Client.Converter.cpp - converter applications and their list.
#include "Client.Converter.h"

#include "Client.Session.Context.h"
#include "Client.Signer.h"
#include "Common.Exception.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

//! The text of a property of a script object; empty when it is missing.
std::string TextOf(Tv8JsObject& object, const char* name) {
  // A missing property arrives here as an empty or null Variant. It is sorted out before V2Str, so
  // V2Str only sees a value that is there.
  const Variant value = object.Get<Variant>(name);
  return value.IsEmpty() || value.IsNull() ? std::string() : V2Str(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TConverter

TConverter::TConverter(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records)
    : TApplication(session, dataClass, records) {}

TConverter::~TConverter() = default;

// A sibling for the same owner: the new converter takes this one's session, data class and record
// owner, but none of the formats already loaded.
TRef<TRecord> TConverter::CreateRecord() { return MakeRef<TConverter>(GetSession(), GetDataClass(), Records()); }

std::vector<TConverter::TFormat> TConverter::OutFormats() {
  if (fOutFormats.empty()) LoadFormats();
  return fOutFormats;
}

// In the script below, the outer braces around {APPCLASS} are JavaScript's own destructuring
// braces: with the class name Foo the line is meant to read const {Foo} = await import(...).
void TConverter::LoadFormats() {
  // Cleared before anything can return or raise, so that a reload that fails leaves no formats of
  // an earlier load behind.
  fOutFormats.clear();
  if (!Main()) return;
  // The value is wrapped in an array: the binding reports a promise fulfilled with undefined to
  // no callback, and an undefined formats means none.
  const std::string text = Launcher(
      "(async ()=>{ const {{APPCLASS}} = await import({SPEC}); return [{APPCLASS}.formats]; })()", "LoadFormats");
  // The checks below treat the result as the formats value itself, so the one-element wrapper must
  // be gone by the time AwaitValue returns.
  const Variant formats =
      AwaitValue(MainDir() + "__converter.formats.js", text, "The formats of converter " + GetName());
  if (formats.IsEmpty() || formats.IsNull()) return;
  if (!formats.IsArray())
    throw EClientError("TConverter", "LoadFormats", -1, esError, "The formats of converter %s are no array",
                       {Variant(GetName())});
  // Sized for every element up front, so that a skipped element keeps its place as an empty entry.
  // The loop follows the array's own bounds in i and counts from zero in n: bounds 1 to 3 fill
  // entries 0 to 2.
  std::vector<TFormat> result(static_cast<size_t>(formats.ArrayCount()));
  for (int32_t i = formats.ArrayLowBound(), n = 0; i <= formats.ArrayHighBound(); ++i, ++n) {
    const Variant element = formats.ArrayGet(i);
    // The cast gives a bare pointer; element holds the object while its two properties are read.
    auto* object = dynamic_cast<Tv8JsObject*>(element.RawInterface());
    if (!object) continue;
    result[static_cast<size_t>(n)] = TFormat{TextOf(*object, "format"), TextOf(*object, "label")};
  }
  fOutFormats = std::move(result);
}

void TConverter::Convert(const std::string& inputPath, const std::string& outputPath, const std::string& format,
                         TSuccessCallback<> onSuccess, TErrorCallback onError) {
  // This failure is raised to the caller directly and does not go through onError, so a caller has
  // to be ready for both.
  if (!Main())
    throw EClientError(
        "TConverter", "Convert", -1, esError,
        "Converter %s either does not have index.mjs file, or user has insufficient rights to access it.",
        {Variant(GetName())});
  // Wrapped as the signer's is, so that a convert fulfilled with undefined reaches onSuccess.
  const std::string text = Launcher(
      "async(fin, fout, format)=>{\n  const {{APPCLASS}} = await import({SPEC});\n"
      "  return [await {APPCLASS}.convert(fin, fout, format)];\n}",
      "Convert");
  auto* session = dynamic_cast<TSession*>(GetSession());
  if (!session) throw EClientError("TConverter", "Convert", -1, esError, "The converter has no client session");
  const TRef<Tv8Function> convert = JSEval<TRef<Tv8Function>>(*session, MainDir() + "__convert.js", text);
  if (!convert) return;
  // The script evaluates to a function and converts nothing by itself. The work starts with this
  // call, whose three strings become fin, fout and format.
  convert->Call<void, std::string, std::string, std::string>(nullptr, inputPath, outputPath, format,
                                                             std::move(onSuccess), std::move(onError));
}

// ---------------------------------------------------------------------------------------------
// TConverters

TConverters::TConverters(TSessionBase* session, const TRef<IDataClass>& dataClass, bool searchArchive)
    : TApplications(session, dataClass, searchArchive) {}

TConverters::~TConverters() = default;

// The new list does not take over this list's archive setting; it starts with searchArchive false.
TRef<TRecords> TConverters::CreateRecords() { return MakeRef<TConverters>(GetSession(), GetDataClass(), false); }

TRef<TRecord> TConverters::CreateRecord() { return MakeRef<TConverter>(GetSession(), GetDataClass(), this); }

std::vector<TConverter*> TConverters::GetByInFormat(const std::string& format) const {
  // With a single format the inner loop can match only once per converter, so no index of the list
  // shows up twice.
  return GetByInFormats({format});
}

std::vector<TConverter*> TConverters::GetByInFormats(const std::vector<std::string>& formats) const {
  // The pointers carry no reference of their own. A caller that may outlive the list's records
  // takes a TRef, as TDocumentFile::Convert does.
  std::vector<TConverter*> result;
  for (int32_t i = 0; i < Count(); ++i) {
    TConverter* converter = GetConverter(i);
    if (!converter) continue;
    for (const std::string& format : formats)
      if (SameFileType(converter->InFormat(), format)) result.push_back(converter);
  }
  return result;
}

}  // namespace kestrova
