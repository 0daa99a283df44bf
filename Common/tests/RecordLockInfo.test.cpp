// Record-lock and logged-user lists: the JSON text byte for byte (keys in their order, what is
// always written and what is left out), reading back either form, lookups and deletes by record
// identifier, copies, and bad text that raises while the list keeps its items.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Common.RecordLockInfo.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"
#include "Common.UserStatistics.h"

using namespace kestrova;

namespace {

// The milliseconds are not zero, so that the fraction shows in the text: 120 is written as ".120".
const TDateTime kWhen = EncodeDateTime(2024, 3, 5, 14, 7, 9, 120);
// Five milliseconds check the padding: the text must say ".005" and not ".5".
const TDateTime kLater = EncodeDateTime(2024, 3, 5, 15, 0, 0, 5);

// Gives a value to each field that the tests read back, the identifier being the one that varies.
// The session number 99 is missing from the JSON text, so finding it in an item later shows that
// the item was kept or copied and not read from text.
void FillLock(const TRef<IRecordLockInfo>& item, const std::string& id) {
  item->SetSessionID(99);
  item->SetCls("DOC");
  item->SetID(id);
  item->SetUser("bob");
  item->SetComp("pc1");
  item->SetIPAddress("10.0.0.1");
  item->SetLockDate(kWhen);
  item->SetStatus("locked");
}

// Values match kUserText below. The two dates and the two byte counts differ from each other, so
// fields that were swapped in writing, reading or copying would show.
void FillUser(const TRef<ILoggedUserStatistics>& item) {
  item->SetSID(7);
  item->SetID("g1");
  item->SetUserName("bob");
  item->SetLabel("Bob");
  item->SetComputer("pc1");
  item->SetIPAddress("10.0.0.1");
  item->SetLastLoginAt(kWhen);
  item->SetLastRequestAt(kLater);
  item->SetBytesSent(20);
  item->SetBytesReceived(10);
  item->SetApplicationType("desktop");
}

// The comparison is byte for byte, so the order of the keys and the absence of blanks are part of
// the contract. SetSessionID in FillLock has no key here.
const char* const kLockText =
    "[{\"cls\":\"DOC\",\"id\":\"r1\",\"user\":\"bob\",\"comp\":\"pc1\",\"ipAddress\":\"10.0.0.1\","
    "\"lockDate\":\"2024-03-05T14:07:09.120Z\",\"status\":\"locked\"}]";

// The session and the byte counts are written as numbers without quotes, the dates as text. Here,
// unlike in a lock, the session is part of the text.
const char* const kUserText =
    "[{\"sid\":7,\"id\":\"g1\",\"userName\":\"bob\",\"label\":\"Bob\",\"computer\":\"pc1\",\"ipAddress\":\"10.0.0.1\","
    "\"lastLoginAt\":\"2024-03-05T14:07:09.120Z\",\"lastRequestAt\":\"2024-03-05T15:00:00.005Z\","
    "\"bytesSent\":20,\"bytesReceived\":10,\"applicationType\":\"desktop\"}]";

}  // namespace

// ---- record locks -------------------------------------------------------------------------------

TEST(RecordLockInfos, NewItemIsEmpty) {
  TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
  TRef<IRecordLockInfo> item = list->Add();
  EXPECT_EQ(item->GetSessionID(), 0);
  EXPECT_EQ(item->GetCls(), "");
  EXPECT_EQ(item->GetLockDate(), 0);
  EXPECT_EQ(list->Count(), 1);
}

TEST(RecordLockInfos, ToStringWritesKeysInOrderWithoutSessionID) {
  TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
  // An empty list is written as an empty object and not as "[]". FromString takes that form back
  // as an empty list.
  EXPECT_EQ(list->ToString(), "{}");
  FillLock(list->Add(), "r1");
  EXPECT_EQ(list->ToString(), kLockText);

  // Empty texts and empty dates are left out.
  TRef<IRecordLockInfo> sparse = list->Add();
  sparse->SetID("r2");
  sparse->SetSessionID(5);
  sparse->SetLockDate(kEmptyDate);
  // Builds the expected text by cutting the closing bracket off the one-item text and appending
  // the second item. Neither the session 5 nor the empty date may appear, which leaves the
  // identifier as the only key.
  EXPECT_EQ(list->ToString(), std::string(kLockText).substr(0, std::string(kLockText).size() - 1) + ",{\"id\":\"r2\"}]");
}

