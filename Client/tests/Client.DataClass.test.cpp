// Client.DataClass.test.cpp - data classes: the bootstrap classes from the definition files, the
// flags and positions, related classes, storages, setters, copying, and the search-mask text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Client.DataRecord.Grantees.h"
#include "Client.Localization.h"
#include "Client.Resources.h"
#include "Client.Security.h"
#include "Common.ClassFields.h"
#include "Common.Rtl.Format.h"
#include "Common.Security.h"
#include "Common.Utils.Variants.h"
#include "ListsTestSupport.h"

namespace kestrova::test {
namespace {

using TDataClassTest = DataClassTest;

// ---- bootstrap classes and definition files ---------------------------------------------------

TEST_F(TDataClassTest, BootstrapClassesComeFromTheirDefinitionFiles) {
  // One built-in class with the definition file it should have come from and the values expected
  // of it. Grantee and localization carry the same ID, ending in 04, so the ID alone does not tell
  // these classes apart; the name does.
  struct TCase {
    TRef<TDataClass> Class;
    const char* File;
    const char* ID;
    const char* Name;
    const char* Label;
    // The flags the class must report, as one number. For SYS$CLASS 0x80600 is 0x80000 + 0x400 +
    // 0x200: logging changes, security and files, by the bits that the flag accessor test below
    // lists. The other two built-in classes have none set.
    int32_t Flags;
  };
  const std::vector<TCase> cases = {
      {fEgg, "$class.def", "00000000000000000000000000000000", "SYS$CLASS", "Data Class", 0x80600},
      {TDataClass::CreateChickenEggGrantee(fSession.get(), fEgg), "$grantee.def", "00000000000000000000000000000004",
       "SYS$GRANTEE", "", 0},
      {TDataClass::CreateChickenEggLocalization(fSession.get(), fEgg), "$local.def", "00000000000000000000000000000004",
       "SYS$LOCAL", "", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    // The file is parsed a second time here, apart from the class under test, so the script name
    // is compared with the file's own content and not with a text repeated in the test.
    TClassDefinition file;
    file.LoadFromFile(Environment().ApplicationDir() + c.File);
    // An empty script name in the file would let the comparison below pass with two empty strings,
    // so it stops the test first.
    ASSERT_FALSE(file.GetJavaScriptName().empty());
    EXPECT_EQ(c.Class->GetID(), c.ID);
    EXPECT_EQ(c.Class->GetName(), c.Name);
    EXPECT_EQ(c.Class->GetLabel(), c.Label);
    EXPECT_EQ(c.Class->GetFlags(), c.Flags);
    EXPECT_EQ(c.Class->GetJSName(), file.GetJavaScriptName());
    EXPECT_EQ(c.Class->GetStatus(), usUnmodified);
    EXPECT_EQ(c.Class->GetDefinition()->GetName(), c.Name);
  }
  EXPECT_TRUE(fEgg->IsChickenEggClass());
  // The chain of "class of a class" ends here: the record describing SYS$CLASS is its own data
  // class. The cast is needed to compare interface pointers, as GetDataClass hands out an
  // IDataClass.
  EXPECT_EQ(fEgg->GetDataClass().get(), static_cast<IDataClass*>(fEgg.get()));
}

// Every column a client record reads of a class, grantee, localization or dependency row resolves.
TEST_F(TDataClassTest, TheDefinitionFilesHoldEveryColumnTheClientReads) {
  TRef<TDataClass> grantee = TDataClass::CreateChickenEggGrantee(fSession.get(), fEgg);
  TRef<TDataClass> local = TDataClass::CreateChickenEggLocalization(fSession.get(), fEgg);
  // A kind of row with the normalized fields to look in and the column names that must be found
  // there. The dependency row needs no class object; its fields come from a static function.
  struct TCase {
    const char* What;
    TClassFields* Fields;
    std::vector<const char*> Columns;
  };
  const std::vector<TCase> cases = {
      {"class", fEgg->GetNormalizedFields(), {"ID",    "CLS",   "STATUS",      "CUSR",  "OUSR", "MUSR",
                                              "CDAT",  "MDAT",  "VER",         "VERC",  "VERD", "WVER",
                                              "WVERC", "WVERD", "MAJOR",       "MINOR", "NAME", "JSNAME",
                                              "BASE",  "LABEL", "DESCRIPTION", "CAT",   "ICON", "FLAGS"}},
      {"grantee",
       grantee->GetNormalizedFields(),
       {"ID", "TYP", "NAME", "LABEL", "DSDN", "ENABLED", "DESCRIPTION", "OCCUPATION", "TITLE", "EMAIL", "LOCKPER",
        "LANG"}},
      {"localization",
       local->GetNormalizedFields(),
       {"ID", "LANG", "TEXTOBJ", "TEXTID", "TEXT", "VALID", "MUSR", "MDAT"}},
      {"dependency",
       TDataClassDependencys::Fields(),
       {"CLASS_NAME", "FIELD_NAME", "REF_CLASS_NAME", "REF_FIELD_NAME", "REF_TYPE", "LABEL", "JS", "POS"}},
  };
  // IndexOfName answers -1 for a name it does not know, so 0 is a valid position and the check is
  // "at least 0". The trace text names both the row kind and the column, since one loop covers all
  // lists.
  for (const TCase& c : cases)
    for (const char* column : c.Columns) EXPECT_GE(c.Fields->IndexOfName(column), 0) << c.What << " " << column;
  // Besides the names, the positions that the class object keeps as members must have been
  // resolved. The loop walks pointers to members and reads each one from the same object; a
  // position left at -1 would mean a column that was not found.
  for (int32_t TDataClass::*position :
       {&TDataClass::fidx_ID, &TDataClass::fidx_ClassName, &TDataClass::fidx_Status, &TDataClass::fidx_Name,
        &TDataClass::fidx_JSName, &TDataClass::fidx_Base, &TDataClass::fidx_Label, &TDataClass::fidx_Description,
        &TDataClass::fidx_Category, &TDataClass::fidx_Icon, &TDataClass::fidx_Flags, &TDataClass::fidx_CreatorID,
        &TDataClass::fidx_ModificationDate})
    EXPECT_GE(fEgg.get()->*position, 0);
}

// The grantee class must be set on the session before Login, because the user record that Login
// creates takes it as its data class. The test then reads the user's values by name, which works
// only if the class's fields match the columns of the row the node answers.
TEST_F(TDataClassTest, TheLoginLoadsTheLoggedUserOverTheBuiltInGranteeClass) {
  TRef<TDataClass> grantee = TDataClass::CreateChickenEggGrantee(fSession.get(), fEgg);
  fSession->Logout();
  fSession->SetGranteeDataClass(TRef<IDataClass>(grantee.get()));
  // Queues what the node returns for the login: the user row whose ID, name and language are
  // checked below. It has to be in place before Login asks for it.
  Accept(UserSet(kUserID, "anna", "de-DE"));
  ASSERT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", false));
  TUser* user = fSession->GetLoggedUser()->GetUser();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->GetDataClass().get(), static_cast<IDataClass*>(grantee.get()));
  EXPECT_EQ(user->GetID(), kUserID);
  EXPECT_EQ(V2Str(user->GetValueByName("NAME")), "anna");
  EXPECT_EQ(V2Str(user->GetValueByName("LANG")), "de-DE");
  fSession->Logout();
}

// The class of classes in fEgg was built before its file is removed here, so it can still be
// passed on when the second half creates the grantee class. Each half removes just the file that
// its own creation call reads.
TEST_F(TDataClassTest, AMissingBootstrapFileFailsNamingIt) {
  const std::string folder = Environment().ApplicationDir();
  std::filesystem::remove(folder + "$class.def");
  try {
    TDataClass::CreateChickenEggDataClass(fSession.get());
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // The error text has to contain the file name, so that whoever reads the message knows which
    // file to restore; the rest of the wording is left open.
    EXPECT_NE(std::string(e.what()).find("$class.def"), std::string::npos) << e.what();
  }
  std::filesystem::remove(folder + "$grantee.def");
  EXPECT_ANY_THROW(TDataClass::CreateChickenEggGrantee(fSession.get(), fEgg));
}

// ---- flags, positions, names ------------------------------------------------------------------

TEST_F(TDataClassTest, AClassMadeFromNothingIsSecuredHashedAndLoggedUntilItsRowLoads) {
  // Built directly with its class and no row, so it shows the defaults of the constructor: 0x80C00
  // is 0x80000 + 0x800 + 0x400, that is logging, record integrity and security.
  TRef<TDataClass> made = MakeRef<TDataClass>(fSession.get(), TRef<IDataClass>(fEgg.get()), nullptr);
  EXPECT_EQ(made->GetFlags(), 0x80C00);
  EXPECT_TRUE(made->IsNew());
  TRef<IData> row = Set({"ID", "NAME", "FLAGS"}, {{"C0000000000000000000000000000009", "ORDERS", "512"}});
  made->Load(row, 0);
  // The row holds the decimal text "512", which is 0x200. The loaded value replaces the defaults
  // and is not merged with them; a merge would give 0x80E00.
  EXPECT_EQ(made->GetFlags(), 0x200);
  EXPECT_EQ(made->GetName(), "ORDERS");
}

// Sets one bit at a time and asks every accessor in the list, so an accessor that tests a wrong or
// an additional bit fails as well as one that misses its own. A new accessor belongs in both the
// list of all accessors and the case of its bit.
TEST_F(TDataClassTest, EveryFlagAccessorAnswersItsOwnBit) {
  using A = bool (TDataClass::*)();
  struct TCase {
    int32_t Bit;
    // The accessors that must answer true for this bit; those of the full list not named here must
    // answer false. An empty list therefore states that no accessor reacts to the bit.
    std::vector<A> True;
  };
  const std::vector<A> all = {&TDataClass::HasFiles,
                              &TDataClass::IsDocumentClass,
                              &TDataClass::HasSecurity,
                              &TDataClass::HasRecordIntegrity,
                              &TDataClass::IsMonitoredUserAccess,
                              &TDataClass::IsCustomClass,
                              &TDataClass::IsMemoryClass,
                              &TDataClass::HasDetails,
                              &TDataClass::IsFilesCompressed,
                              &TDataClass::IsFilesEncrypted,
                              &TDataClass::HasFileIntegrity,
                              &TDataClass::IsLoggingChanges,
                              &TDataClass::DontCheckSQL,
                              &TDataClass::UseRecycleBin};
  const std::vector<TCase> cases = {
      {0x200, {&TDataClass::HasFiles, &TDataClass::IsDocumentClass}},
      {0x400, {&TDataClass::HasSecurity}},
      {0x800, {&TDataClass::HasRecordIntegrity}},
      {0x1000, {&TDataClass::IsMonitoredUserAccess}},
      {0x2000, {&TDataClass::IsCustomClass}},
      {0x4000, {&TDataClass::IsMemoryClass}},
      {0x8000, {&TDataClass::HasDetails}},
      {0x10000, {&TDataClass::IsFilesCompressed}},
      {0x20000, {&TDataClass::IsFilesEncrypted}},
      {0x40000, {&TDataClass::HasFileIntegrity}},
      {0x80000, {&TDataClass::IsLoggingChanges}},
      {0x100000, {}},  // marked for deletion: metadata exchange only
      {0x200000, {&TDataClass::DontCheckSQL}},
      {0x400000, {&TDataClass::UseRecycleBin}},
      {0x800000, {}},  // not valid: metadata exchange only
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Format("bit 0x%x", {Variant(c.Bit)}));
    // A fresh class for each bit, so nothing carries over from the case before.
    TRef<TDataClass> dataClass = NewClass("ORDERS", c.Bit, {}, "C0000000000000000000000000000001", true, false);
    EXPECT_EQ(dataClass->GetFlags(), c.Bit);
    for (size_t i = 0; i < all.size(); ++i) {
      const bool expected = std::find(c.True.begin(), c.True.end(), all[i]) != c.True.end();
      // The number in the message is the position in the list of all accessors above, counted from
      // 0: accessor 2 is HasSecurity.
      EXPECT_EQ((dataClass.get()->*all[i])(), expected) << "accessor " << i;
    }
    // IsDataClass is the opposite of IsDocumentClass, so 0x200 is the one bit here that turns it
    // off. That is why it is checked apart from the list, where it would have to appear in nearly
    // every case.
    EXPECT_EQ(dataClass->IsDataClass(), c.Bit != 0x200);
  }
}

// Both runs give the class the same three fields and differ only in the 0x800 flag. The hash
// position must then be the column's real index with the flag and -1 without it, while the ID and
// name positions do not depend on it.
TEST_F(TDataClassTest, TheHashPositionNeedsRecordIntegrity) {
  for (int32_t flags : {0, 0x800}) {
    SCOPED_TRACE(flags);
    TRef<TDataClass> dataClass = NewClass("ORDERS", flags, {}, "C0000000000000000000000000000001", true, false);
    for (const char* field : {"ID", "NAME", "RHASH"})
      TFakeDataClass::AddField(*dataClass->GetDefinition()->GetFields(), field);
    // The fields were added straight to the definition, past the class, so the normalized list and
    // the positions derived from it must be rebuilt before they are read.
    dataClass->ReloadNormalizedFields();
    const int32_t rhash = dataClass->GetNormalizedFields()->IndexOfName("RHASH");
    // Proves that the column exists in both runs. The -1 expected without the flag then comes from
    // the flag and not from a missing column.
    ASSERT_GE(rhash, 0);
    EXPECT_EQ(dataClass->SystemFieldIndex(TSystemField::Hash), flags ? rhash : -1);
    EXPECT_EQ(dataClass->SystemFieldIndex(TSystemField::ID), 0);
    EXPECT_EQ(dataClass->fidx_Name, 1);
    // A record of the class reads its hash only with integrity.
    TDataRecord record(fSession.get(), TRef<IDataClass>(dataClass.get()), nullptr);
    // The value is stored by column name in both runs. GetHash goes through the class's hash
    // position, so without the flag it returns an empty text although the record holds "abc".
    Put(&record, "RHASH", Variant(std::string("abc")));
    EXPECT_EQ(record.GetHash(), flags ? "abc" : "");
  }
}

// The test for a system class is a prefix with its dollar sign, compared case-sensitively: "sys$X"
// and "Log$X" fail on case, "SYS" on the missing dollar sign.
TEST_F(TDataClassTest, SystemClassesAreNamedSysOrLogExactly) {
  const std::vector<std::pair<const char*, bool>> cases = {{"LOG$DEFAULT", true}, {"SYS$CLASS", true}, {"sys$X", false},
                                                           {"Log$X", false},      {"ORDERS", false},   {"SYS", false}};
  for (const auto& [name, system] : cases)
    EXPECT_EQ(NewClass(name, 0, {}, "C0000000000000000000000000000001", true, false)->IsSystemClass(), system) << name;
}

// ---- related classes and applications ---------------------------------------------------------

TEST_F(TDataClassTest, ALoggingClassGetsItsLogClassOrTheDefaultOne) {
  // The default log class and the class's own one are both in the session's class list before any
  // lookup, since GetLogClass finds them there by name.
  TRef<TDataClass> standard = NewClass("LOG$DEFAULT", 0, {}, "C0000000000000000000000000000010");
  TRef<TDataClass> own = NewClass("LOG$ORDERS", 0, {}, "C0000000000000000000000000000011");
  struct TCase {
    int32_t Flags;
    const char* LogClass;
    IDataClass* Expected;
  };
  // An empty name and a name that no class has both fall back to LOG$DEFAULT. The last case names
  // an existing log class but lacks 0x80000, so the flag decides before the name is looked at and
  // the answer is null.
  const std::vector<TCase> cases = {{0x80000, "", standard.get()},
                                    {0x80000, "LOG$UNKNOWN", standard.get()},
                                    {0x80000, "LOG$ORDERS", own.get()},
                                    {0, "LOG$ORDERS", nullptr}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.LogClass);
    TRef<TDataClass> dataClass = NewClass("ORDERS", c.Flags, {}, "C0000000000000000000000000000001", true, false);
    dataClass->GetDefinition()->SetLogClass(c.LogClass);
    EXPECT_EQ(dataClass->GetLogClass().get(), c.Expected);
  }
}

