// Client.Resources.cpp - the English defaults. A line break inside a text is one line feed.
#include "Client.Resources.h"

#include <cctype>
#include <vector>

namespace kestrova {

// Holds the shared message texts as changeable strings and lets a translation replace them. Init
// walks a table that pairs a variable with its English key, asks the translate function for that
// key, passes the answer through Checked, and stores it after turning break marks into real line
// breaks where the entry asks for it. Checked relies on Directives to compare what the two texts
// would make Format read. The strings are plain globals without a lock, so Init has to finish
// before other threads or records read them.
std::string resCheckInInvalidVersion =
    "You have entered the wrong version. The new version must be larger than the previous version.";
std::string resDocumentIsAlreadyCheckedout = "The document has already been checked out.";
std::string resCannotFinalizeDocumentIsCheckedout = "The document cannot be finalized because it has been checked out.";
std::string resCannotFinalizeDocumentIsNew = "A new document cannot be finalized. Please, save the document first.";
std::string resMustConditionMissing = "A required field in the view condition is missing!";
std::string resMustConditionMissingFmt = "A required field in the view condition is missing (%s)!";
std::string resFrom = "From";
std::string resTo = "To";
std::string resConverterNotFound = "No matching converter found to convert %s to %s.";
// Arguments are taken in order, so a caller must pass four texts for this message and the next,
// but three for resRecordLockedAndModified.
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
// The name speaks of finalized, but the text refuses the renaming of a system class. Init has no
// table entry for this text or the next, so both keep these defaults.
std::string resDataClassCannotRenameIfFinalized =
    "You cannot rename system data class %s because it is necessary for the proper functioning of the system.";
std::string resDataClassCannotDeleteIfSystemClass =
    "You cannot delete system data class %s because it is necessary for the proper functioning of the system.";

// ---------------------------------------------------------------------------------------------
// Translation

namespace {

//! The "%" directives of a format text, each as its argument index (when it names one), its "*"
//! width or precision and its type letter (lower case); false for a directive Format refuses.
bool Directives(const std::string& text, std::vector<std::string>& directives) {
  // Collects just what decides which arguments are read. "%s (%s)" gives "s", "s"; "%1:s" gives
  // "1:s"; "%-10.2f" gives "f"; "%*d" gives "*d".
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (++i >= text.size()) return false;
    // "%%" prints a percent sign and takes no argument; the loop's own step then moves past the
    // second sign.
    if (text[i] == '%') continue;
    std::string directive;
    // [index ":"] ["-"] [width] ["." precision] type
    size_t j = i;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '*')) ++j;
    // Digits are an index only when a colon follows. In "%10s" there is none, so i stays put and
    // the digits are read again as a width.
    if (j < text.size() && text[j] == ':') {
      directive = text.substr(i, j - i) + ":";
      i = j + 1;
    }
    if (i < text.size() && text[i] == '-') ++i;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      // A "*" takes an argument of its own and must be recorded, while written digits and the dot
      // only shape the output and are skipped.
      if (c == '*') directive += '*';
      else if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') break;
    }
    if (i >= text.size()) return false;
    const char type = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    // Also catches a bare percent sign in running text: in "50% off" the type would be a blank, so
    // the text is refused.
    if (std::string("duxsfegnmp").find(type) == std::string::npos) return false;
    directives.push_back(directive + type);
  }
  return true;
}

//! The translation, or the English text when the translation would change what Format reads.
std::string Checked(const std::string& english, const std::string& translation) {
  std::vector<std::string> want, got;
  Directives(english, want);
  // The lists must agree in order as well as in number. Swapping two arguments with "%1:s %0:s"
  // gives "1:s", "0:s", which differs from "s", "s", so the English text is returned.
  if (!Directives(translation, got) || got != want) return english;
  return translation;
}

//! Every four characters \r\n of the text made CR LF.
std::string WithLineBreaks(std::string text) {
  // The search goes on two characters further, just behind the CR LF put in. The mark is four
  // visible characters, a backslash and a letter twice, not a real line break.
  for (size_t at = text.find("\\r\\n"); at != std::string::npos; at = text.find("\\r\\n", at + 2))
    text.replace(at, 4, "\r\n");
  return text;
}

}  // namespace

void resources::Init(const TTranslateFunction& translate) {
  // An empty function would raise when called; leaving here keeps the defaults.
  if (!translate) return;
  struct TText {
    // Points at the global to overwrite. The key beside it is fixed, so a second Init translates
    // from English again, not from the result of the first.
    std::string* Variable;
    const char* English;
    bool LineBreaks;
  };
  // The English texts as the translations know them; the lock texts' \r\n stands for a line break.
  const TText texts[] = {
      {&resCheckInInvalidVersion,
       "You have entered the wrong version. The new version must be larger than the previous version.", false},
      {&resDocumentIsAlreadyCheckedout, "The document has already been checked out.", false},
      {&resCannotFinalizeDocumentIsCheckedout, "The document cannot be finalized because it has been checked out.",
       false},
      {&resCannotFinalizeDocumentIsNew, "A new document cannot be finalized. Please, save the document first.", false},
      {&resMustConditionMissing, "A required field in the view condition is missing!", false},
      {&resMustConditionMissingFmt, "A required field in the view condition is missing (%s)!", false},
      {&resFrom, "From", false},
      {&resTo, "To", false},
      {&resConverterNotFound, "No matching converter found to convert %s to %s.", false},
      {&resRecordLockedByMeInAnotherSession,
       "Record '%s' (%s) is locked by %s on %s in another session.\\r\\nIf necessary use 'System "
       "Management\u2192Locked Records' app to force unlock, or contact your administrator!",
       true},
      {&resRecordLockedByAnotherUser,
       "Record '%s' (%s) is locked by %s on %s.\\r\\nIf necessary use 'System Management\u2192Locked Records' app "
       "to force unlock, or contact your administrator!",
       true},
      {&resRecordLockedAndModified, "Record '%s' (%s) is changed by %s.\\r\\nPlease, refresh the record query.", true},
      {&resRecordLockedAndCheckedOutAnotherUser, "Record '%s' (%s) is checked out by %s and cannot be locked.", false},
      {&resRecordLockedAndFinalized, "Record '%s' (%s) is finalized and cannot be locked.", false},
      {&resRecordCannotRevertToLatestVersion, "Cannot revert to the last version!", false},
      {&resRecordCannotRevertIfFinalized, "Cannot revert to a version on a finalized document!", false},
      {&resRecordCannotRevertIfCheckoutByAnother, "Cannot revert version on a document checked out by another user.",
       false},
      {&resRecordCannotDeleteIfCheckoutByAnother,
       "You cannot delete the document because it is checked out by another user.", false},
  };
  for (const TText& text : texts) {
    // The English key has to match the wording the translations use, even where a lock text above
    // reads differently. When Checked rejects a translation, the variable receives this key text,
    // which holds break marks too; that is why the marks are replaced after the check and not
    // inside the translation. If translate raises, the entries already passed keep their new text
    // and the rest stay as they were.
    const std::string translated = Checked(text.English, translate(text.English));
    *text.Variable = text.LineBreaks ? WithLineBreaks(translated) : translated;
  }
}

}  // namespace kestrova
