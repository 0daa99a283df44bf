// Common.StreamInfo.cpp - the stream, volume and storage-device records.
#include "Common.StreamInfo.h"

namespace kestrova {

// Binds the members of the stream, volume and device records to the property names under which the
// serializer handles them, so renaming a string here changes the stored form. Volumes nest their
// streams: each volume entry creates and owns its stream collection. The collections answer
// lookups by scanning their entries for an identifier.
KS_PUBLISH(TStreamInfo, p) {
  p.Prop("valid", &TStreamInfo::fValid);
  p.Prop("streamID", &TStreamInfo::fStreamID);
  p.Prop("size", &TStreamInfo::fSize);
  p.Prop("volumeID", &TStreamInfo::fVolumeID);
  p.Prop("state", &TStreamInfo::fState);
}

KS_PUBLISH(TVolumeInfo, p) {
  p.Prop("valid", &TVolumeInfo::fValid);
  // Published through the getter alone: the property hands out the collection the volume owns and
  // offers no setter to replace it.
  p.Prop("streamInfos", &TVolumeInfo::GetStreamInfos);
  p.Prop("size", &TVolumeInfo::fSize);
  p.Prop("volumeID", &TVolumeInfo::fVolumeID);
  p.Prop("physicalLocation", &TVolumeInfo::fPhysicalLocation);
  p.Prop("state", &TVolumeInfo::fState);
}

KS_PUBLISH(TStorageDeviceInfo, p) {
  p.Prop("error", &TStorageDeviceInfo::fError);
  p.Prop("burnProgress", &TStorageDeviceInfo::fBurnProgress);
  p.Prop("volumeID", &TStorageDeviceInfo::fVolumeID);
  p.Prop("status", &TStorageDeviceInfo::fStatus);
  p.Prop("storageDevice", &TStorageDeviceInfo::fStorageDevice);
  p.Prop("storageDevices", &TStorageDeviceInfo::GetStorageDevices);
  p.Prop("volumeFreeSpace", &TStorageDeviceInfo::fVolumeFreeSpace);
  p.Prop("volumeSize", &TStorageDeviceInfo::fVolumeSize);
  p.Prop("volumeFinalized", &TStorageDeviceInfo::fVolumeFinalized);
}

TStreamInfo::~TStreamInfo() = default;

TStreamInfos::~TStreamInfos() = default;

// Ignores fValid and fState. An empty streamID matches an entry whose identifier was not yet set.
bool TStreamInfos::Exists(const std::string& streamID) const {
  for (TStreamInfo* info : *this)
    if (info->fStreamID == streamID) return true;
  return false;
}

// Created with the entry, so GetStreamInfos is usable at once.
TVolumeInfo::TVolumeInfo(TCollection* collection)
    : TKSCollectionItem(collection), fStreamInfos(std::make_unique<TStreamInfos>(this)) {}

TVolumeInfo::~TVolumeInfo() = default;

TVolumeInfos::~TVolumeInfos() = default;

// Compares the volumes' own identifiers, not the fVolumeID of their streams.
bool TVolumeInfos::Exists(const std::string& volumeID) const {
  for (TVolumeInfo* info : *this)
    if (info->fVolumeID == volumeID) return true;
  return false;
}

TStorageDeviceInfo::TStorageDeviceInfo(TObject* owner)
    : TKSPersistent(owner), fStorageDevices(std::make_unique<TStringList>()) {}

TStorageDeviceInfo::~TStorageDeviceInfo() = default;

}  // namespace kestrova