// The chain is SPECIAL to ORDERS to SYS$DATA. The effective editor is taken from the root alone:
// values set on SPECIAL or ORDERS are passed over, even when the root's own is empty. SYS$APP has
// the same root but answers with its own applications.
TEST_F(TDataClassTest, EffectiveApplicationsComeFromTheTopOfTheChainButSysAppKeepsItsOwn) {
  TRef<TDataClass> data = NewClass("SYS$DATA", 0, {}, "C0000000000000000000000000000020");
  TRef<TDataClass> app = NewClass("SYS$APP", 0, "SYS$DATA", "C0000000000000000000000000000021");
  TRef<TDataClass> orders = NewClass("ORDERS", 0, "SYS$DATA", "C0000000000000000000000000000022");
  TRef<TDataClass> special = NewClass("SPECIAL", 0, "ORDERS", "C0000000000000000000000000000023");
  app->GetDefinition()->SetEditorApp("AppEditor");
  app->GetDefinition()->SetSearchApp("AppSearch");
  orders->GetDefinition()->SetEditorApp("OrdersEditor");
  special->GetDefinition()->SetEditorApp("SpecialEditor");
  EXPECT_EQ(orders->EditorApp(), "OrdersEditor");
  EXPECT_EQ(orders->EffectiveEditorApp(), "");  // the base's is empty
  EXPECT_EQ(special->EffectiveEditorApp(), "");
  EXPECT_EQ(app->EffectiveEditorApp(), "AppEditor");
  EXPECT_EQ(app->EffectiveSearchApp(), "AppSearch");
  // Set after the effective editor was already asked for and found empty. The new value shows at
  // once, so the earlier answer was not kept.
  data->GetDefinition()->SetEditorApp("DataEditor");
  EXPECT_EQ(special->EffectiveEditorApp(), "DataEditor");
  EXPECT_EQ(special->GetRootClass().get(), static_cast<IDataClass*>(data.get()));
  EXPECT_EQ(special->GetBaseClass().get(), static_cast<IDataClass*>(orders.get()));
  // A class without a base is the end of the walk and therefore its own root; GetRootClass does
  // not answer null for it.
  EXPECT_EQ(data->GetRootClass().get(), static_cast<IDataClass*>(data.get()));
}

