// Client.DataClasses.Additions.test.cpp - what host programs use of data classes and data records
// beside the rest: the working-storage attachments of every class, read from the node once (and
// again after a failed read); the class list that owns a class; a record's identifier set through
// its class's position of "ID".
#include <gtest/gtest.h>

#include "Client.DataClasses.h"
#include "Client.Storage.h"
#include "DataClassTestSupport.h"

namespace kestrova::test {
namespace {

class DataClassesAdditionsTest : public DataClassTest {
protected:
  //! An attachment list's rows: the storage columns and "CLS", "STATE", "VERIFY", "ACTV".
  static TRef<IData> AttachmentRows(const std::vector<std::vector<std::string>>& rows) {
    TRef<TData> data = MakeRef<TData>();
    for (const char* f : {"ID", "TYP", "NAME", "CLS", "STATE", "VERIFY", "ACTV"}) data->GetFields()->Add(f);
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t f = 0; f < rows[r].size(); ++f)
        data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(f), Variant(rows[r][f]));
    return data;
  }
};

TEST_F(DataClassesAdditionsTest, AllStoragesAreReadOnceAndAFailedReadKeepsNothing) {
  TRef<TDataClasses> classes = MakeRef<TDataClasses>(fSession.get(), false, false);
  fReading->Failures["StoragesRead"] =
      std::make_exception_ptr(EClientError("TClientSession", "StoragesRead", -1, esError, "connection lost"));
  EXPECT_THROW(classes->AllDataClassessStorages(), EClientError);
  fReading->Failures.clear();
  fReading->DataResult = AttachmentRows({{"S1", "W", "MAIN", "C0000000000000000000000000000001", "V", "", "T"},
                                         {"S2", "W", "MORE", "C0000000000000000000000000000002", "V", "", "T"}});
  TRef<TDataClassStorages> storages = classes->AllDataClassessStorages();
  ASSERT_TRUE(storages);
  EXPECT_TRUE(storages->IsOpened());
  EXPECT_EQ(storages->Count(), 2);
  EXPECT_EQ(classes->AllDataClassessStorages().get(), storages.get());
  EXPECT_EQ(fReading->CountOf("StoragesRead"), 2) << "the failed read and one more, none for the second call";
  // The attachment read: the class-less read that names an empty class.
  ASSERT_FALSE(fReading->Calls.empty());
  EXPECT_EQ(fReading->Calls.back().Operation, "StoragesRead");
  ASSERT_EQ(fReading->Calls.back().Args.size(), 1u);
}

TEST_F(DataClassesAdditionsTest, AClassKnowsTheListThatOwnsIt) {
  TRef<TDataClass> free = NewClass("FREE", 0, {}, "C0000000000000000000000000000009", true, false);
  EXPECT_EQ(free->DataClasses(), nullptr);
  TRef<TDataClasses> classes = MakeRef<TDataClasses>(fSession.get(), false, false);
  TRef<TRecord> owned = classes->Append(TRef<TRecord>(free.get()), false, true, true);
  EXPECT_EQ(dynamic_cast<TDataClass*>(owned.get())->DataClasses(), classes.get());
}

TEST_F(DataClassesAdditionsTest, SetIDWritesTheClassesIdFieldAndNothingWithoutOne) {
  fClass->Granted = TRights("c,w");
  TRef<TDataRecord> record = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass.get()), nullptr);
  record->InternalSetStatus(usUnmodified);
  record->SetID(std::string("0000000000000000000000000000B001"));
  EXPECT_EQ(V2Str(record->GetValueByName("ID")), "0000000000000000000000000000B001");
  EXPECT_EQ(record->GetStatus(), usModified) << "an ordinary change";
  EXPECT_TRUE(record->GetValueIsChangedByName("ID"));

  TRef<TFakeDataClass> bare = MakeClass("BARE", "Bare", false);
  bare->Granted = TRights("c,w");
  TRef<TDataRecord> without = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(bare.get()), nullptr);
  without->InternalSetStatus(usUnmodified);
  EXPECT_NO_THROW(without->SetID("0000000000000000000000000000B002"));
  EXPECT_EQ(without->GetStatus(), usUnmodified);
}

}  // namespace
}  // namespace kestrova::test
