// Client.Icons.test.cpp - icons and the icon list over the recording fake: look-ups by name
// without regard to case that read the icons once, by record id and by host index; the format
// written without counting as a change while the name is one; the bytes through streams.
#include <gtest/gtest.h>

#include <string>

#include "Client.Icons.h"
#include "Common.Rtl.Stream.h"
#include "ListsTestSupport.h"

namespace kestrova::test {
namespace {

class IconsTest : public ListsTest {
protected:
  void SetUp() override {
    ListsTest::SetUp();
    ListIconClass();
    fReading->DataSetsResult = {IconRows({{"I1", "application", "png", std::string("\x89PNG\0\1", 6)},
                                          {"I2", "Folder", "svg", "<svg/>"},
                                          {"I3", "folder", "ico", "ico"}})};
  }
};

TEST_F(IconsTest, LookUpsIgnoreCaseAndReadTheIconsOnce) {
  TRef<TIcons> icons = MakeRef<TIcons>(fSession.get());
  EXPECT_EQ(icons->GetDataClass().get(), static_cast<IDataClass*>(fIconClass.get()));
  TIcon* application = icons->GetByName("APPLICATION");
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->Name(), "application");
  EXPECT_EQ(application->Format(), "png");
  // The first in list order wins.
  ASSERT_NE(icons->GetByName("folder"), nullptr);
  EXPECT_EQ(icons->GetByName("folder")->GetID(), "I2");
  EXPECT_EQ(icons->GetByName("missing"), nullptr);
  EXPECT_EQ(icons->GetByIconID("I3"), icons->GetIcon(2));
  EXPECT_EQ(icons->GetByIconID("I9"), nullptr);
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 1);
}

TEST_F(IconsTest, TheHostIndexStartsUnsetAndFindsTheFirstIconWithIt) {
  TRef<TIcons> icons = fSession->GetIcons();
  ASSERT_EQ(icons->Count(), 3);
  for (int32_t i = 0; i < icons->Count(); ++i) EXPECT_EQ(icons->GetIcon(i)->IconIndex(), -1);
  icons->GetIcon(0)->IconIndex(0);
  EXPECT_EQ(icons->GetByIconIndex(-1), icons->GetIcon(1));
  EXPECT_EQ(icons->GetByIconIndex(0), icons->GetIcon(0));
  EXPECT_EQ(icons->GetByIconIndex(7), nullptr);
  TRef<TRecord> added = icons->Add();
  auto* fresh = dynamic_cast<TIcon*>(added.get());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->IconIndex(), -1);
  EXPECT_EQ(dynamic_cast<IIcon*>(fresh)->IconIndex(), -1);
}

TEST_F(IconsTest, TheFormatIsNoChangeWhileTheNameIs) {
  TIcon* icon = fSession->GetIcons()->GetIcon(0);
  ASSERT_EQ(icon->GetStatus(), usUnmodified);
  icon->Format("webp");
  EXPECT_EQ(icon->Format(), "webp");
  EXPECT_EQ(icon->GetStatus(), usUnmodified);
  EXPECT_FALSE(icon->GetValueIsChangedByName("EXT"));
  EXPECT_FALSE(icon->IsEditing());
  icon->Name("app");
  EXPECT_EQ(icon->Name(), "app");
  EXPECT_EQ(icon->GetStatus(), usModified);
  EXPECT_TRUE(icon->GetValueIsChangedByName("NAME"));

  // A class without "EXT" takes no format.
  TRef<TFakeDataClass> bare = MakeRef<TFakeDataClass>("SYS$ICON", "Icons");
  bare->AddField("ID", TDataClassField::DataType::dtFixString);
  bare->AddField("NAME");
  TRef<TIcon> plain = MakeRef<TIcon>(fSession.get(), TRef<IDataClass>(bare.get()), nullptr);
  plain->Format("png");
  EXPECT_EQ(plain->IndexOfField("EXT"), -1);
}

TEST_F(IconsTest, TheBytesGoThroughStreamsUnchanged) {
  TIcon* icon = fSession->GetIcons()->GetIcon(1);
  const std::string bytes("\0\xff\x10 image \r\n\0", 12);
  TMemoryStream in(bytes);
  in.MoveTo(5);  // the whole stream is taken, wherever it stands
  icon->LoadFromStream(in);
  EXPECT_EQ(icon->GetStatus(), usModified);
  TMemoryStream out;
  icon->SaveToStream(out);
  EXPECT_EQ(out.Bytes(), bytes);
  // A loaded icon writes the bytes its row held.
  TMemoryStream loaded;
  fSession->GetIcons()->GetIcon(0)->SaveToStream(loaded);
  EXPECT_EQ(loaded.Bytes(), std::string("\x89PNG\0\1", 6));
}

}  // namespace
}  // namespace kestrova::test