// A and B name each other as base and SELF names itself, the two shapes a circular chain can take
// here. Any method that walks to the top must notice the return and raise an error instead of
// looping without end.
TEST_F(TDataClassTest, ABaseChainThatReturnsRaisesNamingItsClasses) {
  TRef<TDataClass> a = NewClass("A", 0, "B", "C0000000000000000000000000000031");
  TRef<TDataClass> b = NewClass("B", 0, "A", "C0000000000000000000000000000032");
  TRef<TDataClass> self = NewClass("SELF", 0, "SELF", "C0000000000000000000000000000033");
  for (const auto& [dataClass, names] :
       std::vector<std::pair<TRef<TDataClass>, std::vector<std::string>>>{{a, {"A", "B"}}, {self, {"SELF"}}}) {
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // three lambdas have three different types and the braced list could not be iterated.
    for (auto walk : {+[](TDataClass& c) { c.GetRootClass(); }, +[](TDataClass& c) { c.EffectiveEditorApp(); },
                      +[](TDataClass& c) { c.EffectiveSearchApp(); }}) {
      const EClientError e = ClientErrorOf([&] { walk(*dataClass); });
      for (const std::string& name : names) EXPECT_NE(e.Description().find(name), std::string::npos) << e.Description();
    }
  }
  // GetBaseClass takes a single step and walks nothing, so it still answers inside a circle. SELF
  // even gets itself.
  EXPECT_EQ(a->GetBaseClass().get(), static_cast<IDataClass*>(b.get()));
  EXPECT_EQ(self->GetBaseClass().get(), static_cast<IDataClass*>(self.get()));
  // The kept bases hold one another: let them go.
  a->SetBase("");
  b->SetBase("");
  self->SetBase("");
}

