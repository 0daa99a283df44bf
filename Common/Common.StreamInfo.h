// Common.StreamInfo.h - persistent status records for content written to removable storage
// volumes: the streams (stored items) of a volume, the volumes, and the state of a storage device
// with its current volume. They load and save themselves through the serializer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common.Classes.Persistent.h"
#include "Common.Export.h"
#include "Common.Rtl.StringList.h"
#include "Common.Serialization.Properties.h"

namespace kestrova {

//! The save state of a stream.
enum TStreamState : uint8_t { strsUnSaved = 0, strsSaved = 1, strsFinalized = 2 };
KS_ENUM_TYPE(TStreamState, "strsUnSaved", "strsSaved", "strsFinalized")

//! The save state of a volume.
enum TVolumeState : uint8_t { volsSaving = 0, volsSaved = 1, volsFinalized = 2, volCorrupted = 3 };
KS_ENUM_TYPE(TVolumeState, "volsSaving", "volsSaved", "volsFinalized", "volCorrupted")

//! One stream (a stored item) of a volume.
class KS_COMMON_API TStreamInfo : public TKSCollectionItem {
public:
  KS_PUBLISHED(TStreamInfo, TKSCollectionItem)
  //! A new entry in the collection: not valid, everything else empty or zero.
  explicit TStreamInfo(TCollection* collection) : TKSCollectionItem(collection) {}
  ~TStreamInfo() override;

  bool fValid = false;                //!< the entry is valid
  std::string fStreamID;              //!< identifier of the stream
  uint32_t fSize = 0;                 //!< size of the stream
  std::string fVolumeID;              //!< the volume that holds the stream
  TStreamState fState = strsUnSaved;  //!< save state
  std::string StreamPath;             //!< where the stream's content lies (never written)
};

//! The streams of a volume.
class KS_COMMON_API TStreamInfos : public TKSCollection<TStreamInfo> {
public:
  //! An empty collection owned by owner.
  explicit TStreamInfos(TObject* owner = nullptr) : TKSCollection<TStreamInfo>(owner) {}
  ~TStreamInfos() override;
  //! Appends a new entry and returns it.
  TStreamInfo* AddStreamInfo() { return Add(); }
  //! True when an entry has exactly this stream identifier (letter case counts).
  bool Exists(const std::string& streamID) const;
};

//! One volume and its streams.
class KS_COMMON_API TVolumeInfo : public TKSCollectionItem {
public:
  KS_PUBLISHED(TVolumeInfo, TKSCollectionItem)
  //! A new entry in the collection, with an empty stream list: not valid, everything else empty.
  explicit TVolumeInfo(TCollection* collection);
  ~TVolumeInfo() override;

  //! The streams of the volume (owned by the entry).
  TStreamInfos* GetStreamInfos() const { return fStreamInfos.get(); }

  bool fValid = false;                        //!< the entry is valid
  std::unique_ptr<TStreamInfos> fStreamInfos;  //!< the streams of the volume
  uint32_t fSize = 0;                         //!< size of the volume
  std::string fVolumeID;                      //!< identifier of the volume
  std::string fPhysicalLocation;              //!< where the volume is kept
  TVolumeState fState = volsSaving;           //!< save state
};

//! Volumes.
class KS_COMMON_API TVolumeInfos : public TKSCollection<TVolumeInfo> {
public:
  //! An empty collection owned by owner.
  explicit TVolumeInfos(TObject* owner = nullptr) : TKSCollection<TVolumeInfo>(owner) {}
  ~TVolumeInfos() override;
  //! Appends a new entry and returns it.
  TVolumeInfo* AddVolumeInfo() { return Add(); }
  //! True when an entry has exactly this volume identifier (letter case counts).
  bool Exists(const std::string& volumeID) const;
};

//! The state of a storage device and of the volume in it.
class KS_COMMON_API TStorageDeviceInfo : public TKSPersistent {
public:
  KS_PUBLISHED(TStorageDeviceInfo, TKSPersistent)
  //! Empty, with an empty list of devices.
  explicit TStorageDeviceInfo(TObject* owner = nullptr);
  ~TStorageDeviceInfo() override;

  //! The devices available (owned by the object).
  TStringList* GetStorageDevices() const { return fStorageDevices.get(); }

  std::string fError;                           //!< last error of the device
  float fBurnProgress = 0;                      //!< progress of the current write
  std::string fVolumeID;                        //!< the volume in the device
  std::string fStatus;                          //!< device status
  std::string fStorageDevice;                   //!< the device in use
  std::unique_ptr<TStringList> fStorageDevices;  //!< the devices available
  uint32_t fVolumeFreeSpace = 0;                //!< free space of the volume
  uint32_t fVolumeSize = 0;                     //!< size of the volume
  bool fVolumeFinalized = false;                //!< the volume is closed for writing
};

}  // namespace kestrova