TEST(RecordLockInfos, ReadBackLosesOnlyTheSessionID) {
  TRef<TRecordLockInfos> source = MakeRef<TRecordLockInfos>();
  FillLock(source->Add(), "r1");
  source->Add()->SetID("r2");

  TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
  // This item has to be gone after reading: the count below is 2 and not 3, because reading
  // replaces the content instead of adding to it.
  list->Add()->SetID("previous");
  list->FromString(source->ToString());
  ASSERT_EQ(list->Count(), 2);
  TRef<IRecordLockInfo> item = list->Get(0);
  EXPECT_EQ(item->GetSessionID(), 0);
  EXPECT_EQ(item->GetCls(), "DOC");
  EXPECT_EQ(item->GetID(), "r1");
  EXPECT_EQ(item->GetUser(), "bob");
  EXPECT_EQ(item->GetComp(), "pc1");
  EXPECT_EQ(item->GetIPAddress(), "10.0.0.1");
  // The date went through text and back, so it is compared with the small tolerance of
  // EXPECT_DOUBLE_EQ instead of bit for bit.
  EXPECT_DOUBLE_EQ(item->GetLockDate(), kWhen);
  EXPECT_EQ(item->GetStatus(), "locked");
  // An absent date reads as the empty date, which is again left out.
  EXPECT_EQ(list->Get(1)->GetLockDate(), kEmptyDate);
  EXPECT_EQ(list->ToString(), source->ToString());
}

TEST(RecordLockInfos, FromStringTakesArrayOrObjectAndEmptyText) {
  TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
  // The object form wraps the same array in a key "items"; both forms must give the same list.
  list->FromString(std::string("{\"items\":") + kLockText + "}");
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Get(0)->GetID(), "r1");
  list->FromString("{}");
  EXPECT_EQ(list->Count(), 0);
  list->FromString("[{\"ID\":\"r3\",\"unknown\":1}]");  // keys ignore case, unknown keys are skipped
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Get(0)->GetID(), "r3");
}

TEST(RecordLockInfos, BadTextRaisesAndKeepsTheItems) {
  TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
  FillLock(list->Add(), "kept");
  // The texts are cut off, have a bracket too many, are no list at all, or break in the second
  // item. The last is the hard one: its first item is well formed, so a reader that added items as
  // it went would already have changed the list.
  const std::string bad[] = {"[{\"id\":\"r1\"", "[{\"id\":\"r1\"}]]", "\"text\"", "[{\"id\":\"a\"},{\"id\":\x01}]"};
  for (const std::string& text : bad) {
    EXPECT_THROW(list->FromString(text), EMalformedInput) << text;
    ASSERT_EQ(list->Count(), 1) << text;
    EXPECT_EQ(list->Get(0)->GetID(), "kept");
    // The session number appears in no text, so 99 shows that the original item survived and was
    // not rebuilt.
    EXPECT_EQ(list->Get(0)->GetSessionID(), 99);
  }
}

TEST(RecordLockInfos, GetAndDeleteByRecordIdentifier) {
  TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
  TRef<IRecordLockInfo> first = list->Add();
  first->SetID("same");
  first->SetUser("first");
  list->Add()->SetID("other");
  TRef<IRecordLockInfo> second = list->Add();
  second->SetID("same");
  second->SetUser("second");

  // With two items of the same identifier, the lookup gives the one added first.
  EXPECT_EQ(list->Get("same")->GetUser(), "first");
  EXPECT_FALSE(list->Get("SAME"));  // exact comparison
  EXPECT_FALSE(list->Get("none"));

  // Deleting by identifier removes all items that carry it, not just the first: the three items
  // shrink to one.
  list->Delete(std::string("same"));
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Get(0)->GetID(), "other");
  // References handed out before stay valid after their items left the list.
  EXPECT_EQ(first->GetUser(), "first");
  EXPECT_EQ(second->GetUser(), "second");
  // An identifier that is not in the list is passed over silently, whereas a position out of range
  // raises, as the checks further down show.
  list->Delete(std::string("none"));
  EXPECT_EQ(list->Count(), 1);
  // An integer argument selects deletion by position; the string overload above goes by
  // identifier.
  list->Delete(0);
  EXPECT_EQ(list->Count(), 0);
  EXPECT_THROW(list->Delete(0), EArgumentOutOfRangeException);
  EXPECT_THROW(list->Get(0), EArgumentOutOfRangeException);
}

