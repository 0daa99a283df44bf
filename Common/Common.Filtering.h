// Common.Filtering.h - the quick filter of a view of records (module Common.Filtering): one field,
// operator and value, stored as given.
#pragma once

#include <string>

#include "Common.Classes.Base.h"
#include "Common.Classes.Objects.h"
#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Types.h"

namespace kestrova {

//! A field, an operator and a value.
class KS_COMMON_API IFiltering : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual void SetField(const std::string& field) = 0;
  virtual void SetOperator(TConditionOperator op) = 0;
  virtual void SetValue(const Variant& value) = 0;
  virtual std::string GetField() = 0;
  virtual TConditionOperator GetOperator() = 0;
  virtual Variant GetValue() = 0;

protected:
  ~IFiltering() = default;
};

//! The quick filter; published as field, operator (always written), value.
class KS_COMMON_API TFiltering : public Tv8Object, public IFiltering {
  KS_PUBLISHED(TFiltering, Tv8Object)
  //! No field, coEqual, an unassigned value.
  TFiltering() noexcept = default;
  ~TFiltering() override;

  void SetField(const std::string& field) override { fField = field; }
  void SetOperator(TConditionOperator op) override { fOperator = op; }
  void SetValue(const Variant& value) override { fValue = value; }
  std::string GetField() override { return fField; }
  TConditionOperator GetOperator() override { return fOperator; }
  Variant GetValue() override { return fValue; }

private:
  TConditionOperator fOperator = coEqual;
  std::string fField;
  Variant fValue;
};

}  // namespace kestrova
