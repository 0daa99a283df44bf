// Common.Data.h - the tabular result set TData (module Common.Data): field names and a packed
// grid of values, row after row, with a free text Source; written and read in the binary, XML and
// JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Common.Classes.Objects.h"
#include "Common.Export.h"
#include "Common.Interfaces.Data.h"
#include "Common.Rtl.Variant.h"
#include "Common.Types.h"

namespace kestrova {

class TStringList;
class TStream;
class TMemoryStream;
class TSerializationContext;

//! The result set of nearly every read: a field list and a grid of values (record r, field f
//! at r x FieldsCount + f), filled by producers and copied out by consumers. The grid is packed:
//! numbers, dates and short texts lie in the row itself, longer texts and byte arrays in one
//! block of the set, other values aside.
class KS_COMMON_API TData : public Tv8Object, public IData {
public:
  //! An empty set: no fields, no records, empty Source.
  TData();
  ~TData() override;

  //! The first value of a grid of variants, row by row, through which a producer fills all
  //! values in place; null while there are no records or no fields. The grid is made from the
  //! packed one on demand and then holds the set's values: the pointer stays valid until the
  //! record count or the fields change or the set is loaded, which pack the values again.
  Variant* GetValues() override;
  //! A copy of the value; unassigned beyond the last record or outside the fields.
  Variant GetValue(int32_t record, int32_t field) override;
  //! Stores a copy, first growing the set to record + 1 records when needed.
  void SetValue(int32_t record, int32_t field, const Variant& value) override;
  //! The value of the first field of that name (ASCII letter case ignored); unassigned when none.
  Variant GetValueByName(int32_t record, const std::string& fieldName) override;
  //! Sets every field of that name (duplicates included); nothing when there is none.
  void SetValueByName(int32_t record, const std::string& fieldName, const Variant& value) override;
  //! Grows (unassigned values) or shrinks (trailing records dropped) the grid.
  void SetRecordsCount(int32_t count) override;
  //! The number of field names.
  int32_t GetFieldsCount() override;
  //! The set's own field list: fill it in column order before the first record exists.
  TStringList* GetFields() override;
  //! The number of records.
  int32_t GetRecordsCount() override;
  //! The free text carried with the set.
  std::string GetSource() override;
  //! Replaces it.
  void SetSource(const std::string& source) override;
  //! Writes the set in the binary, XML or JSON form (dsfJS is refused).
  void SaveToStream(TStream* stream, TDataSerializationFormat format) override;
  //! Reads a set written in the binary, XML or JSON form (dsfJS is refused); a stream without a
  //! field list or Source keeps those the set has. A failed read leaves the set as it was.
  void LoadFromStream(TStream* stream, TDataSerializationFormat format) override;
  //! The first record whose value in the field is the same value; -1 when none.
  int32_t Find(int32_t field, const Variant& value) override;
  //! The same on the first field of that name; -1 when there is no such field.
  int32_t Find(const std::string& fieldName, const Variant& value) override;
  //! Appends other's records, fields matched by position; returns this set.
  TRef<IData> Append(const TRef<IData>& other) override;

  //! The index of the first field of that name (ASCII letter case ignored), or -1.
  int32_t IndexOfField(std::string_view fieldName);
  //! Turns a value read from a text form back into the variant type of a field data type
  //! (dtBoolean as text when booleanAsText is set).
  static void EnsureValueType(Variant& value, TDataClassField::DataType dataType, bool booleanAsText);

  //! The cells of a grid and what they refer to (defined where the set is implemented).
  struct TGrid;
  //! The case-insensitive look-up of field names.
  struct TFieldIndex;

private:
  void ResetGrid();
  void FitGridToFields();
  void PackView();
  void CheckFieldIndex(int32_t field) const;
  const TFieldIndex& FieldIndex();
  int32_t FindElementName(std::string_view name, int32_t expected);
  bool IsFieldNamed(int32_t field, std::string_view fieldName) const;
  void WriteTo(TSerializationContext& ctx, TStream& stream, TDataSerializationFormat format);
  void WriteBinaryRecords(TStream& stream);
  void ReadStream(TStream& stream, TDataSerializationFormat format);
  void ReadFrom(TSerializationContext& ctx, TStream& stream, TDataSerializationFormat format);
  void ReadRecords(TSerializationContext& ctx, TStream& stream, TDataSerializationFormat format);
  void ReadBinaryRecords(TSerializationContext& ctx, TMemoryStream& stream, int32_t count);
  bool TryReadJSON(TStream& stream);

  std::unique_ptr<TGrid> fGrid;
  int32_t fRecordCount = 0;
  std::unique_ptr<TStringList> fFields;
  std::string fSource;
  // The number of fields the grid was laid out for; equals FieldsCount unless a caller changed
  // the field list while records existed (the grid is then laid out again before use).
  int32_t fWidth = 0;
  std::unique_ptr<TFieldIndex> fIndex;
};

//! The element name of a field name: at most 255 bytes of UTF-8, cut at a character boundary.
KS_COMMON_API std::string_view DataElementName(std::string_view fieldName);
//! The XML element name the set writes for an element name: a name that is no XML name written
//! with "_xHHHH_" escapes (the UTF-16 code unit in four hexadecimal digits), "_x_" for the empty
//! name. Other writers of fields as XML elements use it too, so that the set reads what they write.
KS_COMMON_API std::string DataXMLElementName(std::string_view name);
//! The element name an XML element name stands for (DataXMLElementName read back).
KS_COMMON_API std::string DataNameOfXMLElement(std::string_view element);

}  // namespace kestrova
