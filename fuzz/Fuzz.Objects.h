// Fuzz.Objects.h - what the fuzz targets read into: a class with every kind of published property
// the walk carries, nesting to any depth, and the setup every target shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.h"

namespace kestrova::fuzz {

enum TFuzzTone { ftSoft, ftLoud, ftMuted };
KS_ENUM_TYPE(TFuzzTone, "ftSoft", "ftLoud", "ftMuted")

class TFuzzList;

//! Every property kind, a nested object, a simple list of its own kind (any depth), a string list
//! and a stream.
class TFuzzEvery : public TInterfacedObject {
  KS_PUBLISHED(TFuzzEvery, TInterfacedObject)
  TFuzzEvery();
  ~TFuzzEvery() override;
  int32_t fInt = 0;
  uint32_t fUInt = 0;
  char16_t fChar = 0;
  bool fFlag = false;
  TFuzzTone fTone = ftSoft;
  TSet<TFuzzTone, uint8_t> fTones;
  int64_t fInt64 = -1;
  uint64_t fUInt64 = 0;
  double fFloat = 0;
  double fStamp = 0;
  std::string fAnsi, fWide, fText;
  Variant fValue;
  std::vector<int32_t> fNumbers;
  std::vector<std::string> fWords;
  TRef<TFuzzList> fChildren;
  std::unique_ptr<TStringList> fLines = std::make_unique<TStringList>();
  std::unique_ptr<TMemoryStream> fData = std::make_unique<TMemoryStream>();
};

//! A simple list of TFuzzEvery.
class TFuzzList : public TInterfacedObject, public IListSerialization {
public:
  KS_PUBLISHED(TFuzzList, TInterfacedObject)
  TObject* _Add() override;
  TObject* _Items(int32_t index) override;
  int32_t Count() override;
  void Clear() override;
  bool _IsSimpleList() override { return true; }
  std::vector<TRef<TFuzzEvery>> fItems;
};

//! A filled object of every kind, children nested depth levels deep.
TRef<TFuzzEvery> SampleObject(int depth);
//! Points the process's environment at a private folder (logs, settings and secrets of a run
//! never touch the real ones); called once per process.
void PrepareEnvironment();
//! One input read as a document of the form the options choose, into an object of every kind and
//! into a bare list: bad input raises one of the library's errors, nothing else escapes.
inline void ReadDocument(const uint8_t* data, size_t size, TSerializationOptions options) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TFuzzEvery target;
  try {
    StringToObject(text, &target, options);
  } catch (const Exception&) {
  }
  TFuzzList list;
  try {
    StringToObject(text, &list, options);
  } catch (const Exception&) {
  }
}

//! The fixed key and vector the crypto target decrypts with.
inline constexpr std::string_view kFuzzKey = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kFuzzIV = "fedcba9876543210";

}  // namespace kestrova::fuzz
