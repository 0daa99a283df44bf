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

class ListsTest : public DataClassTest {
protected:
  void SetUp() override {
    DataClassTest::SetUp();
    using D = TDataClassField::DataType;
    fIconClass = MakeRef<TFakeDataClass>("SYS$ICON", "Icons");
    fIconClass->JSName = "Icon";
    fIconClass->ID = "00000000000000000000000000000009";
    fIconClass->Granted = TRights("c,w,d");
    fIconClass->AddField("ID", D::dtFixString);
    fIconClass->AddField("NAME")->SetCaptionField(true);
    fIconClass->AddField("EXT");
    fIconClass->AddField("DATA", D::dtBlob);
  }
  void TearDown() override {
    fIconClass = nullptr;
    DataClassTest::TearDown();
  }

  //! The session's classes now hold the icon class, as after the class list reloaded.
  void ListIconClass() { fClasses->List.push_back(TRef<IDataClass>(fIconClass.get())); }

  //! A result set of icon rows from the storage "MAIN".
  static TRef<IData> IconRows(const std::vector<TIconRow>& rows) {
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

  TRef<TFakeDataClass> fIconClass;
};

}  // namespace kestrova::test
