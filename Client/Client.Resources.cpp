// Client.Resources.cpp - the English defaults. A line break inside a text is one line feed.
#include "Client.Resources.h"

namespace kestrova {

std::string resCheckInInvalidVersion =
    "You have entered the wrong version. The new version must be larger than the previous version.";
std::string resDocumentIsAlreadyCheckedout = "The document has already been checked out.";
std::string resCannotFinalizeDocumentIsCheckedout = "The document cannot be finalized because it has been checked out.";
std::string resCannotFinalizeDocumentIsNew = "A new document cannot be finalized. Please, save the document first.";
std::string resMustConditionMissingFmt = "A required field in the view condition is missing (%s)!";
std::string resFrom = "From";
std::string resTo = "To";
std::string resConverterNotFound = "No matching converter found to convert %s to %s.";
std::string resRecordLockedByMeInAnotherSession =
    "Record '%s' (%s) is locked by %s on %s in another session!\n"
    "Use 'System Management\u2192Locked Records' app to force unlock, or contact your administrator!";
std::string resRecordLockedByAnotherUser =
    "Record '%s' (%s) is locked by %s on %s\n"
    "Use 'System Management\u2192Locked Records' app to force unlock, or contact your administrator!";
std::string resRecordLockedAndModified =
    "Record '%s' (%s) is changed by %s.\n"
    "Please, refresh the record query.";
std::string resRecordLockedAndCheckedOutAnotherUser = "Record '%s' (%s) is checked out by %s and cannot be locked.";
std::string resRecordLockedAndFinalized = "Record '%s' (%s) is finalized and cannot be locked.";
std::string resRecordCannotRevertToLatestVersion = "Cannot revert to the last version!";
std::string resRecordCannotRevertIfFinalized = "Cannot revert to a version on a finalized document!";
std::string resRecordCannotRevertIfCheckoutByAnother =
    "Cannot revert version on a document checked out by another user.";
std::string resRecordCannotDeleteIfCheckoutByAnother =
    "You cannot delete the document because it is checked out by another user.";
std::string resDataClassCannotRenameIfFinalized =
    "You cannot rename system data class %s because it is necessary for the proper functioning of the system.";
std::string resDataClassCannotDeleteIfSystemClass =
    "You cannot delete system data class %s because it is necessary for the proper functioning of the system.";

}  // namespace kestrova
