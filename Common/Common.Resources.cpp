// Common.Resources.cpp
#include "Common.Resources.h"

#include <utility>

namespace kestrova {

// Holds the display texts as changeable global strings with English defaults, and replaces them
// through a translation function supplied by the program. Init walks a table that pairs the
// address of each variable with an English literal and stores what the function returns. The
// variables are shared by the whole process without a lock. Being built during static
// initialisation, they must not be read by initialisers of globals in other source files, which
// may run earlier.
std::string resID = "Id";
std::string resName = "Name";
std::string resJSName = "Javascript Name";
std::string resLabel = "Label";
std::string resDescription = "Description";
std::string resVisible = "Visible";
std::string resSort = "Sort";
std::string resUrl = "Url";
std::string resVersion = "Version";
std::string resRecordAccessUser = "Access User";
std::string resRecordAccessDate = "Access Time";
std::string resRecordAccessStatus = "Access Status";
std::string resDocumentVersionCreatorID = "Version Creator Id";
std::string resDocumentVersionDate = "Version created";
std::string resDocumentWorkingVersion = "Working Version";
std::string resDocumentWorkingVersionID = "Working Version Id";
std::string resDocumentWorkingVersionCreatorID = "Working Version Creator Id";
std::string resDocumentWorkingVersionDate = "Working Version Created";
std::string resDocumentVersionID = "Version Id";
std::string resDataClasses = "Data Classes";
std::string resDataClassType = "Type";
std::string resReadOnly = "Read Only";
std::string resVersionCreator = "Version Creator";
std::string resVersionMajor = "Version Major";
std::string resVersionMinor = "Version Minor";
std::string resVersionBuild = "Version Build";
std::string resVersionComment = "Comment";
std::string resZipInvalidPassword = "Invalid archive password!";
std::string resZipNoPassword = "Archive requires password!";

// The literals are kept apart from the variables so that Init can run again for another language:
// if resName already holds "Nom", translate still receives "Name". A new text needs a row here as
// well as its definition, or it stays in English.
void Init(const TTranslateFunction& translate) {
  // The order and the English texts handed to translate.
  const std::pair<std::string*, const char*> texts[] = {
      {&resName, "Name"},
      {&resJSName, "Javascript Name"},
      {&resLabel, "Label"},
      {&resDescription, "Description"},
      {&resID, "Id"},
      {&resVisible, "Visible"},
      {&resSort, "Sort"},
      {&resUrl, "Url"},
      {&resVersion, "Version"},
      {&resRecordAccessUser, "Access User"},
      {&resRecordAccessDate, "Access Time"},
      {&resRecordAccessStatus, "Access Status"},
      {&resDocumentVersionCreatorID, "Version Creator Id"},
      {&resDocumentVersionDate, "Version Created"},
      {&resDocumentWorkingVersion, "Working Version"},
      {&resDocumentWorkingVersionID, "Working Version Id"},
      {&resDocumentWorkingVersionCreatorID, "Working Version Creator Id"},
      {&resDocumentWorkingVersionDate, "Working Version Created"},
      {&resDocumentVersionID, "Version Id"},
      {&resDataClasses, "Data Classes"},
      {&resDataClassType, "Type"},
      {&resReadOnly, "Read Only"},
      {&resVersionCreator, "Version Creator"},
      {&resVersionMajor, "Version Major"},
      {&resVersionMinor, "Version Minor"},
      {&resVersionBuild, "Version Build"},
      {&resVersionComment, "Comment"},
      {&resZipInvalidPassword, "Invalid archive password!"},
      {&resZipNoPassword, "Archive requires password!"},
  };
  // The assignment follows the return of translate, so a throwing call leaves its own text
  // unchanged. An empty std::function throws at the first row, before any text changes. An empty
  // result is stored as it is, with no fall back to English.
  for (const auto& [text, english] : texts) *text = translate(english);
}

}  // namespace kestrova
