// Fuzz.Objects.cpp - the classes the fuzz targets read into, and their shared setup.
#include "Fuzz.Objects.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Common.Environment.h"
#include "Common.Rtl.DateTime.h"

namespace kestrova::fuzz {

// The list is created here and not in the header, which only forward-declares TFuzzList before
// TFuzzEvery. A new list is empty, so creating one object does not create others without end.
TFuzzEvery::TFuzzEvery() : fChildren(MakeRef<TFuzzList>()) {}
TFuzzEvery::~TFuzzEvery() = default;

// The registering call tells apart members of one C++ type: stamp and float are both double, while
// ansi, wide and text are all std::string. The two stated defaults equal the member initialisers,
// 0 and -1.
KS_PUBLISH(TFuzzEvery, p) {
  p.Prop("int", &TFuzzEvery::fInt).Default(0);
  p.Prop("uint", &TFuzzEvery::fUInt);
  p.Prop("char", &TFuzzEvery::fChar);
  p.Prop("flag", &TFuzzEvery::fFlag);
  p.Prop("tone", &TFuzzEvery::fTone);
  p.Prop("tones", &TFuzzEvery::fTones);
  p.Prop("int64", &TFuzzEvery::fInt64).Default(-1);
  p.Prop("uint64", &TFuzzEvery::fUInt64);
  p.Prop("float", &TFuzzEvery::fFloat);
  p.DateTime("stamp", &TFuzzEvery::fStamp);
  p.AnsiString("ansi", &TFuzzEvery::fAnsi);
  p.WideString("wide", &TFuzzEvery::fWide);
  p.Prop("text", &TFuzzEvery::fText);
  p.Prop("value", &TFuzzEvery::fValue);
  p.Prop("numbers", &TFuzzEvery::fNumbers);
  p.Prop("words", &TFuzzEvery::fWords);
  p.Prop("children", &TFuzzEvery::fChildren);
  p.Prop("lines", &TFuzzEvery::fLines).ReadOnly();
  p.Prop("data", &TFuzzEvery::fData).ReadOnly();
}

TObject* TFuzzList::_Add() { return fItems.emplace_back(MakeRef<TFuzzEvery>()).get(); }
// The index must lie between 0 and Count() - 1.
TObject* TFuzzList::_Items(int32_t index) { return fItems[static_cast<size_t>(index)].get(); }
int32_t TFuzzList::Count() { return static_cast<int32_t>(fItems.size()); }
void TFuzzList::Clear() { fItems.clear(); }

KS_PUBLISH(TFuzzList, p) {}

// Recurses with depth - 1 down to 0, two children a level: SampleObject(2) gives 1 + 2 + 4 = 7
// objects. Odd depths carry the Variant array, even ones 2.5.
TRef<TFuzzEvery> SampleObject(int depth) {
  TRef<TFuzzEvery> e = MakeRef<TFuzzEvery>();
  e->fInt = -42 * depth;
  e->fUInt = 4000000000u;
  e->fChar = u'\u00E9';
  e->fFlag = depth % 2 == 0;
  e->fTone = ftLoud;
  e->fTones = {ftSoft, ftMuted};
  e->fInt64 = -1234567890123LL;
  e->fUInt64 = 18446744073709551615ULL;
  e->fFloat = 0.30000000000000004;
  e->fStamp = EncodeDateTime(2024, 3, 5, 14, 7, 9, 120);
  e->fAnsi = "plain <&>";
  e->fWide = "wide \xE2\x82\xAC \r\n\t";
  e->fText = "text \"quoted\" \\";
  Variant inner = Variant::CreateArray(varVariant, 0, 2);
  inner.ArrayPut(0, Variant(int64_t(-1)));
  inner.ArrayPut(1, Variant("s"));
  inner.ArrayPut(2, Variant::FromDate(45000.5));
  e->fValue = depth % 2 ? inner : Variant(2.5);
  e->fNumbers = {1, -2, 2147483647};
  e->fWords = {"a", "b c", ""};
  e->fLines->Add("first line");
  e->fLines->Add("");
  // The explicit length keeps the leading zero byte, which would otherwise end the literal. The
  // rewind after it lets a reader start at the first byte.
  e->fData->WriteString(std::string("\x00\x01\x7F\x80\xFF", 5));
  e->fData->SetPosition(0);
  for (int i = 0; depth > 0 && i < 2; ++i) e->fChildren->fItems.push_back(SampleObject(depth - 1));
  return e;
}

namespace {
std::string gRoot;
// Runs at exit, where an escaping exception would terminate the process, so errors go into ec.
void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(gRoot, ec);
}
}  // namespace

void PrepareEnvironment() {
  static bool done = false;
  if (done) return;
  done = true;
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char dir[] = "/tmp/ks-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) return;
  gRoot = dir;
  std::atexit(RemoveRoot);
  TEnvironmentOptions o;
  o.Root = dir;
  o.TempDir = std::string(dir) + "/tmp";
  ResetEnvironment(o);
}

}  // namespace kestrova::fuzz
