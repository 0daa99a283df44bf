// Client.Icons.h - module Client.Icons: TIcon, a record of the system class "SYS$ICON" (a name, an
// image format and the image bytes) with the index a host gives it in its own image list, and
// TIcons, the session's list of them, looked up by name, record id or host index.
//
// The session loads the icons once (GetIcons) and everything that shows an icon finds it there by
// name, letter case ignored. Everything runs on the client's main thread and takes no lock.
#pragma once

#include <cstdint>
#include <string>

#include "Client.DataRecords.h"
#include "Client.Export.h"
#include "Common.Interfaces.Generators.h"

namespace kestrova {

class TStream;

//! An icon.
class KS_CLIENT_API TIcon : public TDataRecord, public IIcon {
public:
  //! A record of the icon class owned by records; its host index -1.
  TIcon(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records);
  ~TIcon() override;

  //! A new icon of the same class in the same list.
  TRef<TRecord> CreateRecord() override;

  //! "NAME" as text.
  std::string Name() override;
  //! Sets "NAME" as an ordinary change of the record.
  void Name(const std::string& name);
  //! "EXT" (the image's file extension) as text.
  std::string Format() override;
  //! Writes "EXT" without notification and without marking the record changed (the format
  //! follows the bytes; nothing is written when the class has no "EXT").
  void Format(const std::string& format);
  //! "DATA" as stored (a byte array).
  Variant IconData() override;
  //! The host's index, -1 until the host sets one.
  int32_t IconIndex() override { return fIconIndex; }
  void IconIndex(int32_t index) noexcept { fIconIndex = index; }
  //! Writes the "DATA" bytes into the stream.
  void SaveToStream(TStream& stream);
  //! Sets "DATA" to the stream's bytes (from its start) as an ordinary change.
  void LoadFromStream(TStream& stream);
  using TDataRecord::LoadFromStream;
  using TDataRecord::SaveToStream;

private:
  int32_t fIconIndex = -1;
};

//! The icons of a session.
class KS_CLIENT_API TIcons : public TDataRecords {
public:
  //! The list of the session's data class "SYS$ICON" (without archived records); a session whose
  //! classes hold none fails the data-record list's assertion.
  explicit TIcons(TSessionBase* session);
  ~TIcons() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;

  //! The icon at the index; nil outside the list.
  TIcon* GetIcon(int32_t index) const { return Get<TIcon>(index); }
  //! After opening the list when it is not open yet: the first icon whose name equals the name,
  //! letter case ignored; nil when none.
  TIcon* GetByName(const std::string& name);
  //! After opening when needed: the icon of that record id; nil when none.
  TIcon* GetByIconID(const std::string& id);
  //! After opening when needed: the first icon, in list order, with that host index; nil when none.
  TIcon* GetByIconIndex(int32_t index);

private:
  void EnsureOpen();
};

}  // namespace kestrova