TEST(RecordLockInfos, AssignCopiesEveryFieldOrEmpties) {
  TRef<TRecordLockInfos> source = MakeRef<TRecordLockInfos>();
  FillLock(source->Add(), "r1");
  FillLock(source->Add(), "r2");
  TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
  list->Add()->SetID("old");
  list->Assign(TRef<IRecordLockInfos>(source));
  ASSERT_EQ(list->Count(), 2);
  // The items must be separate objects. If the lists shared them, a change made through one list
  // would show in the other.
  EXPECT_NE(list->Get(0).get(), source->Get(0).get());
  EXPECT_EQ(list->Get(0)->GetSessionID(), 99);  // copies keep it
  EXPECT_EQ(list->Get(1)->GetID(), "r2");
  EXPECT_EQ(list->ToString(), source->ToString());

  list->Assign(TRef<IRecordLockInfos>(list));  // itself: nothing to do
  EXPECT_EQ(list->Count(), 2);
  // An empty source empties the list, just as a null source does below. The list is filled again
  // in between, so that the null case has something to remove.
  list->Assign(TRef<IRecordLockInfos>(MakeRef<TRecordLockInfos>()));
  EXPECT_EQ(list->Count(), 0);
  FillLock(list->Add(), "r1");
  list->Assign(nullptr);
  EXPECT_EQ(list->Count(), 0);
}

TEST(RecordLockInfo, AssignOfNilResetsEveryField) {
  TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
  TRef<IRecordLockInfo> item = list->Add();
  FillLock(item, "r1");
  // A null source puts the fields back to zero and empty text, while the item itself stays in its
  // list.
  item->Assign(nullptr);
  EXPECT_EQ(item->GetSessionID(), 0);
  EXPECT_EQ(item->GetCls(), "");
  EXPECT_EQ(item->GetID(), "");
  EXPECT_EQ(item->GetUser(), "");
  EXPECT_EQ(item->GetComp(), "");
  EXPECT_EQ(item->GetIPAddress(), "");
  EXPECT_EQ(item->GetLockDate(), 0);
  EXPECT_EQ(item->GetStatus(), "");
}

// ---- logged users -------------------------------------------------------------------------------

TEST(LoggedUsers, ToStringWritesKeysInOrder) {
  TRef<TLoggedUsers> list = MakeRef<TLoggedUsers>();
  EXPECT_EQ(list->ToString(), "{}");
  FillUser(list->Add());
  EXPECT_EQ(list->ToString(), kUserText);
}

TEST(LoggedUsers, SessionAndByteCountsAreAlwaysWritten) {
  TRef<TLoggedUsers> list = MakeRef<TLoggedUsers>();
  list->Add();
  // Unlike the texts and dates, which are left out when empty, these three numbers are written
  // even when they are zero.
  EXPECT_EQ(list->ToString(), "[{\"sid\":0,\"bytesSent\":0,\"bytesReceived\":0}]");
  // Resetting is not the same as creating: a new item has session 0, a reset one has session -1.
  list->Get(0)->Assign(nullptr);
  EXPECT_EQ(list->ToString(), "[{\"sid\":-1,\"bytesSent\":0,\"bytesReceived\":0}]");
}

