// ListsTestSupport.h - what the tests of the session's cached lists and of the icons share: a
// session logged in over the recording fake with the definition files in its program folder and a
// class list of the tests' own in its slot, the icon class "SYS$ICON" (ID, NAME, EXT, DATA), and
// result sets of icon rows.
#pragma once

#include <string>
#include <vector>

#include "Client.Icons.h"
#include "DataClassTestSupport.h"

namespace kestrova::test {

//! One icon row: identifier, name, format and the image bytes.
struct TIconRow {
  std::string ID;
  std::string Name;
  std::string Format;
  std::string Bytes;
};

//! The icon class "SYS$ICON" (ID, NAME, EXT, DATA; script name "Icon").
inline TRef<TFakeDataClass> IconClass() {
  using D = TDataClassField::DataType;
  TRef<TFakeDataClass> icons = MakeRef<TFakeDataClass>("SYS$ICON", "Icons");
  icons->JSName = "Icon";
  icons->ID = "00000000000000000000000000000009";
  icons->Granted = TRights("c,w,d");
  icons->AddField("ID", D::dtFixString);
  icons->AddField("NAME")->SetCaptionField(true);
  icons->AddField("EXT");
  icons->AddField("DATA", D::dtBlob);
  return icons;
}

//! A result set of icon rows from the storage "MAIN".
inline TRef<IData> IconRows(const std::vector<TIconRow>& rows) {
  TRef<TData> data = MakeRef<TData>();
  for (const char* f : {"ID", "NAME", "EXT", "DATA"}) data->GetFields()->Add(f);
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto row = static_cast<int32_t>(r);
    data->SetValue(row, 0, Variant(rows[r].ID));
    data->SetValue(row, 1, Variant(rows[r].Name));
    data->SetValue(row, 2, Variant(rows[r].Format));
    data->SetValue(row, 3, TVarUtils::BytesToVariantArray(rows[r].Bytes));
  }
  data->SetSource("MAIN");
  return data;
}

class ListsTest : public DataClassTest {
protected:
  void SetUp() override {
    DataClassTest::SetUp();
    fIconClass = IconClass();
  }
  void TearDown() override {
    fIconClass = nullptr;
    DataClassTest::TearDown();
  }

  //! The session's classes now hold the icon class, as after the class list reloaded.
  void ListIconClass() { fClasses->List.push_back(TRef<IDataClass>(fIconClass.get())); }

  TRef<TFakeDataClass> fIconClass;
};

}  // namespace kestrova::test
