// Client.Resources.h - module Client.Resources: the message and label texts that the client's
// record model shares (saving, locks, relations, searches, versions, data classes, document
// files). Each is a variable holding its English default; the code reads it at the moment it
// builds a message, so a translation put in at start-up, before any record is used, takes effect
// everywhere. %s takes a text (Format).
#pragma once

#include <functional>
#include <string>

#include "Client.Export.h"

namespace kestrova {

//! A check-in whose new version is not above the previous one.
KS_CLIENT_API extern std::string resCheckInInvalidVersion;
//! A check-out of a document that is checked out already.
KS_CLIENT_API extern std::string resDocumentIsAlreadyCheckedout;
//! Finalizing a checked-out document.
KS_CLIENT_API extern std::string resCannotFinalizeDocumentIsCheckedout;
//! Finalizing a document that was never saved.
KS_CLIENT_API extern std::string resCannotFinalizeDocumentIsNew;
//! A must-have condition of a search without a value.
KS_CLIENT_API extern std::string resMustConditionMissing;
//! A must-have condition of a search without a value (%s: the condition).
KS_CLIENT_API extern std::string resMustConditionMissingFmt;
//! The lower label of a range in a lookup query.
KS_CLIENT_API extern std::string resFrom;
//! The upper label of a range in a lookup query.
KS_CLIENT_API extern std::string resTo;
//! No converter between two file types (%s, %s: from and to).
KS_CLIENT_API extern std::string resConverterNotFound;
//! A record the logged user locks in another session (%s: caption, id, user, date).
KS_CLIENT_API extern std::string resRecordLockedByMeInAnotherSession;
//! A record another user locks (%s: caption, id, user, date).
KS_CLIENT_API extern std::string resRecordLockedByAnotherUser;
//! A record changed by someone else since it was read (%s: caption, id, user).
KS_CLIENT_API extern std::string resRecordLockedAndModified;
//! A record checked out by another user (%s: caption, id, user).
KS_CLIENT_API extern std::string resRecordLockedAndCheckedOutAnotherUser;
//! A finalized record (%s: caption, id).
KS_CLIENT_API extern std::string resRecordLockedAndFinalized;
//! Reverting to the version that is current.
KS_CLIENT_API extern std::string resRecordCannotRevertToLatestVersion;
//! Reverting a finalized document.
KS_CLIENT_API extern std::string resRecordCannotRevertIfFinalized;
//! Reverting a document another user checked out.
KS_CLIENT_API extern std::string resRecordCannotRevertIfCheckoutByAnother;
//! Deleting a document another user checked out.
KS_CLIENT_API extern std::string resRecordCannotDeleteIfCheckoutByAnother;
//! Renaming a system data class (%s: the class).
KS_CLIENT_API extern std::string resDataClassCannotRenameIfFinalized;
//! Deleting a system data class (%s: the class).
KS_CLIENT_API extern std::string resDataClassCannotDeleteIfSystemClass;

namespace resources {

//! A translation of an English text.
using TTranslateFunction = std::function<std::string(const std::string& english)>;

//! Replaces 18 of the texts (all but the two data-class texts) by translate of their English
//! text; in the three lock texts the characters \r\n of the translation become CR LF. A
//! translation whose "%" directives differ from the English text's keeps the English text, so
//! that no later Format reads arguments that are not there. translate is called only here, on
//! the calling thread, before Init returns; call it at start-up, before any record is used.
KS_CLIENT_API void Init(const TTranslateFunction& translate);

}  // namespace resources

}  // namespace kestrova
