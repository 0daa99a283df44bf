// Server messages and file-transfer lists: the JSON text byte for byte, the signature, reading
// back in place, bad input, and the attachment index of file-transfer items.
#include <gtest/gtest.h>

#include <string>

#include "Common.FileTransfer.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.ServerMessage.h"
#include "Common.Utils.Files.h"

using namespace kestrova;

namespace {
// A new message on each call, with one integer parameter, so a test may change or overwrite it
// without affecting another.
TRef<TServerMessage> RecordChanged() {
  TRef<TServerMessage> m = MakeRef<TServerMessage>(100002u, "Record changed");
  m->Params()->Add("id", Variant(int32_t(42)));
  return m;
}
}  // namespace

TEST(ServerMessage, JSONTextByteForByte) {
  TRef<TServerMessage> m = RecordChanged();
  const std::string expected = "{\"_type\":100002,\"_message\":\"Record changed\",\"_params\":[{\"name\":\"id\",\"value\":42}]}";
  EXPECT_EQ(m->ToString(), expected);
  // ToString uses options 39, which are 33 plus 6, the two ignore flags. That difference is why
  // the empty kind shows up with 33 only.
  EXPECT_EQ(ObjectToString(m.get(), 39), expected);
  // Without ignoring empty values the parameter carries its empty kind.
  EXPECT_EQ(ObjectToString(m.get(), 33),
            "{\"_type\":100002,\"_message\":\"Record changed\",\"_params\":[{\"name\":\"id\",\"value\":42,\"kind\":\"\"}]}");
  // With the signature the document begins with it.
  EXPECT_EQ(ObjectToString(m.get(), 39 | soSignature),
            "{\"signature\":{\"version\":\"4.0\",\"className\":\"TServerMessage\"},\"_type\":100002,"
            "\"_message\":\"Record changed\",\"_params\":[{\"name\":\"id\",\"value\":42}]}");
  // The signature and the ignore flags are independent: adding the first does not remove the empty
  // kind.
  EXPECT_EQ(ObjectToString(m.get(), 33 | soSignature),
            "{\"signature\":{\"version\":\"4.0\",\"className\":\"TServerMessage\"},\"_type\":100002,"
            "\"_message\":\"Record changed\",\"_params\":[{\"name\":\"id\",\"value\":42,\"kind\":\"\"}]}");
}

TEST(ServerMessage, ReadsBackInPlace) {
  TRef<TServerMessage> hello = MakeRef<TServerMessage>(100002u, "Hello");
  // An empty parameter list is an empty value, so its key is missing from the text altogether.
  EXPECT_EQ(hello->ToString(), "{\"_type\":100002,\"_message\":\"Hello\"}");

  TRef<TServerMessage> back = MakeRef<TServerMessage>();
  EXPECT_EQ(back->Type(), 0u);
  // The text read next has no _params key, so this entry disappears only if reading resets what
  // the text does not mention.
  back->Params()->Add("stale", Variant(int32_t(1)));
  // Held from before the read, to show later that the message keeps its list object. Code that
  // holds on to Params() therefore sees the new contents without asking again.
  TRef<IParameters> params = back->Params();
  back->FromString(hello->ToString());
  EXPECT_EQ(back->Type(), 100002u);
  EXPECT_EQ(back->Message(), "Hello");
  EXPECT_EQ(back->Params()->Count(), 0);
  EXPECT_EQ(back->Params(), params);  // the same list, refilled

  back->FromString(RecordChanged()->ToString());
  ASSERT_EQ(params->Count(), 1);
  EXPECT_EQ(VarToInt64(params->Value("id")), 42);
  // The largest type number reads back whole.
  TRef<TServerMessage> big = MakeRef<TServerMessage>(4294967295u, "");
  back->FromString(big->ToString());
  EXPECT_EQ(back->Type(), 4294967295u);
}

TEST(ServerMessage, BadInputRaisesAndKeepsTheMessage) {
  // The inputs are a value of the wrong type, a text that breaks off, and a root that is no
  // object. The second holds a valid _type of 1 before the break, so it would change the type if
  // values were assigned before the whole text was parsed.
  for (const char* text : {"{\"_type\":\"x\"}", "{\"_type\":1,\"_params\":[{\"name\":", "[1]"}) {
    TRef<TServerMessage> m = RecordChanged();
    EXPECT_THROW(m->FromString(text), EMalformedInput) << text;
    EXPECT_EQ(m->Type(), 100002u) << text;
    EXPECT_EQ(m->Message(), "Record changed") << text;
    EXPECT_EQ(m->Params()->Count(), 1) << text;
  }
}

