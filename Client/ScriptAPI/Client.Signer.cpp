// Client.Signer.cpp - signer applications and their list; the matching of file types.
#include "Client.Signer.h"

#include "Client.Certificate.h"
#include "Client.Session.Context.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

std::string BareFileType(const std::string& type) {
  const size_t start = type.find_first_not_of('.');
  return start == std::string::npos ? std::string() : type.substr(start);
}

bool SameFileType(const std::string& a, const std::string& b) { return SameText(BareFileType(a), BareFileType(b)); }

// ---------------------------------------------------------------------------------------------
// TSigner

TSigner::TSigner(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records)
    : TApplication(session, dataClass, records) {}

TSigner::~TSigner() = default;

TRef<TRecord> TSigner::CreateRecord() { return MakeRef<TSigner>(GetSession(), GetDataClass(), Records()); }

void TSigner::Sign(const std::string& inputPath, const std::string& outputPath, TCertificate* certificate,
                   TSuccessCallback<> onSuccess, TErrorCallback onError) {
  if (!Main())
    throw EClientError("TSigner", "Sign", -1, esError,
                       "Signer %s either does not have index.mjs file, or user has insufficient rights to access it.",
                       {Variant(GetName())});
  // The names go into the text only as an identifier and an escaped literal. The settled value is
  // wrapped: the binding reports a promise fulfilled with undefined to no callback.
  const std::string text = Launcher(
      "async(fin, fout, cert)=> {\n  const {{APPCLASS}} = await import({SPEC});\n"
      "  return [await {APPCLASS}.sign(fin, fout, cert)];\n}",
      "Sign");
  auto* session = dynamic_cast<TSession*>(GetSession());
  if (!session) throw EClientError("TSigner", "Sign", -1, esError, "The signer has no client session");
  // Named in the application's folder, so that its imports resolve as the module's own.
  const TRef<Tv8Function> sign = JSEval<TRef<Tv8Function>>(*session, MainDir() + "__sign.js", text);
  if (!sign) return;
  sign->Call<void, std::string, std::string, TCertificate*>(nullptr, inputPath, outputPath, certificate,
                                                            std::move(onSuccess), std::move(onError));
}

// ---------------------------------------------------------------------------------------------
// TSigners

TSigners::TSigners(TSessionBase* session, const TRef<IDataClass>& dataClass, bool searchArchive)
    : TApplications(session, dataClass, searchArchive) {}

TSigners::~TSigners() = default;

TRef<TRecords> TSigners::CreateRecords() { return MakeRef<TSigners>(GetSession(), GetDataClass(), false); }

TRef<TRecord> TSigners::CreateRecord() { return MakeRef<TSigner>(GetSession(), GetDataClass(), this); }

TSigner* TSigners::GetByFileType(const std::string& fileType) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (TSigner* signer = GetSigner(i); signer && SameFileType(signer->FileType(), fileType)) return signer;
  return nullptr;
}

}  // namespace kestrova
