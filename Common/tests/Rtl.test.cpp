// The run-time layer: variants' storage and arrays, streams, date-times and string lists.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"

using namespace kestrova;

// The table pairs each way of making a variant with the code Type() must report. The factories
// matter where the C++ type alone can't decide: 1.5 by itself would be varDouble, so a date needs
// FromDate. The literal "x" must reach a string constructor, since a pointer also converts to bool
// and would give varBoolean.
TEST(Variant, KindsKeepTheirTypeCodes) {
  struct Case {
    Variant v;
    uint16_t type;
  } cases[] = {
      {Variant(), varEmpty},           {Variant::Null(), varNull},          {Variant(int32_t(3)), varInteger},
      {Variant(int64_t(3)), varInt64}, {Variant(3.5), varDouble},           {Variant(true), varBoolean},
      {Variant("x"), varUString},      {Variant::FromDate(1.5), varDate},   {Variant::FromByte(1), varByte},
      {Variant::FromCurrency({25000}), varCurrency}, {Variant::FromString("a", varString), varString},
  };
  for (auto& c : cases) EXPECT_EQ(c.v.Type(), c.type);
}

TEST(Variant, ArraysCopyOnWrite) {
  Variant a = Variant::CreateArray(varVariant, 1, 3);
  a.ArrayPut(1, Variant("one"));
  // From here both variants stand for the same array, so the write to b must first give b an array
  // of its own. Otherwise a would read 2 instead of "one".
  Variant b = a;
  b.ArrayPut(1, Variant(int32_t(2)));
  EXPECT_EQ(a.ArrayGet(1).RawString(), "one");
  EXPECT_EQ(b.ArrayGet(1).RawInt(), 2);
  EXPECT_EQ(a.ArrayLowBound(), 1);
  EXPECT_EQ(a.ArrayHighBound(), 3);
  // Both bounds of CreateArray are inclusive, so 1 to 3 holds three elements and 4 is the first
  // index past the end.
  EXPECT_THROW(a.ArrayGet(4), EVariantError);
  // A byte array counts from 0, unlike the array above, so index 1 is the second byte, 'b'.
  Variant bytes = Variant::FromBytes("ab");
  EXPECT_EQ(bytes.Type(), varArray | varByte);
  EXPECT_EQ(bytes.ArrayGet(1).RawUInt(), uint64_t('b'));
  // The two arrays are built separately, so Identical has to compare the contents and not the
  // storage.
  EXPECT_TRUE(bytes.Identical(Variant::FromBytes("ab")));
  EXPECT_FALSE(bytes.Identical(Variant::FromBytes("ac")));
}

TEST(Variant, PlatformConversions) {
  EXPECT_EQ(VarToStr(Variant(2.5)), "2.5");
  // The exponent has a capital E, no plus sign and no padding, where printf would write 1e+20.
  EXPECT_EQ(VarToStr(Variant(1e20)), "1E20");
  EXPECT_EQ(VarToStr(Variant(true)), "True");
  // A leading dollar sign marks hexadecimal, so "$10" is 1 * 16 + 0 = 16.
  EXPECT_EQ(VarToInt64(Variant("$10")), 16);
  // The value exceeds 2147483647, so a conversion that passed through 32 bits would fail here.
  EXPECT_EQ(VarToInt64(Variant("12345678901")), 12345678901);
  // One stray character refuses the whole text; the leading 12 is not taken as a result.
  EXPECT_THROW(VarToInt64(Variant("12x")), EConvertError);
  EXPECT_DOUBLE_EQ(VarToDouble(Variant("-3.25")), -3.25);
  EXPECT_TRUE(VarToBool(Variant("true")));
  EXPECT_TRUE(VarToBool(Variant("2")));
}