// The class names a base and has the logging flag 0x80000, so both lookups really are attempted.
// They answer null because the session has no class list, and the root falls back to the class
// itself.
TEST_F(TDataClassTest, WithoutAClassListNothingIsFound) {
  TRef<TDataClass> orders = NewClass("ORDERS", 0x80000, "SYS$DATA");
  fSession->SetCached(TSessionCache::DataClasses, nullptr);
  EXPECT_EQ(orders->GetBaseClass(), nullptr);
  EXPECT_EQ(orders->GetLogClass(), nullptr);
  EXPECT_EQ(orders->GetRootClass().get(), static_cast<IDataClass*>(orders.get()));
  // The translations come from the session's localization list, by the class's name.
  ASSERT_NE(orders->Localization(), nullptr);
  EXPECT_EQ(orders->Localization()->TextObject(), "ORDERS");
  EXPECT_EQ(orders->Localization()->Get("Orders"), "Orders");
}

// Each lookup field is built with a class object other than the one its name stands for, so the
// test can pass only if the objects end up matching the names. COUNTRY sits inside the fields of
// the CUSTOMER lookup, which makes the initialization go down a level.
TEST_F(TDataClassTest, LookupsPointAtTheClassesTheyNameAtEveryLevel) {
  TRef<TDataClass> customers = NewClass("CUSTOMERS", 0, {}, "C0000000000000000000000000000041");
  TRef<TDataClass> countries = NewClass("COUNTRIES", 0, {}, "C0000000000000000000000000000042");
  TRef<TDataClass> orders = NewClass("ORDERS", 0);
  TClassFields& fields = *orders->GetDefinition()->GetFields();
  TClassField* customer = TFakeDataClass::AddLookup(fields, "CUSTOMER", TRef<IDataClass>(countries.get()));
  customer->GetLookUp()->SetDataClass("CUSTOMERS");
  TClassField* country =
      TFakeDataClass::AddLookup(*customer->GetLookUp()->GetFields(), "COUNTRY", TRef<IDataClass>(customers.get()));
  country->GetLookUp()->SetDataClass("COUNTRIES");
  TClassField* lost = TFakeDataClass::AddLookup(fields, "LOST", TRef<IDataClass>(customers.get()));
  lost->GetLookUp()->SetDataClass("UNKNOWN");
  // Only the top-level fields are handed in; the nested COUNTRY lookup is reached from there. For
  // a name without a class the result must be null, not the object the lookup was built with.
  orders->InitLookupClassAndLocalize(&fields, 0);
  EXPECT_EQ(customer->GetLookUp()->GetDataClassObject(), static_cast<IDataClass*>(customers.get()));
  EXPECT_EQ(country->GetLookUp()->GetDataClassObject(), static_cast<IDataClass*>(countries.get()));
  EXPECT_EQ(lost->GetLookUp()->GetDataClassObject(), nullptr);
}

// ---- storages ---------------------------------------------------------------------------------

