// FakeServerDataClasses.cpp - the fake data-class registry.
#include "FakeServerDataClasses.h"

#include <algorithm>

#include "Common.Rtl.StringList.h"
#include "FakeDataClass.h"

namespace kestrova {

// Holds the classes in a vector whose order is the order of adding, and searches it linearly. Add
// and Edit build a new TFakeDataClass from the class name, label and flags, and ignore the base
// class name and the definition stream. An unknown id gives an empty reference from the lookups
// and from Edit, and leaves the list unchanged in Delete.
TFakeServerDataClasses::~TFakeServerDataClasses() = default;

TRef<IDataClass> TFakeServerDataClasses::GetByID(const std::string& id) {
  for (const TRef<IDataClass>& c : fList)
    if (c->GetID() == id) return c;
  return {};
}

TRef<IDataClass> TFakeServerDataClasses::GetByName(const std::string& name) {
  for (const TRef<IDataClass>& c : fList)
    if (SameText(c->GetName(), name)) return c;
  return {};
}

TRef<IDataClass> TFakeServerDataClasses::Add(const std::string& id, const std::string&, const std::string& className,
                                             const std::string& label, int32_t flags, TStream*) {
  TRef<TFakeDataClass> dataClass = MakeRef<TFakeDataClass>(className, label, flags);
  dataClass->ID = id;
  // Taken before the append, so the first class gets index 0.
  dataClass->Index = Count();
  fList.emplace_back(dataClass.get());
  return fList.back();
}

TRef<IDataClass> TFakeServerDataClasses::Edit(const std::string& id, const std::string&, const std::string& className,
                                              const std::string& label, int32_t flags, TStream*) {
  for (size_t i = 0; i < fList.size(); ++i) {
    if (fList[i]->GetID() != id) continue;
    // The entry is replaced, not changed in place: a reference obtained earlier still shows the
    // old name, label and flags.
    TRef<TFakeDataClass> dataClass = MakeRef<TFakeDataClass>(className, label, flags);
    dataClass->ID = id;
    dataClass->Index = static_cast<int32_t>(i);
    fList[i] = TRef<IDataClass>(dataClass.get());
    return fList[i];
  }
  return {};
}

void TFakeServerDataClasses::Delete(const std::string& id) {
  fList.erase(std::remove_if(fList.begin(), fList.end(), [&](const TRef<IDataClass>& c) { return c->GetID() == id; }),
              fList.end());
}

void TFakeServerDataClasses::Init() {
  if (OnInit) OnInit(*this);
}

}  // namespace kestrova
