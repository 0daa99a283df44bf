// Model.fuzz.cpp - the readers of the data-class and query model: the query text form, condition,
// sort, summary and grouping lists, schemas and their findings, class definitions and persisted
// classes (XML) and ACL texts, as a client sends them and as they are stored. The first byte
// chooses. Whatever a reader refuses is EMalformedInput: any other error is a fault, and so is an
// ACL whose entries, written back, load as other entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "Common.ClassDefinition.h"
#include "Common.Condition.h"
#include "Common.Grouping.h"
#include "Common.Query.Schema.h"
#include "Common.Query.h"
#include "Common.Rtl.Stream.h"
#include "Common.Security.h"
#include "Common.Sorting.h"
#include "Common.Summary.h"
#include "Fuzz.Objects.h"

using namespace kestrova;

namespace {

// An ACL held in a text, checked against the default rights of a plain class.
class TTextSecurity : public TSecurity {
public:
  TTextSecurity(TRightInfos* rights, std::string text) : TSecurity(nullptr, rights, nullptr), fText(std::move(text)) {}
  bool IsMemberOf(const TRef<IGrantee>&, const std::string&) override { return false; }
  std::string Acl() override { return fText; }

private:
  std::string fText;
};

TRightInfos* Rights() {
  static TRef<TRightInfos> rights = [] {
    TRef<TRightInfos> r = MakeRef<TRightInfos>();
    r->Add("Full rights", "Full", "c,w,d");
    r->Add("Create", "c");
    r->Add("Change", "w");
    r->Add("Delete", "d");
    return r;
  }();
  return rights.get();
}

void LoadAcl(const std::string& text, TUnknownRights unknown) {
  TTextSecurity security(Rights(), text);
  security.Load(unknown);
  const std::string written = TAclUtils::Text(security.Aces());
  TTextSecurity again(Rights(), written);
  again.Load(unknown);
  if (TAclUtils::Text(again.Aces()) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 10) {
      case 0: MakeRef<TQuery>()->FromString(text, {}); break;
      case 1: MakeRef<TCondition>()->FromString(text); break;
      case 2: MakeRef<TSorting>()->FromString(text); break;
      case 3: MakeRef<TSummary>()->FromString(text); break;
      case 4: {
        TMemoryStream in(text);
        MakeRef<TGrouping>()->LoadFromStream(&in);
        break;
      }
      case 5: MakeRef<TSchema>()->LoadFromString(text); break;
      case 6: MakeRef<TSchemaVerifies>(nullptr, nullptr, nullptr)->LoadFromString(text); break;
      case 7: std::make_unique<TClassDefinition>()->FromString(text); break;
      case 8: std::make_unique<TDataClassPersistence>()->FromString(text); break;
      default: LoadAcl(text, data[0] / 10 % 2 ? TUnknownRights::Keep : TUnknownRights::Refuse); break;
    }
  } catch (const EMalformedInput&) {
  }
  return 0;
}