TEST_F(TDataClassTest, StoragesComeFromTheActiveAttachmentsOfTheClass) {
  const std::string id = "C00000000000000000000000000000AB";
  TRef<TDataClass> orders = NewClass("ORDERS", 0, {}, id);
  const std::string lower = "c00000000000000000000000000000ab";  // the node may write another case
  // Of these seven entries four count for the class: S1, both S3 and S4. S0 belongs to another
  // class, S2 is switched off by its last argument, and S5 is a plain storage, not an attachment
  // to a class. S3 appears twice on purpose, once for archive ('A') and once for work ('W').
  fSession->SetCached(
      TSessionCache::DataClassStorages,
      TRef<TInterfacedObject>(
          MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{
                                     MakeRef<TTestAttachment>("C0000000000000000000000000000FFF", "S0", "OTHER", 'W'),
                                     MakeRef<TTestAttachment>(lower, "S1", "MAIN", 'W'),
                                     MakeRef<TTestAttachment>(id, "S2", "OFF", 'W', false),
                                     MakeRef<TTestAttachment>(id, "S3", "BOTH", 'A'),
                                     MakeRef<TTestAttachment>(id, "S4", "arch", 'A'),
                                     MakeRef<TTestAttachment>(id, "S3", "BOTH", 'W'),
                                     MakeRef<TFakeStorage>("S5", "PLAIN", 'W'),
                                 })
              .get()));
  // Renders each storage as name and type, for example "BOTH:W", so one comparison covers the
  // selection, the order and which of the two S3 entries was taken.
  auto names = [](const TRef<IStorages>& list) {
    std::vector<std::string> result;
    for (const TRef<IStorage>& s : list->ToArray()) result.push_back(s->GetName() + ":" + s->GetType());
    return result;
  };
  EXPECT_EQ(names(orders->GetWorkingStorages()), (std::vector<std::string>{"MAIN:W", "BOTH:W"}));
  EXPECT_EQ(names(orders->GetArchiveStorages()), (std::vector<std::string>{"BOTH:A", "arch:A"}));
  // The primary storage is the first of the working ones, in the order of the session's list.
  EXPECT_EQ(orders->GetPrimaryStorage()->GetName(), "MAIN");
  // The name is compared without regard to case, and when a name exists both as working and as
  // archive storage the working one wins, although the archive entry comes first in the list.
  EXPECT_EQ(orders->GetStorageByName("both")->GetType(), 'W');
  // The result follows the order of the names asked for, not that of the session's list. An
  // unknown name is skipped without an error and without a gap; if none is known, the list is
  // empty, not null.
  EXPECT_EQ(names(orders->GetStoragesByNames({"arch", "nowhere", "BOTH"})),
            (std::vector<std::string>{"arch:A", "BOTH:W"}));
  EXPECT_EQ(orders->GetStoragesByNames({"nowhere"})->Count(), 0);
  // The same list object on both calls: the class builds it once and keeps it.
  EXPECT_EQ(orders->GetWorkingStorages().get(), orders->GetWorkingStorages().get());

  // A class without attachments (or a session without the list) has none.
  TRef<TDataClass> other = NewClass("OTHER", 0, {}, "C0000000000000000000000000000ABC");
  EXPECT_EQ(other->GetPrimaryStorage(), nullptr);
  fSession->SetCached(TSessionCache::DataClassStorages, nullptr);
  // A new class object with the same ID as ORDERS. The old object has kept its lists, so only a
  // fresh one shows what happens when the session has none.
  TRef<TDataClass> third = NewClass("THIRD", 0, {}, id);
  EXPECT_EQ(third->GetWorkingStorages()->Count(), 0);
  EXPECT_EQ(third->GetStorageByName("MAIN"), nullptr);
}

// The records of a class read their system fields through its positions and take the storage
// their result set names among its attachments.
TEST_F(TDataClassTest, AListOfTheClassLoadsRecordsWithTheirStorages) {
  const std::string id = "C00000000000000000000000000000AB";
  TRef<TDataClass> orders = NewClass("ORDERS", 0, {}, id);
  TClassFields& fields = *orders->GetDefinition()->GetFields();
  TFakeDataClass::AddField(fields, "ID", TDataClassField::DataType::dtFixString);
  // Marked as the caption field, which is why the first record's caption below is "one", the value
  // of its NAME column.
  TFakeDataClass::AddField(fields, "NAME")->SetCaptionField(true);
  TFakeDataClass::AddField(fields, "STATUS", TDataClassField::DataType::dtInteger);
  fSession->SetCached(
      TSessionCache::DataClassStorages,
      TRef<TInterfacedObject>(
          MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{MakeRef<TTestAttachment>(id, "S1", "MAIN", 'W'),
                                                             MakeRef<TTestAttachment>(id, "S2", "arch", 'A')})
              .get()));
  // One answer with two result sets, each naming its own storage. Only the first has a STATUS
  // column, so the records of one list come from sets of different shape; status 8 is what makes
  // the first record finalized.
  fReading->Answers.push_back(
      {Rows({{kID1, "one"}}, "MAIN", {"STATUS"}, {Variant(int32_t(8))}), Rows({{kID2, "two"}}, "arch")});
  TRef<TDataRecords> list = MakeRef<TDataRecords>(fSession.get(), TRef<IDataClass>(orders.get()), true);
  list->Open();
  ASSERT_EQ(list->Count(), 2);
  TDataRecord* first = list->Get<TDataRecord>(0);
  TDataRecord* second = list->Get<TDataRecord>(1);
  EXPECT_EQ(first->GetID(), kID1);
  EXPECT_EQ(first->GetCaption(), "one");
  EXPECT_TRUE(first->IsFinalized());
  EXPECT_EQ(first->GetStorage()->GetName(), "MAIN");
  EXPECT_EQ(second->GetStorage()->GetName(), "arch");
  EXPECT_EQ(second->GetCreatorID(), "00000000000000000000000000000000");  // the class has no "CUSR"
}

// ---- setters ----------------------------------------------------------------------------------

TEST_F(TDataClassTest, RenamingFillsAnEmptyScriptName) {
  TRef<TDataClass> plain = NewClass("X", 0);
  plain->SetName("Orders");
  EXPECT_EQ(plain->GetName(), "Orders");
  // The script name was empty, so it is filled with the new name in lower case. The definition
  // must receive both names too, or class and definition would disagree.
  EXPECT_EQ(plain->GetJSName(), "orders");
  EXPECT_EQ(plain->GetDefinition()->GetName(), "Orders");
  EXPECT_EQ(plain->GetDefinition()->GetJavaScriptName(), "orders");
  plain->SetName("Invoices");
  // By now the script name is no longer empty, so a further rename leaves it alone and scripts
  // that import the class under "orders" keep working.
  EXPECT_EQ(plain->GetJSName(), "orders");
}

