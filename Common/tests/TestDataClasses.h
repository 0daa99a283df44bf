// TestDataClasses.h - data classes for tests: the fake as the interface, classes and fields with
// script names.
#pragma once

#include <string>

#include "FakeDataClass.h"

namespace kestrova::test {

//! The fake as the interface the generators take.
inline TRef<IDataClass> AsClass(const TRef<TFakeDataClass>& c) { return TRef<IDataClass>(c.get()); }

//! A class of that name, script name and flags.
inline TRef<TFakeDataClass> ScriptClass(const std::string& name, const std::string& js, int32_t flags = 0) {
  TRef<TFakeDataClass> c = MakeRef<TFakeDataClass>(name, "", flags);
  c->JSName = js;
  return c;
}

//! Appends a data field of that name, script name and type.
inline TClassField* ScriptField(TFakeDataClass& c, const std::string& name, const std::string& js,
                                TDataClassField::DataType type = TDataClassField::DataType::dtVarString) {
  TClassField* f = c.AddField(name, type);
  f->SetJavaScriptName(js);
  return f;
}

}  // namespace kestrova::test
