// Common.Interfaces.Data.h - the interface of the tabular result set.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.Variant.h"
#include "Common.Types.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Tabular result set

//! Field names and a grid of values, one row per record.
class KS_COMMON_API IData : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The first value of the grid (row after row), or null when there are no records or fields.
  virtual Variant* GetValues() = 0;
  //! The value at record and field; unassigned beyond the last record.
  virtual Variant GetValue(int32_t record, int32_t field) = 0;
  //! Stores the value, growing the set to hold record.
  virtual void SetValue(int32_t record, int32_t field, const Variant& value) = 0;
  virtual Variant GetValueByName(int32_t record, const std::string& fieldName) = 0;
  virtual void SetValueByName(int32_t record, const std::string& fieldName, const Variant& value) = 0;
  virtual void SetRecordsCount(int32_t count) = 0;
  virtual int32_t GetFieldsCount() = 0;
  //! The field names in column order; owned by the set.
  virtual TStringList* GetFields() = 0;
  virtual int32_t GetRecordsCount() = 0;
  virtual std::string GetSource() = 0;
  virtual void SetSource(const std::string& source) = 0;
  //! Writes the set in the given form.
  virtual void SaveToStream(TStream* stream, TDataSerializationFormat format) = 0;
  //! Reads the set in the given form.
  virtual void LoadFromStream(TStream* stream, TDataSerializationFormat format) = 0;
  //! The first record whose value in field equals value, -1 when none.
  virtual int32_t Find(int32_t field, const Variant& value) = 0;
  //! The first record whose value in the named field equals value, -1 when none.
  virtual int32_t Find(const std::string& fieldName, const Variant& value) = 0;
  //! Appends the records of other (fields matched by position); returns this set.
  virtual TRef<IData> Append(const TRef<IData>& other) = 0;

protected:
  ~IData() = default;
};

}  // namespace kestrova
