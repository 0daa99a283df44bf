// Common.Interfaces.Settings.h - the interface of settings stores: a key/value store of variants.
#pragma once

#include <string>
#include <vector>

#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Settings stores

//! A key/value store of variants.
class KS_COMMON_API ISettingsStorage : public virtual IBaseInterface {
  KS_INTERFACE(ISettingsStorage, "{7A9E2993-9F41-4362-AE36-E9FA60EE2048}")
  virtual void Clear() = 0;
  virtual Variant GetValue(const std::string& name) = 0;
  virtual void SetValue(const std::string& name, const Variant& value) = 0;
  virtual void DeleteValue(const std::string& name) = 0;
  //! The names of the stored values.
  virtual std::vector<std::string> Identifiers() = 0;
  virtual bool ValueExists(const std::string& name) = 0;
  //! The stored value, or the default when there is none.
  virtual Variant ValueDefault(const std::string& name, const Variant& defaultValue) = 0;

protected:
  ~ISettingsStorage() = default;
};

}  // namespace kestrova
