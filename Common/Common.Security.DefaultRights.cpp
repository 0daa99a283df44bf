// Common.Security.DefaultRights.cpp - the default rights list of a data class (TRightInfos::Init).
// It lives apart from Common.Security.cpp because it reads the class definition's additional
// rights, and the class definition itself stands on the rights lists: so the modules stack one way.
#include "Common.ClassDefinition.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Security.h"

namespace kestrova {

void TRightInfos::Init(const TRef<IDataClass>& dataClass) {
  const std::string label = dataClass->GetLabel();
  const std::string name = dataClass->GetName();
  const bool isApp = SameText(name, "SYS$APP");
  const bool isGrantee = SameText(name, "SYS$GRANTEE");

  Add("Create " + label, "c");
  Add("Change " + label, "w");
  Add("Delete " + label, "d");
  if (isApp) {
    Add("Execute", "x");
  } else if (isGrantee) {
    Add("Execute SQL/DDL", "sql");
    Add("Save Password Locally", "spl");
  } else {
    Add("Finalize " + label, "f");
  }
  Add("Manage rights", "m");
  Add("Manage ownership", "o");
  if (isGrantee) {
    Add("Manage storages", "s");
    Add("Manage paswords", "p");
  }
  if (dataClass->IsDocumentClass() && !isApp) {
    Add("File Change (Check in/out)", "fw");
    Add("File Access", "fa");
    Add("File Create", "fc");
    Add("File Delete", "fd");
    Add("File Export", "fe");
    Add("File Import", "fi");
    Add("File Print", "fp");
  }
  if (TClassDefinition* definition = dataClass->GetDefinition()) {
    const TRightInfos* additional = definition->GetRightsAdditional();
    for (int32_t i = 0; additional && i < additional->fList.GetCount(); ++i) {
      const TRightInfo* info = additional->Get(i);
      Add(info->Label(), info->Right(), info->EffectiveRights());
    }
  }
  Insert(0, "Full rights", TRights::Full.ToString(), FullRights());
}

}  // namespace kestrova