TEST(DateTime, EncodeDecodeRoundTrip) {
  // A date-time counts days from 30 December 1899, with the time of day as the fraction, so that
  // day at midnight is exactly 0.
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1970, 1, 1), UnixDateDelta);
  TDateTime dt = EncodeDateTime(2024, 3, 5, 14, 7, 9, 5);
  int y, m, d, h, n, s, ms;
  DecodeDateTime(dt, y, m, d, h, n, s, ms);
  EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, ms}), (std::vector<int>{2024, 3, 5, 14, 7, 9, 5}));
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn:ss.zzz", dt), "05/03/2024 14:07:09.005");
  EXPECT_EQ(FormatDateTime("d.m.yyyy h:nn", dt), "5.3.2024 14:07");
  // The letters mm mean the month (03) except right after the hours, where they mean the minutes
  // (07). The nn used above always means minutes.
  EXPECT_EQ(FormatDateTime("dd.mm.yy-hh.mm", dt), "05.03.24-14.07");
  // Days count from Sunday as 1, which makes Tuesday 3.
  EXPECT_EQ(DayOfWeek(dt), 3);  // a Tuesday
  // 2023 has no 29 February, and the date is refused rather than carried over to 1 March.
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  TDateTime back;
  ASSERT_TRUE(TryStrToDateTime(DateTimeToStr(dt), back));
  // The text carries no milliseconds, so the 5 ms of dt are gone and the expected value has 0. The
  // tolerance of 1e-9 day is about 0.09 ms, tight enough to notice 5 ms.
  EXPECT_NEAR(back, EncodeDateTime(2024, 3, 5, 14, 7, 9, 0), 1e-9);
  EXPECT_FALSE(TryStrToDateTime("not a date", back));
}

