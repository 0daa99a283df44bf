// Client.Converter.h - module Client.Converter: TConverter, a stored application that converts
// files of one format into the formats it lists, and TConverters, the converter applications
// (those below the converters' parent application).
//
// A converter's module exports a class named like the application's class name with a static
// formats (an array of {format, label}) and a static asynchronous convert(fin, fout, format).
#pragma once

#include <string>
#include <vector>

#include "Client.Application.h"
#include "Client.Export.h"

namespace kestrova {

//! A converter application.
class KS_CLIENT_API TConverter : public TApplication {
public:
  //! A target format: written like an extension, with or without its "."; and its display name.
  struct TFormat {
    std::string Format;
    std::string Label;
  };

  TConverter(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records);
  ~TConverter() override;

  TRef<TRecord> CreateRecord() override;

  //! The format it reads: the application's class name.
  std::string InFormat() const { return GetAppClassName(); }
  //! The target formats, read from the module while none are known (so a converter without any
  //! asks again on every call); a copy.
  std::vector<TFormat> OutFormats();
  //! Reads the module's static formats: none without a main file or for undefined or null; an
  //! element that is no object gives an empty entry; a value that is no array raises (no formats
  //! kept).
  void LoadFormats();
  //! Hands the input, output path and format to the module's convert; its promise reaches the
  //! callbacks. EClientError before any script runs without a main file or script names.
  void Convert(const std::string& inputPath, const std::string& outputPath, const std::string& format,
               TSuccessCallback<> onSuccess, TErrorCallback onError);

private:
  std::vector<TFormat> fOutFormats;
};

//! The converter applications.
class KS_CLIENT_API TConverters : public TApplications {
public:
  TConverters(TSessionBase* session, const TRef<IDataClass>& dataClass, bool searchArchive);
  ~TConverters() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;

  //! The parent application of every converter.
  static constexpr const char* kParentID = "00000000000000000000000000101000";

  TConverter* GetConverter(int32_t index) const { return Get<TConverter>(index); }
  //! Every converter whose in-format matches, in list order.
  std::vector<TConverter*> GetByInFormat(const std::string& format) const;
  //! For every converter in order and every format in order, the converter once more for each
  //! match (a format given twice gives a matching converter twice).
  std::vector<TConverter*> GetByInFormats(const std::vector<std::string>& formats) const;
};

}  // namespace kestrova
