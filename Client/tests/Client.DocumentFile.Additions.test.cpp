// Client.DocumentFile.Additions.test.cpp - a file's announcement that it is being deleted: the
// files-delete event with the document, the file's list and the file reaches the document's
// subscribers, then those of the document's list; a file without a document announces nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DocumentFilesTestSupport.h"
#include "RecordsTestSupport.h"

namespace kestrova::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FileDeleteAnnouncementTest : public DocumentFilesTest {};

TEST_F(FileDeleteAnnouncementTest, TheDocumentsSubscribersHearFirstThenItsListsSubscribers) {
  TRef<TDataRecords> list = MakeRef<TDataRecords>(fSession.get(), TRef<IDataClass>(fClass.get()), false);
  TDataRecord* document = Document(TState::CheckedOutByMe);
  list->Append(TRef<TRecord>(document), false, true, true);
  TDocumentFiles* files = Open(document, {TFileRow("a.txt", "A1"), TFileRow("b.txt", "A2")});
  ASSERT_EQ(files->Count(), 2);
  TDocumentFile* file = files->GetFile(1);
  TNames::Map()[static_cast<TRecord*>(document)] = "Doc";
  TNames::Map()[files] = "Files";
  TNames::Map()[file] = "b.txt";

  TLog log;
  TRef<TLogSubscriber> onDocument = MakeRef<TLogSubscriber>(&log, "D");
  TRef<TLogSubscriber> onList = MakeRef<TLogSubscriber>(&log, "L");
  // Each subscriber holds the record or list it hears of only while it runs.
  document->Subscribe(TRef<IInterface>(onDocument.get()), true);
  list->Subscribe(TRef<IInterface>(onList.get()), true);
  file->DoOnDelete();
  EXPECT_THAT(log, ElementsAre("D.OnFilesDelete(Doc,Files,b.txt)", "L.OnFilesDelete(Doc,Files,b.txt)"));
  EXPECT_EQ(files->Count(), 2) << "an announcement, not a delete";

  log.clear();
  list->SetLockEvents(true);
  file->DoOnDelete();
  EXPECT_THAT(log, IsEmpty()) << "locked events reach nobody";
  list->SetLockEvents(false);

  document->Unsubscribe(TRef<IInterface>(onDocument.get()));
  list->Unsubscribe(TRef<IInterface>(onList.get()));
  TNames::Map().erase(static_cast<TRecord*>(document));
  TNames::Map().erase(files);
  TNames::Map().erase(file);

  TRef<TDocumentFile> orphan = MakeRef<TDocumentFile>(fSession.get(), nullptr, nullptr, nullptr);
  EXPECT_NO_THROW(orphan->DoOnDelete());
}

}  // namespace
}  // namespace kestrova::test
