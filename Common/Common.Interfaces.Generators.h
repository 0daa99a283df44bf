// Common.Interfaces.Generators.h - the interfaces of sequence generators and icons.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Generators and icons

//! A sequence generator.
class KS_COMMON_API IGenerator : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& name) = 0;
  //! The script text of the generator's class; empty for the default class.
  virtual std::string GetCode() = 0;
  virtual void SetCode(const std::string& code) = 0;
  virtual int32_t GetStart() = 0;
  virtual void SetStart(int32_t start) = 0;
  virtual int32_t GetIncrement() = 0;
  virtual void SetIncrement(int32_t increment) = 0;
  //! The generator's next value from the server.
  virtual Variant NextValue() = 0;

protected:
  ~IGenerator() = default;
};

//! The sequence generators.
class KS_COMMON_API IGenerators : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IGenerator> Get(int32_t index) = 0;
  virtual TRef<IGenerator> GetByID(const std::string& id) = 0;
  virtual TRef<IGenerator> GetByName(const std::string& name) = 0;

protected:
  ~IGenerators() = default;
};

//! An icon: name, format, image data and the host's index.
class KS_COMMON_API IIcon : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;
  //! The image format (file extension).
  virtual std::string Format() = 0;
  //! The image bytes as a byte-array variant.
  virtual Variant IconData() = 0;
  //! The host's index of the icon, -1 when unset.
  virtual int32_t IconIndex() = 0;

protected:
  ~IIcon() = default;
};

}  // namespace kestrova