// The refusal has to come before anything is changed: after both attempts the name, the status and
// the editing state are as before. The same name is accepted without an error, so writing back an
// unchanged value does no harm.
TEST_F(TDataClassTest, ASavedSystemClassRefusesRenameAndDeleteAndStaysAsItWas) {
  TRef<TDataClass> system = NewClass("SYS$APP", 0, {}, "00000000000000000000000000000012");
  const EClientError renamed = ClientErrorOf([&] { system->SetName("APPS"); });
  EXPECT_EQ(renamed.Description(), Format(resDataClassCannotRenameIfFinalized, {Variant("SYS$APP")}));
  EXPECT_EQ(renamed.Severity(), esWarning);
  EXPECT_EQ(renamed.Method(), "SetName");
  const EClientError deleted = ClientErrorOf([&] { system->Delete(); });
  EXPECT_EQ(deleted.Description(), Format(resDataClassCannotDeleteIfSystemClass, {Variant("SYS$APP")}));
  EXPECT_EQ(deleted.Severity(), esWarning);
  EXPECT_EQ(system->GetName(), "SYS$APP");
  EXPECT_EQ(system->GetStatus(), usUnmodified);
  EXPECT_FALSE(system->IsEditing());
  system->SetName("SYS$APP");  // the same name is no rename

  // A new class with such an identifier, and a saved ordinary class, may be renamed.
  TRef<TDataClass> fresh = NewClass("SYS$NEW", 0, {}, "00000000000000000000000000000099", false);
  fresh->SetName("SYS$NEWER");
  EXPECT_EQ(fresh->GetName(), "SYS$NEWER");
  TRef<TDataClass> ordinary = NewClass("ORDERS", 0, {}, "00000000000000000000000001000001");
  ordinary->SetName("ORDERS2");
  EXPECT_EQ(ordinary->GetName(), "ORDERS2");
}

// Removing the base must store a null in the BASE column, not an empty text, while the getter for
// the name still returns an empty string. The kept base object has to go together with the name.
TEST_F(TDataClassTest, SettingNoBaseClassLeavesANullBase) {
  TRef<TDataClass> data = NewClass("SYS$DATA", 0, {}, "C0000000000000000000000000000020");
  TRef<TDataClass> orders = NewClass("ORDERS", 0, "SYS$DATA");
  EXPECT_EQ(orders->GetBaseClass().get(), static_cast<IDataClass*>(data.get()));
  orders->SetBaseClass(nullptr);
  EXPECT_TRUE(orders->GetValueByName("BASE").IsNull());
  EXPECT_EQ(orders->GetBaseClassName(), "");
  EXPECT_EQ(orders->GetBaseClass(), nullptr);
  orders->SetBaseClass(TRef<IDataClass>(data.get()));
  EXPECT_EQ(orders->GetBaseClassName(), "SYS$DATA");
  orders->SetBase("OTHER");
  EXPECT_EQ(orders->GetBaseClass(), nullptr);  // the kept one went with the name
}

// The texts are merged one by one: a text that the given definition has goes to the class, and one
// it lacks is filled in the copy from the class. So "Sales" survives the first call, when the
// definition has no category, and gives way to "Stock" in the second.
TEST_F(TDataClassTest, SetDefinitionCopiesAndTakesOnlyTheTextsItHas) {
  TRef<TDataClass> orders = NewClass("ORDERS", 0);
  Put(orders, "CAT", Variant(std::string("Sales")));
  Put(orders, "JSNAME", Variant(std::string("orders")));
  TClassDefinition definition;
  definition.SetName("ORDERS2");
  TFakeDataClass::AddField(*definition.GetFields(), "QTY");
  orders->SetDefinition(&definition);
  EXPECT_EQ(orders->GetName(), "ORDERS2");
  EXPECT_EQ(orders->GetCategory(), "Sales");
  EXPECT_EQ(orders->GetJSName(), "orders");
  // Changed after the call to show that the class works on a copy: its definition still says
  // "Sales" until SetDefinition is called again.
  definition.SetCategory("Stock");
  definition.SetJavaScriptName("stock");
  // A copy, not the object; what the definition given lacked, the copy took from the class.
  EXPECT_EQ(orders->GetDefinition()->GetCategory(), "Sales");
  EXPECT_EQ(orders->GetDefinition()->GetJavaScriptName(), "orders");
  EXPECT_NE(orders->GetDefinition(), &definition);
  orders->SetDefinition(&definition);
  EXPECT_EQ(orders->GetCategory(), "Stock");
  EXPECT_EQ(orders->GetJSName(), "stock");
  EXPECT_GE(orders->GetNormalizedFields()->IndexOfName("QTY"), 0);
}

TEST_F(TDataClassTest, AvailableRightsAreKeptUntilResetSecurity) {
  TRef<TDataClass> orders = NewClass("ORDERS", 0);
  TRightInfos* first = orders->AvailableRights();
  ASSERT_NE(first, nullptr);
  EXPECT_GT(first->Count(), 0);
  EXPECT_EQ(orders->AvailableRights(), first);
  // Keeps the first list alive across the reset. If it were freed, the new list could be created
  // at the same address and the comparison of pointers below would fail for no reason.
  TRef<TRightInfos> keep(first);
  orders->ResetSecurity();
  EXPECT_NE(orders->AvailableRights(), first);
  // Declared rights are the definition's own list.
  orders->GetDefinition()->GetRights()->Add("Approve", "ap");
  EXPECT_EQ(orders->AvailableRights(), orders->GetDefinition()->GetRights());
  // The class's rights for the logged user are what its own text grants of them.
  orders->SetAcl("anna:ap");
  EXPECT_TRUE(orders->ClassEffectiveRights().Check("ap"));
  orders->SetAcl("bert:ap");
  EXPECT_FALSE(orders->ClassEffectiveRights().Check("ap"));
}

using TDataClassIconTest = ListsTest;

// A name is looked up without regard to case, so "Folder" finds "folder"; a name without an icon
// gets the one named "class". The null answer from before the icons were available must not be
// kept, or the later call with the same name would still find nothing.
TEST_F(TDataClassIconTest, TheIconOfAClassIsItsNamedIconElseClassKeptUntilTheNameChanges) {
  TRef<TDataClass> orders = NewClass("ORDERS", 0);
  orders->SetIconName("Folder");
  // Without a class SYS$ICON the session has no icons, and the class none.
  EXPECT_FALSE(orders->GetIcon());
  ListIconClass();
  fReading->DataSetsResult = {IconRows({{"I1", "class", "png", "c"}, {"I2", "folder", "svg", "<svg/>"}})};
  // Cleared so that the count at the end covers just the icon lookups. One read must serve the
  // folder icon as well as the fallback for "missing".
  fReading->Calls.clear();
  TRef<IIcon> folder = orders->GetIcon();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->Name(), "folder");
  EXPECT_EQ(orders->GetIcon().get(), folder.get());
  orders->SetIconName("missing");
  ASSERT_TRUE(orders->GetIcon());
  EXPECT_EQ(orders->GetIcon()->Name(), "class");
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 1);
}

