// Common.FileTransfer.h - module Common.FileTransfer: the list of file operations that travels
// with a document request, one TFileTransferItem per file to insert, update or delete, written
// as a JSON array of item objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Types.h"

namespace kestrova {

//! One file operation of a document request.
class KS_COMMON_API TFileTransferItem : public TObject {
  KS_PUBLISHED(TFileTransferItem, TObject)
  TFileTransferItem() = default;
  ~TFileTransferItem() override;

  std::string fFileName;         //!< file name
  std::string fFileID;           //!< identifier of the document file
  int32_t fBuild = 0;            //!< version build number
  std::string fHash;             //!< content hash
  std::string fArchiveID;        //!< identifier in the file storage
  std::string fAction;           //!< "insert", "update" or "delete"
  uint32_t fSize = 0;            //!< size in bytes
  TDateTime fLastWriteTime = 0;  //!< last write time
  std::string fSignedHash;       //!< hash of the signed content
  TDocumentFileFlags fFlags;     //!< file flags
  TDateTime fSignTime = 0;       //!< signing time
  int32_t fLargeDataIndex = 0;   //!< index of the request attachment carrying the content; -1 none
  std::string fFilePath;         //!< local path of the file (never written)
  //! The SHA-256 of the file at fFilePath as the node received it, when it was hashed while it
  //! arrived (never written)
  std::optional<std::string> fReceivedHash;
  std::string fLinkClass;        //!< data class of a linked record
  std::string fLinkID;           //!< identifier of a linked record
  std::string fData;             //!< inline content
};

//! The list of file operations.
class KS_COMMON_API IFileTransfer : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  //! The item at index (0 .. Count-1); the list keeps it.
  virtual TFileTransferItem* Get(int32_t index) = 0;
  //! The first item whose file identifier equals id exactly, nil when none.
  virtual TFileTransferItem* GetByFileID(const std::string& id) = 0;
  //! Replaces the items by the JSON array of the text; bad input raises and keeps the list as it was.
  virtual void FromString(const std::string& text) = 0;
  //! The JSON array, without defaults and empty values.
  virtual std::string ToString() = 0;
  //! Appends an item with these values, no attachment index (-1) and no inline content; the list keeps it.
  virtual TFileTransferItem* AddFile(const std::string& fileID, const std::string& fileName, const std::string& hash,
                                     const std::string& signedHash, TDateTime lastWriteTime, TDateTime signTime,
                                     const std::string& archiveID, uint32_t size, int32_t build,
                                     const std::string& action, const std::string& filePath, TDocumentFileFlags flags,
                                     const std::string& linkClass, const std::string& linkID) = 0;

protected:
  ~IFileTransfer() = default;
};

//! The file-operation list; owns its items and is written as a bare array.
class KS_COMMON_API TFileTransfer : public TInterfacedObject, public IListSerialization, public IFileTransfer {
  KS_PUBLISHED(TFileTransfer, TInterfacedObject)
  //! An empty list.
  TFileTransfer() : fList(true) {}
  ~TFileTransfer() override;

  int32_t Count() override { return fList.GetCount(); }
  TFileTransferItem* Get(int32_t index) override { return fList.Get(index); }
  TFileTransferItem* GetByFileID(const std::string& id) override;
  void FromString(const std::string& text) override;
  std::string ToString() override;
  TFileTransferItem* AddFile(const std::string& fileID, const std::string& fileName, const std::string& hash,
                             const std::string& signedHash, TDateTime lastWriteTime, TDateTime signTime,
                             const std::string& archiveID, uint32_t size, int32_t build, const std::string& action,
                             const std::string& filePath, TDocumentFileFlags flags, const std::string& linkClass,
                             const std::string& linkID) override;

  // IListSerialization
  TObject* _Add() override { return fList.AddSelf(new TFileTransferItem()); }
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  void Clear() override { fList.Clear(); }
  bool _IsSimpleList() override { return true; }

private:
  TObjectList<TFileTransferItem> fList;
};

}  // namespace kestrova