namespace {
// A list with a single item that has no attachment. The flags are the one thing callers vary, and
// left out they are the empty set.
TRef<TFileTransfer> OneFile(TDocumentFileFlags flags = {}) {
  TRef<TFileTransfer> list = MakeRef<TFileTransfer>();
  list->AddFile("f1", "a.txt", "h", "", EncodeDateTime(2024, 3, 5, 14, 7, 9, 120), 0, "arch", 12, 3, "insert",
                "/home/user/a.txt", flags, "", "");
  return list;
}
}  // namespace

TEST(FileTransfer, AnItemWithoutAttachmentReadsBackMinusOne) {
  TRef<TFileTransfer> list = OneFile(TDocumentFileFlags{ffCompressed, ffSigned});
  TFileTransferItem* item = list->Get(0);
  // -1 stands for no attachment, and the key is then absent from the text below.
  EXPECT_EQ(item->fLargeDataIndex, -1);
  const std::string text = list->ToString();
  EXPECT_EQ(text,
            "[{\"fileID\":\"f1\",\"fileName\":\"a.txt\",\"size\":12,\"archiveID\":\"arch\",\"build\":3,\"hash\":\"h\","
            "\"lastWriteTime\":\"2024-03-05T14:07:09.120Z\",\"action\":\"insert\",\"flags\":\"[ffCompressed,ffSigned]\"}]");
  EXPECT_EQ(text.find("home"), std::string::npos);  // the local path never travels

  TRef<TFileTransfer> back = MakeRef<TFileTransfer>();
  back->FromString(text);
  ASSERT_EQ(back->Count(), 1);
  TFileTransferItem* read = back->Get(0);
  // The key was absent, so the reader has to supply -1 itself. A zero here would point at the
  // first attachment.
  EXPECT_EQ(read->fLargeDataIndex, -1);
  EXPECT_EQ(read->fSize, 12u);
  EXPECT_EQ(read->fFlags, (TDocumentFileFlags{ffCompressed, ffSigned}));
  // The text carries no sign time, and a date that is absent reads back as -700000, the empty
  // date.
  EXPECT_EQ(read->fSignTime, -700000.0);
  // The time passes through a text with milliseconds, so the double may differ in its last bits.
  // The tolerance is in days: 1e-9 is about 0.09 milliseconds, less than the smallest step the
  // text can show.
  EXPECT_NEAR(read->fLastWriteTime, item->fLastWriteTime, 1e-9);
  EXPECT_EQ(read->fFilePath, "");
}

TEST(FileTransfer, AnAttachmentIndexOfZeroKeepsItsKey) {
  TRef<TFileTransfer> list = OneFile();
  // Zero is a real index, so it must not be dropped as an empty value as other zeros are. If the
  // key were missing, the item would read back as -1 and lose its attachment.
  list->Get(0)->fLargeDataIndex = 0;
  const std::string text = list->ToString();
  EXPECT_NE(text.find("\"largeDataIndex\":0"), std::string::npos) << text;
  EXPECT_EQ(text.find("flags"), std::string::npos) << text;  // the empty set is an empty value
  // Without the ignore flags the empty set is written out, as a pair of brackets.
  EXPECT_NE(ObjectToString(list.get(), 33).find("\"flags\":\"[]\""), std::string::npos);
  TRef<TFileTransfer> back = MakeRef<TFileTransfer>();
  back->FromString(text);
  EXPECT_EQ(back->Get(0)->fLargeDataIndex, 0);
}

TEST(FileTransfer, GetByFileIDComparesExactly) {
  TRef<TFileTransfer> list = OneFile();
  // The result is the list's own item, not a copy, and an identifier that is not found gives null.
  EXPECT_EQ(list->GetByFileID("f1"), list->Get(0));
  EXPECT_EQ(list->GetByFileID("F1"), nullptr);
}

TEST(FileTransfer, BadInputRaisesAndKeepsTheItems) {
  // A size that is no number, a text that breaks off, and a flag name that does not exist. All
  // three must raise the same exception type.
  for (const char* text : {"[{\"fileID\":\"x\",\"size\":\"big\"}]", "[{\"fileID\":", "[{\"flags\":\"[ffBogus]\"}]"}) {
    TRef<TFileTransfer> list = OneFile();
    TFileTransferItem* kept = list->Get(0);
    EXPECT_THROW(list->FromString(text), EMalformedInput) << text;
    ASSERT_EQ(list->Count(), 1) << text;
    // The pointer comparison demands the same object, so restoring a copy after a failed read
    // would not be enough.
    EXPECT_EQ(list->Get(0), kept) << text;
    EXPECT_EQ(kept->fFileID, "f1") << text;
  }
}
