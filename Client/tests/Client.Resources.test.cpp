// Client.Resources.test.cpp - the English defaults of the client's message texts, byte for byte,
// and a replacement that takes effect in the next message built from a text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "Client.Resources.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"

namespace kestrova::test {
namespace {

TEST(ClientResources, DefaultsAreTheEnglishTexts) {
  struct TCase {
    // A pointer to the variable, not a copy, so the comparison reads the text as it stands when
    // the test runs.
    const std::string* Text;
    const char* Default;
  };
  // The arrow is spelled as its three UTF-8 bytes, E2 86 92, which keeps the expectation
  // independent of the source encoding. A hexadecimal escape runs on while hexadecimal digits
  // follow; here the L of Locked ends it. Text beginning with A to F or a digit would need a split
  // literal, so take care when changing these strings.
  const std::vector<TCase> cases = {
      {&resCheckInInvalidVersion,
       "You have entered the wrong version. The new version must be larger than the previous version."},
      {&resDocumentIsAlreadyCheckedout, "The document has already been checked out."},
      {&resCannotFinalizeDocumentIsCheckedout, "The document cannot be finalized because it has been checked out."},
      {&resCannotFinalizeDocumentIsNew, "A new document cannot be finalized. Please, save the document first."},
      {&resMustConditionMissingFmt, "A required field in the view condition is missing (%s)!"},
      {&resFrom, "From"},
      {&resTo, "To"},
      {&resConverterNotFound, "No matching converter found to convert %s to %s."},
      {&resRecordLockedByMeInAnotherSession,
       "Record '%s' (%s) is locked by %s on %s in another session!\x0A"
       "Use 'System Management\xE2\x86\x92Locked Records' app to force unlock, or contact your administrator!"},
      {&resRecordLockedByAnotherUser,
       "Record '%s' (%s) is locked by %s on %s\x0A"
       "Use 'System Management\xE2\x86\x92Locked Records' app to force unlock, or contact your administrator!"},
      {&resRecordLockedAndModified, "Record '%s' (%s) is changed by %s.\x0APlease, refresh the record query."},
      {&resRecordLockedAndCheckedOutAnotherUser, "Record '%s' (%s) is checked out by %s and cannot be locked."},
      {&resRecordLockedAndFinalized, "Record '%s' (%s) is finalized and cannot be locked."},
      {&resRecordCannotRevertToLatestVersion, "Cannot revert to the last version!"},
      {&resRecordCannotRevertIfFinalized, "Cannot revert to a version on a finalized document!"},
      {&resRecordCannotRevertIfCheckoutByAnother, "Cannot revert version on a document checked out by another user."},
      {&resRecordCannotDeleteIfCheckoutByAnother,
       "You cannot delete the document because it is checked out by another user."},
      {&resDataClassCannotRenameIfFinalized,
       "You cannot rename system data class %s because it is necessary for the proper functioning of the system."},
      {&resDataClassCannotDeleteIfSystemClass,
       "You cannot delete system data class %s because it is necessary for the proper functioning of the system."},
  };
  int lineFeeds = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Default);
    EXPECT_EQ(*c.Text, c.Default);
    // Line breaks are a bare line feed; a carriage return from an edited or converted source would
    // show up here.
    EXPECT_EQ(c.Text->find('\r'), std::string::npos);
    lineFeeds += static_cast<int>(std::count(c.Text->begin(), c.Text->end(), '\n'));
  }
  // One line feed each comes from the two "force unlock" texts and from the "is changed by" text:
  // 1 + 1 + 1 = 3. A new multi-line text in the table changes this sum.
  EXPECT_EQ(lineFeeds, 3);
}

TEST(ClientResources, AReplacementTakesEffectInTheNextMessage) {
  // The text is a global variable shared with the other tests of this program, so its value is
  // kept for putting back.
  const std::string saved = resRecordLockedByAnotherUser;
  resRecordLockedByAnotherUser = "Datensatz '%s' (%s) ist von %s am %s gesperrt";
  const EExclusivelyLockError error("TDataRecord", "Lock", -1, esError, resRecordLockedByAnotherUser,
                                    {"Invoice 7", "0A", "anna", "2024-05-01"});
  // Restored before the checks, so a failed expectation cannot leave the German text behind. It
  // also proves that the error built its message on construction: the description read afterwards
  // is still German.
  resRecordLockedByAnotherUser = saved;
  EXPECT_EQ(error.Description(), "Datensatz 'Invoice 7' (0A) ist von anna am 2024-05-01 gesperrt");
  EXPECT_EQ(Format(resRecordLockedByAnotherUser, {"Invoice 7", "0A", "anna", "2024-05-01"}),
            "Record 'Invoice 7' (0A) is locked by anna on 2024-05-01\n"
            "Use 'System Management\u2192Locked Records' app to force unlock, or contact your administrator!");
}

}  // namespace
}  // namespace kestrova::test