// The security object is made once and stays the same while the access text changes. It has no
// parent to inherit from, and its grantee is the logged user, so "anna:w" grants "w" and nothing
// grants "d".
TEST_F(TDataClassTest, AClassRecordsSecurityIsItsOwnAclAgainstItsOwnRights) {
  TRef<TDataClass> orders = NewClass("ORDERS", 0);
  orders->SetAcl("anna:w");
  client::TSecurity* security = orders->Security();
  ASSERT_NE(security, nullptr);
  EXPECT_EQ(orders->Security(), security);
  EXPECT_EQ(security->Parent(), nullptr);
  EXPECT_EQ(security->AvailableRights(), orders->AvailableRights());
  EXPECT_EQ(security->Grantee(), static_cast<IGrantee*>(fSession->GetLoggedUser()->GetUser()));
  EXPECT_TRUE(security->CheckRight("w"));
  EXPECT_FALSE(security->CheckRight("d"));
  EXPECT_TRUE(orders->ClassEffectiveRights().Check("w"));
  EXPECT_FALSE(orders->ClassEffectiveRights().Check("d"));
  // A changed text (a class list read again) is read into the same object at its next use.
  orders->SetAcl("anna:d");
  // This call matters for the next two lines: they use the pointer from before, which has the new
  // text once the class has been asked for its security again.
  EXPECT_EQ(orders->Security(), security);
  EXPECT_TRUE(security->CheckRight("d"));
  EXPECT_FALSE(security->CheckRight("w"));
  EXPECT_TRUE(orders->ClassEffectiveRights().Check("d"));
  orders->ResetSecurity();
  // After the reset the object is fetched again through Security; the earlier pointer is not used
  // past this point. The rights are the same as before, since they follow from the access text,
  // which the reset leaves alone.
  EXPECT_TRUE(orders->Security()->CheckRight("d"));
  EXPECT_FALSE(orders->Security()->CheckRight("w"));
  // Rights the definition declares, replaced by a reload of the definition, stay alive for it.
  orders->GetDefinition()->GetRights()->Add("Approve", "ap");
  orders->SetAcl("anna:ap");
  orders->ResetSecurity();
  client::TSecurity* declared = orders->Security();
  TClassDefinition other;
  // The user holds no "w" on the class record any more: its change is no check of this test.
  orders->SetDisableSecurity(true);
  // The new definition declares no rights, so the list with "Approve" is dropped by the class. The
  // security object obtained before must hold on to that list itself, or the check below would
  // read freed memory.
  orders->SetDefinition(&other);
  EXPECT_TRUE(declared->CheckRight("ap"));
  // A class of classes without per-record security gives its records none.
  Put(fEgg, "FLAGS", Variant(int32_t(0)));
  // Made after the flags of its class were set to 0. Without 0x400 there the new class record has
  // no security object at all, so Security answers null and callers must expect that.
  TRef<TDataClass> plain = NewClass("PLAIN", 0, {}, "C0000000000000000000000000000002");
  EXPECT_EQ(plain->Security(), nullptr);
}

// The access text in the user's row does not stay with the user: loading it sets the text on the
// grantee class. The class's security was asked for before, with no entries, and must not go on
// answering from that state.
TEST_F(TDataClassTest, ALoadedUserGivesTheGranteeClassItsAccessText) {
  TRef<TDataClass> grantee = TDataClass::CreateChickenEggGrantee(fSession.get(), fEgg);
  EXPECT_TRUE(grantee->Security()->Aces().empty());
  TRef<TUser> user = MakeRef<TUser>(fSession.get(), TRef<IDataClass>(grantee.get()), nullptr);
  user->Load(Set({"ID", "TYP", "NAME", "ACL"}, {{kUserID, "1", "anna", "anna:c,w"}}), 0, nullptr);
  EXPECT_EQ(grantee->GetAcl(), "anna:c,w");
  // The class's security reads the new text, not the one it held.
  ASSERT_NE(grantee->Security(), nullptr);
  EXPECT_EQ(grantee->Security()->GranteesInACL(), std::vector<std::string>{"anna"});
  EXPECT_TRUE(grantee->Security()->CheckRight("w"));
  // The class outlives the login: its security follows whoever is logged in, nobody after logout.
  fSession->Logout();
  // After logout the security object still exists but has no grantee, and without one no right is
  // granted, although the text still names anna with "w".
  ASSERT_NE(grantee->Security(), nullptr);
  EXPECT_EQ(grantee->Security()->Grantee(), nullptr);
  EXPECT_FALSE(grantee->Security()->CheckRight("w"));
}

// The definition is fetched on first use, not while the row loads; the recorded calls are cleared
// between the two to show it. The request must pass this class as its argument.
TEST_F(TDataClassTest, ASavedClassWithoutAClassFileAsksTheNodeForItsMetadata) {
  TRef<TDataClass> loaded = MakeRef<TDataClass>(fSession.get(), TRef<IDataClass>(fEgg.get()), nullptr);
  loaded->Load(Set({"ID", "NAME"}, {{"C0000000000000000000000000000077", "LOADED"}}), 0);
  fReading->Calls.clear();
  // The node answers nothing: the class keeps an empty definition.
  EXPECT_EQ(loaded->GetDefinition()->GetFields()->Count(), 0);
  ASSERT_EQ(fReading->CountOf("DataClassGetMetadata"), 1);
  EXPECT_EQ(fReading->LastOf("DataClassGetMetadata").Args.at(1),
            TFakeRecordingSession::Arg(TRef<IDataClass>(loaded.get())));
  loaded->GetDefinition();
  // The definition stayed empty, yet the second call sends no new request: that the node was asked
  // is remembered, not whether it returned something.
  EXPECT_EQ(fReading->CountOf("DataClassGetMetadata"), 1);
}

// ---- copying ----------------------------------------------------------------------------------