TEST(LoggedUsers, ReadBackKeepsEverything) {
  TRef<TLoggedUsers> source = MakeRef<TLoggedUsers>();
  FillUser(source->Add());
  TRef<ILoggedUserStatistics> big = source->Add();
  // Values at the edges. Both byte counts lie above INT64_MAX, 2^63 by exactly one, so a reader
  // that went through a signed number would lose them, and INT64_MIN checks the lowest session
  // number.
  big->SetSID(INT64_MIN);
  big->SetBytesSent(UINT64_MAX);
  big->SetBytesReceived(UINT64_C(1) << 63);

  TRef<TLoggedUsers> list = MakeRef<TLoggedUsers>();
  // The reference is held across the read. Its name must still be "replaced" afterwards, which
  // shows that FromString made new items and did not refill the old ones.
  TRef<ILoggedUserStatistics> replaced = list->Add();
  replaced->SetUserName("replaced");
  list->FromString(source->ToString());
  EXPECT_EQ(replaced->GetUserName(), "replaced");
  ASSERT_EQ(list->Count(), 2);
  TRef<ILoggedUserStatistics> item = list->Get(0);
  EXPECT_EQ(item->GetSID(), 7);
  EXPECT_EQ(item->GetID(), "g1");
  EXPECT_EQ(item->GetUserName(), "bob");
  EXPECT_EQ(item->GetLabel(), "Bob");
  EXPECT_EQ(item->GetComputer(), "pc1");
  EXPECT_EQ(item->GetIPAddress(), "10.0.0.1");
  EXPECT_DOUBLE_EQ(item->GetLastLoginAt(), kWhen);
  EXPECT_DOUBLE_EQ(item->GetLastRequestAt(), kLater);
  EXPECT_EQ(item->GetBytesSent(), 20u);
  EXPECT_EQ(item->GetBytesReceived(), 10u);
  EXPECT_EQ(item->GetApplicationType(), "desktop");
  EXPECT_EQ(list->Get(1)->GetSID(), INT64_MIN);
  EXPECT_EQ(list->Get(1)->GetBytesSent(), UINT64_MAX);
  EXPECT_EQ(list->Get(1)->GetBytesReceived(), UINT64_C(1) << 63);
  EXPECT_EQ(list->ToString(), source->ToString());
}

TEST(LoggedUsers, BadTextRaisesAndKeepsTheItems) {
  TRef<TLoggedUsers> list = MakeRef<TLoggedUsers>();
  FillUser(list->Add());
  const std::string bad[] = {
      "[{\"sid\":\"abc\"}]",           // no number
      "[{\"sid\":1},{\"bytesSent\":\"x\"}]",  // the second item is broken
      "[{\"sid\":1}",                  // truncated
      "",                               // no text at all is an empty list, see below
  };
  // Stops before the last entry, the empty text, which is valid input and is tried after the loop.
  // The condition is written as i + 1 so that nothing is subtracted from an unsigned size.
  for (size_t i = 0; i + 1 < std::size(bad); ++i) {
    EXPECT_THROW(list->FromString(bad[i]), EMalformedInput) << bad[i];
    ASSERT_EQ(list->Count(), 1) << bad[i];
    // The whole text is compared, so a sid of 1 taken from the well-formed part of a bad text
    // would be noticed.
    EXPECT_EQ(list->ToString(), kUserText);
  }
  // The empty text must not raise, and it must also remove the item that survived the bad texts.
  list->FromString(bad[std::size(bad) - 1]);
  EXPECT_EQ(list->Count(), 0);
}

TEST(LoggedUser, AssignCopiesEveryField) {
  TRef<TLoggedUsers> source = MakeRef<TLoggedUsers>();
  FillUser(source->Add());
  TRef<TLoggedUsers> list = MakeRef<TLoggedUsers>();
  // Copies between items of two lists. The text of the target list then covers all the fields at
  // once, because for logged users each of them is written.
  list->Add()->Assign(source->Get(0));
  EXPECT_EQ(list->ToString(), kUserText);
  list->Get(0)->Assign(nullptr);
  // The reset item is still at position 0: Assign(nullptr) clears the fields without removing the
  // item, which is left to Clear below.
  TRef<ILoggedUserStatistics> item = list->Get(0);
  EXPECT_EQ(item->GetSID(), -1);
  EXPECT_EQ(item->GetUserName(), "");
  EXPECT_EQ(item->GetLastLoginAt(), 0);
  EXPECT_EQ(item->GetLastRequestAt(), 0);
  EXPECT_EQ(item->GetBytesSent(), 0u);
  list->Clear();
  EXPECT_EQ(list->Count(), 0);
}
