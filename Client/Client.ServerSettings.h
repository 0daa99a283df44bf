// Client.ServerSettings.h - module Client.ServerSettings: TServerSettings, the client's view of the
// named settings a node keeps for the whole system, as a key/value store of typed values behind
// the settings interface ISettingsStorage (the one the session's and the local settings have too).
//
// Values travel as texts: texts as they are, Booleans, integers, floats and date-times behind the
// prefixes "#B:", "#N:", "#F:" and "#D:" of the local settings file, written in the settings'
// own fixed format whatever the process's locale. The rows are read once and kept until a write
// or a delete made through this object, after which the next read fetches them again. Everything
// runs on the client's main thread and takes no lock.
#pragma once

#include <string>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Base.h"
#include "Common.Interfaces.Data.h"
#include "Common.Interfaces.Settings.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class TSession;

//! The node's settings as the session reads and writes them.
class KS_CLIENT_API TServerSettings : public TInterfacedObject, public ISettingsStorage {
public:
  //! Settings of the session (not owned: the session keeps this object until logout); nothing read.
  explicit TServerSettings(TSession* session);
  ~TServerSettings() override;

  //! Always refused: "ServerSettings.Clear() method is not supported" (the node's settings are
  //! changed one by one).
  void Clear() override;
  //! ValueDefault with an unassigned default.
  Variant GetValue(const std::string& name) override;
  //! Stores the value's text on the node at once (the settings update), then drops the kept rows.
  void SetValue(const std::string& name, const Variant& value) override;
  //! Deletes the setting on the node, then drops the kept rows.
  void DeleteValue(const std::string& name) override;
  //! Every setting's name as the node spells it, in the node's row order.
  std::vector<std::string> Identifiers() override;
  //! True when a setting has that name, letter case ignored.
  bool ValueExists(const std::string& name) override;
  //! The decoded value of the first setting of that name (letter case ignored); the default when
  //! none has it, and the default's conversion when the stored text does not parse.
  Variant ValueDefault(const std::string& name, const Variant& defaultValue) override;

  //! The stored text of a value: a text unprefixed (one that begins with a prefix reads back
  //! typed, as every client and the node read it), "#B:True"/"#B:False", "#N:" and the integer,
  //! "#F:" and the number with a point, "#D:" and "d.M.yyyy h:mm:ss.z" (the date alone at
  //! midnight); the empty text for null, unassigned, arrays and objects.
  static std::string EncodeValue(const Variant& value);
  //! The value of a stored text: "#N:" a 64-bit integer, "#F:" a float, "#B:" a Boolean, "#D:" a
  //! date-time, each the default's conversion when the rest does not parse; any other text as it is.
  static Variant DecodeValue(const std::string& text, const Variant& defaultValue);

private:
  //! The kept rows, read when there are none (a failing read keeps none).
  const TRef<IData>& Rows();

  TSession* fSession;
  TRef<IData> fData;
};

}  // namespace kestrova