TEST_F(TDataClassTest, AssignAndCopyTakeOnlyClassesAndCopyTheRecordFirst) {
  TRef<TDataClass> orders = NewClass("ORDERS", 0);
  TDataRecord plain(fSession.get(), TRef<IDataClass>(fEgg.get()), nullptr);
  Put(&plain, "NAME", Variant(std::string("PLAIN")));
  try {
    orders->Assign(&plain);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TDataRecord cannot be assigned to TDataClass");
  }
  EXPECT_EQ(orders->GetName(), "ORDERS");
  try {
    orders->Copy(&plain);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot copy TDataRecord to TDataClass");
  }
  EXPECT_EQ(orders->GetName(), "PLAIN");  // the record part came across first
}

// Both ways of copying are held to the same rule: the definition and the normalized fields are the
// target's own objects. The test compares the pointers first and then changes the target, checking
// that neither the editor nor the extra field shows up in the source.
TEST_F(TDataClassTest, ACopyOrAssignedClassSharesNothingMutableWithItsSource) {
  TRef<TDataClass> source = NewClass("ORDERS", 0x800);
  TFakeDataClass::AddField(*source->GetDefinition()->GetFields(), "QTY");
  source->SetScript("script");
  source->SetAttributesLayoutCode("layout");
  for (bool assign : {false, true}) {
    SCOPED_TRACE(assign ? "Assign" : "Copy");
    TRef<TDataClass> target = NewClass("TARGET", 0, {}, "C0000000000000000000000000000002", false, false);
    if (assign) target->Assign(source.get());
    else target->Copy(source.get());
    EXPECT_EQ(target->GetName(), "ORDERS");
    EXPECT_EQ(target->GetScript(), "script");
    EXPECT_EQ(target->GetAttributesLayoutCode(), "layout");
    // Stops here if the definition is shared, since the changes below would then be made to the
    // source as well.
    ASSERT_NE(target->GetDefinition(), source->GetDefinition());
    EXPECT_NE(target->GetNormalizedFields(), source->GetNormalizedFields());
    EXPECT_EQ(target->GetNormalizedFields()->IndexOfName("QTY"), source->GetNormalizedFields()->IndexOfName("QTY"));
    target->GetDefinition()->SetEditorApp("TargetEditor");
    TFakeDataClass::AddField(*target->GetDefinition()->GetFields(), "EXTRA");
    EXPECT_EQ(source->EditorApp(), "");
    EXPECT_EQ(source->GetFields()->IndexOfName("EXTRA"), -1);
  }
}

// ---- the search mask --------------------------------------------------------------------------

TEST_F(TDataClassTest, TheSearchMaskScriptIsThePlainTextForAPlainNameAndRefusesOthers) {
  // The script name is put into the code as it is, as a binding, in the module path and in the
  // call. It must therefore be a plain identifier, and every other name has to raise an error
  // before any text is built from it.
  TRef<TDataClass> orders = NewClass("ORDERS", 0);
  Put(orders, "JSNAME", Variant(std::string("Orders")));
  EXPECT_EQ(orders->SearchMaskScript(),
            "async (qry)=> { \n"
            "  const {Orders} = await import(\"class:Orders\");\n"
            "  return await Orders.search(qry);\n"
            "}");
  // Besides quotes, backticks and template marks the list holds the less obvious refusals: a
  // space, an empty name, a leading digit, the reserved word "await", and a name that is valid but
  // for the line break at its end.
  for (const char* hostile : {"Orders\"`${x}", "a\"b", "a`b", "${x}", "a b", "", "1a", "await", "x\n"}) {
    SCOPED_TRACE(hostile);
    Put(orders, "JSNAME", Variant(std::string(hostile)));
    const EClientError e = ClientErrorOf([&] { orders->SearchMaskScript(); });
    // The error names the class by its NAME, as the script name is the very thing that cannot be
    // used.
    EXPECT_NE(e.Description().find("ORDERS"), std::string::npos) << e.Description();
    bool called = false;
    // ShowSearchMask raises the same error directly to its caller. Neither callback runs, so a
    // caller must not rely on the error callback alone.
    const EClientError shown = ClientErrorOf([&] {
      orders->ShowSearchMask(
          Variant(), [&](const Variant&) { called = true; }, [&](const std::string&) { called = true; });
    });
    EXPECT_EQ(shown.Description(), e.Description());
    EXPECT_FALSE(called);
  }
}

// The type of the second argument chooses what is accepted: a TDataClass pointer takes that class
// only, an IDataClass reference takes any implementation of the interface. On a refusal, arguments
// that were null stay null.
TEST_F(TDataClassTest, IsDataClassObjectAcceptsOnlyDataClasses) {
  TRef<TDataClass> orders = NewClass("ORDERS", 0);
  TDataClass* native = nullptr;
  TRef<IDataClass> asInterface;
  EXPECT_FALSE(TDataClass::IsDataClassObject(Variant(std::string("ORDERS")), native));
  EXPECT_FALSE(TDataClass::IsDataClassObject(Variant(int32_t(1)), asInterface));
  EXPECT_EQ(native, nullptr);
  EXPECT_EQ(asInterface, nullptr);
  const Variant object = Variant::FromObject(orders.get());
  EXPECT_TRUE(TDataClass::IsDataClassObject(object, native));
  EXPECT_EQ(native, orders.get());
  EXPECT_TRUE(TDataClass::IsDataClassObject(object, asInterface));
  EXPECT_EQ(asInterface.get(), static_cast<IDataClass*>(orders.get()));
  // An IDataClass of another kind, as the binding hands interfaces over.
  TRef<TFakeDataClass> fake = MakeRef<TFakeDataClass>("FAKE");
  // The cast makes the variant carry the IDataClass interface itself. The fake implements it
  // without being a TDataClass, so the interface form accepts it and the native form refuses it.
  const Variant carried = Variant::FromInterface(static_cast<IDataClass*>(fake.get()));
  EXPECT_TRUE(TDataClass::IsDataClassObject(carried, asInterface));
  EXPECT_EQ(asInterface.get(), static_cast<IDataClass*>(fake.get()));
  EXPECT_FALSE(TDataClass::IsDataClassObject(carried, native));
  // A record that is no class is refused both ways.
  TDataRecord plain(fSession.get(), TRef<IDataClass>(fEgg.get()), nullptr);
  EXPECT_FALSE(TDataClass::IsDataClassObject(Variant::FromObject(&plain), asInterface));
}

}  // namespace
}  // namespace kestrova::test
