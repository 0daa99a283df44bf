// Common.Resources.h - display texts of the common columns and of the zip archive messages.
// Each is a variable holding its English default, so that a program can put translations in:
// Init replaces them all at once. A program calls Init before other threads read the texts.
#pragma once

#include <functional>
#include <string>

#include "Common.Export.h"

namespace kestrova {

//! Column and message texts (defaults in the comment).
KS_COMMON_API extern std::string resID;                              // "Id"
KS_COMMON_API extern std::string resName;                            // "Name"
KS_COMMON_API extern std::string resJSName;                          // "Javascript Name"
KS_COMMON_API extern std::string resLabel;                           // "Label"
KS_COMMON_API extern std::string resDescription;                     // "Description"
KS_COMMON_API extern std::string resVisible;                         // "Visible"
KS_COMMON_API extern std::string resSort;                            // "Sort"
KS_COMMON_API extern std::string resUrl;                             // "Url"
KS_COMMON_API extern std::string resVersion;                         // "Version"
KS_COMMON_API extern std::string resRecordAccessUser;                // "Access User"
KS_COMMON_API extern std::string resRecordAccessDate;                // "Access Time"
KS_COMMON_API extern std::string resRecordAccessStatus;              // "Access Status"
KS_COMMON_API extern std::string resDocumentVersionCreatorID;        // "Version Creator Id"
KS_COMMON_API extern std::string resDocumentVersionDate;             // "Version created"
KS_COMMON_API extern std::string resDocumentWorkingVersion;          // "Working Version"
KS_COMMON_API extern std::string resDocumentWorkingVersionID;        // "Working Version Id"
KS_COMMON_API extern std::string resDocumentWorkingVersionCreatorID; // "Working Version Creator Id"
KS_COMMON_API extern std::string resDocumentWorkingVersionDate;      // "Working Version Created"
KS_COMMON_API extern std::string resDocumentVersionID;               // "Version Id"
KS_COMMON_API extern std::string resDataClasses;                     // "Data Classes"
KS_COMMON_API extern std::string resDataClassType;                   // "Type"
KS_COMMON_API extern std::string resReadOnly;                        // "Read Only"
KS_COMMON_API extern std::string resVersionCreator;                  // "Version Creator"
KS_COMMON_API extern std::string resVersionMajor;                    // "Version Major"
KS_COMMON_API extern std::string resVersionMinor;                    // "Version Minor"
KS_COMMON_API extern std::string resVersionBuild;                    // "Version Build"
KS_COMMON_API extern std::string resVersionComment;                  // "Comment"
KS_COMMON_API extern std::string resZipInvalidPassword;              // "Invalid archive password!"
KS_COMMON_API extern std::string resZipNoPassword;                   // "Archive requires password!"

//! Turns an English text into the user's language.
using TTranslateFunction = std::function<std::string(const std::string& text)>;
//! Sets every text above to translate(its English default), one call per text in a fixed order
//! (resName first, resZipNoPassword last). An error of translate ends Init: the texts set before
//! it keep their new values, the others their previous ones. translate is not kept.
KS_COMMON_API void Init(const TTranslateFunction& translate);

}  // namespace kestrova