TEST(DateTime, UniversalAndLocalTimesFollowTheZoneAndItsSummerTime) {
  const char* old = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer getenv returned. Afterwards old
  // serves only to tell whether TZ was set at all.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // summer time from 2024-03-31 01:00 UTC
  ::tzset();
  // Each pair is checked in both directions. Winter is one hour ahead of UTC and summer two, so at
  // the change 00:30 UTC is 01:30 local while 01:30 UTC is 03:30; the local hour from 02:00 to
  // 03:00 doesn't exist.
  struct Case {
    TDateTime Utc, Local;
  } cases[] = {
      {EncodeDateTime(2024, 1, 15, 12, 0, 0, 0), EncodeDateTime(2024, 1, 15, 13, 0, 0, 0)},
      {EncodeDateTime(2024, 7, 15, 12, 0, 0, 250), EncodeDateTime(2024, 7, 15, 14, 0, 0, 250)},
      // Just before and just after the change: the local offset is the one of the moment named.
      {EncodeDateTime(2024, 3, 31, 0, 30, 0, 0), EncodeDateTime(2024, 3, 31, 1, 30, 0, 0)},
      {EncodeDateTime(2024, 3, 31, 1, 30, 0, 0), EncodeDateTime(2024, 3, 31, 3, 30, 0, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(UniversalTimeToLocal(c.Utc), c.Local, 1e-9) << DateTimeToStr(c.Utc);
    EXPECT_NEAR(LocalTimeToUniversal(c.Local), c.Utc, 1e-9) << DateTimeToStr(c.Local);
  }
  // The zone belongs to the whole process, so later tests would inherit it. A TZ that was not set
  // is removed again, because an empty one is a different setting.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// The UTC clock reads the calendar of the system clock: the date and the time of day, to the
// millisecond, between those of the clock just before and just after.
TEST(DateTime, NowUTCIsTheSystemClocksCalendarTime) {
  // Cuts the microseconds to whole milliseconds, so 123999 becomes 123. The struct tm counts years
  // from 1900 and months from 0, hence the two additions.
  const auto encoded = [](const timeval& tv) {
    std::tm tm{};
    const time_t seconds = tv.tv_sec;
    gmtime_r(&seconds, &tm);
    return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                          static_cast<int>(tv.tv_usec / 1000));
  };
  for (int i = 0; i < 200; ++i) {
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    const TDateTime now = NowUTC();
    gettimeofday(&after, nullptr);
    // The bounds are cut to the millisecond, so NowUTC must cut too. Rounding 5.7 ms up to 6 would
    // overtake an upper bound read as 5.
    ASSERT_GE(now, encoded(before));
    ASSERT_LE(now, encoded(after));
    // Read within one millisecond, both sides name the same one.
    if (before.tv_sec == after.tv_sec && before.tv_usec / 1000 == after.tv_usec / 1000) {
      ASSERT_EQ(now, encoded(before));
    }
  }
}

TEST(Stream, MemoryAndFile) {
  TMemoryStream m;
  m.WriteString("hello");
  // Writing left the position at 5; from 1 the next four bytes are "ello" and reach the end
  // exactly.
  m.SetPosition(1);
  char buf[4];
  m.ReadBuffer(buf, 4);
  EXPECT_EQ(std::string(buf, 4), "ello");
  // ReadBuffer delivers the full count or raises, so at the end even one byte is too many.
  EXPECT_THROW(m.ReadBuffer(buf, 1), EReadError);
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("ks-rtl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f.bin").string();
  // The position is at the end by now, yet the file must receive the whole content, not just what
  // follows the position.
  m.SaveToFile(path);
  TMemoryStream back;
  back.LoadFromFile(path);
  EXPECT_EQ(back.Bytes(), "hello");
  // The file exists since SaveToFile above, and that is what makes the exclusive creation fail.
  EXPECT_THROW(TFileStream(path, fmCreate | fmExclusivePrivate), EFCreateError);
  EXPECT_THROW(TFileStream((dir / "missing").string(), fmOpenRead), EFOpenError);
  std::filesystem::remove_all(dir);
}

TEST(Stream, AFileThatFailsToReadRaisesAndIsNoShortFile) {
  // Reading the process's own memory at address 0 is an I/O error of the system.
  TFileStream mem("/proc/self/mem", fmOpenRead);
  char buf[16];
  try {
    mem.Read(buf, sizeof buf);
    ADD_FAILURE() << "no error";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.ClassName(), "EReadError");
    EXPECT_EQ(e.Message(), "Cannot read file \"/proc/self/mem\". Input/output error");
  }
  // The readers' way of reading a whole stream does not take it for an end.
  EXPECT_THROW(mem.ReadRest(), EReadError);
  // Copying must pass the error on as well, instead of ending with an empty copy that looks
  // complete.
  TMemoryStream copy;
  EXPECT_THROW(copy.LoadFromStream(mem), EReadError);
}

TEST(Stream, MemoryWritesAppendOverwriteAndFillGaps) {
  TMemoryStream m;
  m.WriteBuffer("abcdef", 6);
  m.SetPosition(2);
  // The five bytes cover offsets 2 to 6, so the first four overwrite and the last one grows the
  // stream from 6 to 7 bytes.
  m.WriteBuffer("XYZWV", 5);  // over the end
  EXPECT_EQ(m.Bytes(), "abXYZWV");
  m.SetPosition(1);
  m.WriteBuffer("q", 1);  // inside
  // Two past the end of 7 is offset 9. The write there makes the size 10 and leaves offsets 7 and
  // 8 as the gap.
  m.Seek(2, TSeekOrigin::soEnd);
  m.WriteBuffer("!", 1);  // beyond the end: the gap holds zeros
  // The length is given because a string built from the literal alone would stop at the first zero
  // byte.
  EXPECT_EQ(m.Bytes(), std::string("aqXYZWV\0\0!", 10));
  EXPECT_EQ(m.GetPosition(), 10);
}

TEST(StringList, LinesNamesAndDelimitedText) {
  // The constructor takes the line break. Only "###\r\n" ends a line here, so a plain "\r\n" stays
  // inside a value.
  TStringList l("###\r\n");
  l.SetText("A=1###\r\nB=two\r\nlines###\r\n");
  ASSERT_EQ(l.Count(), 2);
  // Names are found without regard to case.
  EXPECT_EQ(l.Values("b"), "two\r\nlines");
  EXPECT_EQ(l.Text(), "A=1###\r\nB=two\r\nlines###\r\n");
  // Setting an empty value removes the line, name included.
  l.SetValues("A", "");
  EXPECT_EQ(l.Count(), 1);
  EXPECT_THROW(l.Get(5), EListError);

  TStringList c;
  c.SetCommaText("a, \"b c\",,d");
  // The blank after a comma is dropped, quotes protect the one inside "b c", and two commas in a
  // row give an empty item.
  EXPECT_EQ(c.ToVector(), (std::vector<std::string>{"a", "b c", "", "d"}));
  EXPECT_EQ(c.CommaText(), "a,\"b c\",,d");

  TStringList sorted;
  // Sorting is switched on before the first Add, so each item goes to its sorted place and a
  // duplicate is noticed on arrival.
  sorted.SetSorted(true);
  sorted.Add("b");
  sorted.Add("A");
  sorted.Add("a");  // a duplicate without regard to case: ignored
  EXPECT_EQ(sorted.ToVector(), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(sorted.IndexOf("B"), 1);
}

#include <thread>

#include "Common.Utils.Process.h"

TEST(Process, SwitchesTakeTheNextArgument) {
  SetCommandLine({"prog", "-host", "h", "-debug", "-app", "x", "plain", "-host", "other"});
  auto sw = CmdLineSwitches();
  // A switch takes the next argument even if that is a switch too: "-debug" gets "-app", which is
  // then listed itself with "x". The repeated "-host" is listed again with the value of the first.
  std::vector<std::pair<std::string, std::string>> want = {
      {"host", "h"}, {"debug", "-app"}, {"app", "x"}, {"host", "h"}};
  EXPECT_EQ(sw, want);
  SetCommandLine({"prog", "-last"});
  EXPECT_EQ(CmdLineSwitches(), (std::vector<std::pair<std::string, std::string>>{{"last", ""}}));
}

TEST(Process, ThreadNameIsCutTo15Bytes) {
  std::string got;
  // A thread of its own keeps the test runner's name unchanged. The name in got may be read only
  // after join, which orders the write before the read.
  std::thread t([&] {
    SetThreadName("abcdefghijklmnopqrst");
    got = GetThreadName();
  });
  t.join();
  EXPECT_EQ(got, "abcdefghijklmno");
  EXPECT_TRUE(UsesRuntimePackages());  // the tests link kestrova.common as a shared library
  EXPECT_FALSE(GetLocalComputerName().empty());
}

namespace {
class TCountedThing : public TInterfacedObject {};
}  // namespace

TEST(Variant, InterfaceAndArrayCountsFollowCopies) {
  TRef<TCountedThing> thing = MakeRef<TCountedThing>();
  {
    Variant a = thing->AsVariant();
    Variant b = a;
    Variant c;
    c = b;
    // One reference is held by thing and one by each of a, b and c.
    EXPECT_EQ(thing->GetRefCount(), 4);
    // Overwriting b releases its reference. The move then hands the one in c to d without
    // counting, which leaves thing, a and d.
    b = Variant(int32_t(1));
    Variant d = std::move(c);
    EXPECT_EQ(thing->GetRefCount(), 3);  // a and d
    EXPECT_EQ(d.RawInterface(), a.RawInterface());
  }
  EXPECT_EQ(thing->GetRefCount(), 1);

  // An element assigned over the array that holds it is copied before the array goes.
  Variant arr = Variant::CreateArray(varVariant, 0, 1);
  arr.ArrayPut(0, thing->AsVariant());
  arr.ArrayPut(1, Variant("second"));
  Variant alias = arr;
  // The source lies inside the array that arr is about to release. The alias still holds that
  // array, so its second element can be read afterwards.
  arr = arr.ArrayData().Items[0];
  EXPECT_EQ(arr.Type(), varUnknown);
  EXPECT_EQ(alias.ArrayGet(1).RawString(), "second");
  // Now alias is the last holder, so this assignment really frees the array its source lies in.
  alias = alias.ArrayData().Items[1];
  EXPECT_EQ(alias.RawString(), "second");
  arr.Clear();
  // The reference in element 0 went with the array and the one in arr with Clear, so only thing is
  // left.
  EXPECT_EQ(thing->GetRefCount(), 1);
}
