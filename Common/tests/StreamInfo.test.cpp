// Stream, volume and storage-device records: new entries, look-ups by identifier, and the saved
// forms with nested stream lists.
#include <gtest/gtest.h>

#include <string>

#include "Common.Serialization.h"
#include "Common.StreamInfo.h"

using namespace kestrova;

namespace {

constexpr TSerializationOptions kJSON = soJSON | soPreferText;
constexpr TSerializationOptions kXML = soXML | soPreferText;
constexpr TSerializationOptions kBinary = soBinary;

void FillVolumes(TVolumeInfos& volumes) {
  TVolumeInfo* v = volumes.AddVolumeInfo();
  v->fValid = true;
  // Above 2147483647, the largest signed 32-bit number, so a size squeezed through such a type on
  // the way would not come back equal.
  v->fSize = 4000000000u;
  v->fVolumeID = "V-1";
  v->fPhysicalLocation = "shelf 3";
  v->fState = volsFinalized;
  for (const char* id : {"s1", "s2"}) {
    TStreamInfo* s = v->GetStreamInfos()->AddStreamInfo();
    s->fValid = true;
    s->fStreamID = id;
    s->fSize = 10;
    s->fVolumeID = "V-1";
    s->fState = strsSaved;
    // Set so that the tests can show it is left out: the expected JSON has no key for it, and it
    // reads back empty.
    s->StreamPath = "/never/written";
  }
  // Everything but the identifier stays at its default, which covers a volume with an empty stream
  // list next to a full one.
  volumes.AddVolumeInfo()->fVolumeID = "V-2";
}

}  // namespace

TEST(StreamInfo, NewEntriesAndLookUps) {
  TStreamInfos streams;
  EXPECT_FALSE(streams.Exists("s1"));
  TStreamInfo* s = streams.AddStreamInfo();
  EXPECT_FALSE(s->fValid);
  EXPECT_EQ(s->fSize, 0u);
  EXPECT_EQ(s->fState, strsUnSaved);
  EXPECT_TRUE(s->fStreamID.empty());
  s->fStreamID = "Stream-A";
  EXPECT_TRUE(streams.Exists("Stream-A"));
  EXPECT_FALSE(streams.Exists("stream-a"));  // letter case counts
  // The list hands out the same object that AddStreamInfo returned, so changes made through that
  // pointer, such as the identifier above, are seen by later look-ups.
  EXPECT_EQ(streams.Get(0), s);

  TVolumeInfos volumes;
  EXPECT_FALSE(volumes.Exists(""));
  TVolumeInfo* v = volumes.AddVolumeInfo();
  EXPECT_FALSE(v->fValid);
  EXPECT_EQ(v->fState, volsSaving);
  EXPECT_EQ(v->GetStreamInfos()->Count(), 0);
  // A new volume has an empty identifier and look-ups do not treat that specially, so adding one
  // makes Exists("") true.
  EXPECT_TRUE(volumes.Exists(""));
  v->fVolumeID = "V";
  EXPECT_FALSE(volumes.Exists("v"));
}

TEST(StreamInfo, VolumesKeepTheirNestedStreamsInEveryForm) {
  TVolumeInfos volumes;
  FillVolumes(volumes);
  // The exact text pins key order as well as values: the nested streams come before the volume's
  // own size, states are written by name, and default values and empty lists are written too.
  EXPECT_EQ(volumes.ToString(kJSON),
            "[{\"valid\":true,\"streamInfos\":["
            "{\"valid\":true,\"streamID\":\"s1\",\"size\":10,\"volumeID\":\"V-1\",\"state\":\"strsSaved\"},"
            "{\"valid\":true,\"streamID\":\"s2\",\"size\":10,\"volumeID\":\"V-1\",\"state\":\"strsSaved\"}],"
            "\"size\":4000000000,\"volumeID\":\"V-1\",\"physicalLocation\":\"shelf 3\",\"state\":\"volsFinalized\"},"
            "{\"valid\":false,\"streamInfos\":[],\"size\":0,\"volumeID\":\"V-2\",\"physicalLocation\":\"\","
            "\"state\":\"volsSaving\"}]");
  for (TSerializationOptions form : {kJSON, kXML, kBinary}) {
    SCOPED_TRACE(form);
    TVolumeInfos read;
    // Each form is read into a fresh list, so nothing left from the form before can hide a value
    // that was lost.
    read.FromString(volumes.ToString(form), form);
    ASSERT_EQ(read.Count(), 2);
    TVolumeInfo* v = read.Get(0);
    EXPECT_TRUE(v->fValid);
    EXPECT_EQ(v->fSize, 4000000000u);
    EXPECT_EQ(v->fPhysicalLocation, "shelf 3");
    EXPECT_EQ(v->fState, volsFinalized);
    ASSERT_EQ(v->GetStreamInfos()->Count(), 2);
    EXPECT_TRUE(v->GetStreamInfos()->Exists("s2"));
    EXPECT_EQ(v->GetStreamInfos()->Get(1)->fState, strsSaved);
    EXPECT_TRUE(v->GetStreamInfos()->Get(0)->StreamPath.empty());
    EXPECT_EQ(read.Get(1)->fVolumeID, "V-2");
    // An empty nested list reads back as an empty list, not as a null pointer.
    EXPECT_EQ(read.Get(1)->GetStreamInfos()->Count(), 0);
  }
}

TEST(StreamInfo, StorageDeviceState) {
  TStorageDeviceInfo info;
  info.fError = "tray open";
  // 0.25 is exact in binary floating point, so the comparison after reading can be for equality; a
  // value such as 0.1 would depend on how many digits the text keeps.
  info.fBurnProgress = 0.25f;
  info.fVolumeID = "V-9";
  info.fStatus = "idle";
  info.fStorageDevice = "/dev/sr0";
  info.GetStorageDevices()->Add("/dev/sr0");
  info.GetStorageDevices()->Add("/dev/sr1");
  info.fVolumeFreeSpace = 123;
  info.fVolumeSize = 700;
  info.fVolumeFinalized = true;
  // In JSON the float is a quoted text, and the device list is an object with numbered keys
  // "item0" and "item1", unlike the stream lists, which are arrays.
  EXPECT_EQ(info.ToString(kJSON),
            "{\"error\":\"tray open\",\"burnProgress\":\"0.25\",\"volumeID\":\"V-9\",\"status\":\"idle\","
            "\"storageDevice\":\"/dev/sr0\",\"storageDevices\":{\"item0\":\"/dev/sr0\",\"item1\":\"/dev/sr1\"},"
            "\"volumeFreeSpace\":123,\"volumeSize\":700,\"volumeFinalized\":true}");
  for (TSerializationOptions form : {kJSON, kXML, kBinary}) {
    SCOPED_TRACE(form);
    TStorageDeviceInfo read;
    read.FromString(info.ToString(form), form);
    EXPECT_EQ(read.fError, "tray open");
    EXPECT_EQ(read.fBurnProgress, 0.25f);
    // Compares the order of the names too, so the numbered entries must come back in the order
    // they were added.
    EXPECT_EQ(read.GetStorageDevices()->ToVector(), (std::vector<std::string>{"/dev/sr0", "/dev/sr1"}));
    EXPECT_EQ(read.fVolumeSize, 700u);
    EXPECT_TRUE(read.fVolumeFinalized);
  }
}
