// v8.wrappers.texts.test.cpp - the declaration texts the engine stores after the registration in
// developer mode, member by member, against the member tables' texts (ScriptDeclarationTexts.h).
#include <gtest/gtest.h>

#include "Client.Session.ScriptHost.h"
#include "ScriptAPITestSupport.h"
#include "ScriptDeclarationTexts.h"

namespace kestrova::test {
namespace {

using ScriptTextsTest = ScriptAPITest;

TEST_F(ScriptTextsTest, EveryStoredDeclarationTextIsTheTablesOrAListedMend) {
  Start({}, false, true);
  ASSERT_TRUE(fSession->IsDeveloperMode());
  fSession->JSEngineCreate();
  fSession->JSExportClasses();
  texts::ExpectTheTablesTexts(*GetJSEngine(*fSession));
}

}  // namespace
}  // namespace kestrova::test
