// Client.Signer.h - module Client.Signer: TSigner, a stored application that signs files of one
// type, and TSigners, the signer applications (those below the signers' parent application).
//
// A signer's module exports a class named like the application's class name with a static
// asynchronous sign(fin, fout, cert); the session calls it through a wrapper script evaluated in
// the application's folder, and the promise it returns decides the callbacks.
#pragma once

#include <string>

#include "Client.Application.h"
#include "Client.Export.h"

namespace kestrova {

class TCertificate;

//! A signer application.
class KS_CLIENT_API TSigner : public TApplication {
public:
  TSigner(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records);
  ~TSigner() override;

  TRef<TRecord> CreateRecord() override;

  //! The file type it signs: the application's class name.
  std::string FileType() const { return GetAppClassName(); }
  //! Hands the input, the output path and the certificate to the module's sign; its promise
  //! reaches the callbacks. EClientError before any script runs when the application has no main
  //! file or its names are no script names.
  void Sign(const std::string& inputPath, const std::string& outputPath, TCertificate* certificate,
            TSuccessCallback<> onSuccess, TErrorCallback onError);
};

//! The signer applications.
class KS_CLIENT_API TSigners : public TApplications {
public:
  TSigners(TSessionBase* session, const TRef<IDataClass>& dataClass, bool searchArchive);
  ~TSigners() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;

  //! The parent application of every signer.
  static constexpr const char* kParentID = "00000000000000000000000000102000";

  TSigner* GetSigner(int32_t index) const { return Get<TSigner>(index); }
  //! The first signer whose file type matches (leading "." dropped, letter case ignored); nil.
  TSigner* GetByFileType(const std::string& fileType) const;
};

//! A file type or format without its leading "." characters, for comparisons without regard to
//! letter case (signers, converters, document files).
KS_CLIENT_API std::string BareFileType(const std::string& type);
//! True when the two types match: leading "." dropped, letter case ignored.
KS_CLIENT_API bool SameFileType(const std::string& a, const std::string& b);

}  // namespace kestrova
