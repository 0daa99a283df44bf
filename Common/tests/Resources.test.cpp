// The display texts replaced through a translation function: one call per text, in order, and
// what a failing translation leaves behind.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Common.Resources.h"

using namespace kestrova;

namespace {

// Keeps every text as it was and puts them back afterwards: the texts are process-wide.
class ResourceTexts : public ::testing::Test {
protected:
  // Addresses are handed out, not copies, so the fixture can write back into the variables
  // themselves. A text missing from this list would be neither restored nor checked for its
  // translation, and the 29 entries here match the number of calls the first test expects.
  std::vector<std::string*> All() {
    return {&resName, &resJSName, &resLabel, &resDescription, &resID, &resVisible, &resSort, &resUrl, &resVersion,
            &resRecordAccessUser, &resRecordAccessDate, &resRecordAccessStatus, &resDocumentVersionCreatorID,
            &resDocumentVersionDate, &resDocumentWorkingVersion, &resDocumentWorkingVersionID,
            &resDocumentWorkingVersionCreatorID, &resDocumentWorkingVersionDate, &resDocumentVersionID,
            &resDataClasses, &resDataClassType, &resReadOnly, &resVersionCreator, &resVersionMajor,
            &resVersionMinor, &resVersionBuild, &resVersionComment, &resZipInvalidPassword, &resZipNoPassword};
  }
  void SetUp() override {
    for (std::string* text : All()) fSaved.push_back(*text);
  }
  void TearDown() override {
    std::vector<std::string*> all = All();
    // Pairing by index works because All() lists the texts in the same fixed order on both calls.
    for (size_t i = 0; i < all.size(); ++i) *all[i] = fSaved[i];
  }
  std::vector<std::string> fSaved;
};

}  // namespace

TEST_F(ResourceTexts, InitTranslatesEveryTextOnceInOrder) {
  std::vector<std::string> asked;
  Init([&](const std::string& english) {
    asked.push_back(english);
    return "[" + english + "]";
  });
  // Fatal on purpose: the lines below use front(), back() and fixed indexes, which are undefined
  // on a vector that is too short.
  ASSERT_EQ(asked.size(), 29u);
  EXPECT_EQ(asked.front(), "Name");
  EXPECT_EQ(asked[4], "Id");
  EXPECT_EQ(asked[13], "Version Created");
  EXPECT_EQ(asked.back(), "Archive requires password!");
  EXPECT_EQ(resName, "[Name]");
  EXPECT_EQ(resID, "[Id]");
  EXPECT_EQ(resZipInvalidPassword, "[Invalid archive password!]");
  std::vector<std::string*> all = All();
  // A text that Init skipped would still begin with an English letter, so the bracket shows that
  // it was assigned.
  for (std::string* text : all) EXPECT_EQ(text->front(), '[') << *text;

  // Returning the argument puts the English texts back after another translation.
  Init([](const std::string& english) { return english; });
  EXPECT_EQ(resName, "Name");
  EXPECT_EQ(resJSName, "Javascript Name");
  EXPECT_EQ(resDocumentWorkingVersionCreatorID, "Working Version Creator Id");
  EXPECT_EQ(resZipNoPassword, "Archive requires password!");
}

TEST_F(ResourceTexts, AFailingTranslationKeepsWhatWasNotReached) {
  // The first pass marks the texts with "old ", so that one left alone by the second pass can be
  // told from one translated again.
  Init([](const std::string& english) { return "old " + english; });
  int calls = 0;
  EXPECT_THROW(Init([&](const std::string& english) -> std::string {
                 // The count rises before the test, so calls 1 and 2 return and call 3 throws.
                 // Name and Javascript Name are already assigned by then, while Label, the third
                 // text, keeps its old value.
                 if (++calls == 3) throw std::runtime_error("no dictionary");
                 return "new " + english;
               }),
               std::runtime_error);
  EXPECT_EQ(resName, "new Name");
  EXPECT_EQ(resJSName, "new Javascript Name");
  EXPECT_EQ(resLabel, "old Label");
  EXPECT_EQ(resZipNoPassword, "old Archive requires password!");
}
