// Server.Session.Requests.cpp - the request operations of the session that are not built yet:
// each raises EServerError naming itself. As a topic of operations is built, its operations move
// into the topic's file (Server.Session.Records.cpp ...).
#include "Common.Exception.h"
#include "Server.Session.h"

namespace kestrova {

namespace {

[[noreturn]] void NotBuilt(const char* operation) {
  throw EServerError("TServerSession", operation, 0, esError,
                     std::string("The session operation ") + operation + " is not built yet.");
}

}  // namespace

void TServerSession::DataClassAdd(const TRef<ITransaction>&, const std::string&, const TRef<IParameters>&, TStream*,
                                  TStream*, TStream*, const TRef<IFileTransfer>&, const TRef<ILogAttributes>&) {
  NotBuilt("DataClassAdd");
}
void TServerSession::DataClassEdit(const TRef<ITransaction>&, const std::string&, const std::string&,
                                   const TRef<IParameters>&, TStream*, TStream*, TStream*, const TRef<IFileTransfer>&,
                                   bool, const TRef<ILogAttributes>&) {
  NotBuilt("DataClassEdit");
}
void TServerSession::DataClassDelete(const TRef<ITransaction>&, const std::string&, const std::string&,
                                     const TRef<ILogAttributes>&) {
  NotBuilt("DataClassDelete");
}
TRef<IClassMetadatas> TServerSession::DataClassGetMetadata(const TRef<ITransaction>&, const TRef<IDataClass>&,
                                                           TDateTime) {
  NotBuilt("DataClassGetMetadata");
}
void TServerSession::DataClassSetMetadata(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                          const std::string&, const std::string&) {
  NotBuilt("DataClassSetMetadata");
}
void TServerSession::DataClassSaveScript(const TRef<ITransaction>&, const TRef<IDataClass>&, TStream*) {
  NotBuilt("DataClassSaveScript");
}
TRef<IData> TServerSession::DataClassDependencysRead(const TRef<ITransaction>&, const TRef<IDataClass>&,
                                                     TDataClassTypes::DependencyRelation) {
  NotBuilt("DataClassDependencysRead");
}
void TServerSession::DataClassDependencyEdit(const TRef<ITransaction>&, const std::string&, const std::string&,
                                             const TRef<IDataClass>&, const std::string&, const TRef<IDataClass>&,
                                             const std::string&, TDataClassTypes::DependencyType,
                                             TDataClassTypes::DependencyRelation, int32_t) {
  NotBuilt("DataClassDependencyEdit");
}
void TServerSession::DocumentAdd(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                 const TRef<IParameters>&, const TRef<IFileTransfer>&, bool,
                                 const TRef<ILogAttributes>&) {
  NotBuilt("DocumentAdd");
}
void TServerSession::DocumentEdit(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                  const std::string&, const TRef<IParameters>&, const TRef<IFileTransfer>&, bool, bool,
                                  const TRef<ILogAttributes>&) {
  NotBuilt("DocumentEdit");
}
void TServerSession::DocumentDelete(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, bool,
                                    const TRef<ILogAttributes>&) {
  NotBuilt("DocumentDelete");
}
void TServerSession::DocumentCheckIn(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                     const std::string&, int32_t, int32_t, const std::string&) {
  NotBuilt("DocumentCheckIn");
}
TRef<IData> TServerSession::DocumentCheckOut(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                             const std::string&, const std::string&, const std::string&) {
  NotBuilt("DocumentCheckOut");
}
void TServerSession::DocumentUndoCheckOut(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                          const std::string&) {
  NotBuilt("DocumentUndoCheckOut");
}
void TServerSession::DocumentFinalize(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                      const TStringList&) {
  NotBuilt("DocumentFinalize");
}
void TServerSession::DocumentPack(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                  const TStringList&) {
  NotBuilt("DocumentPack");
}
std::vector<TRef<IData>> TServerSession::DocumentVersionsRead(const TRef<ITransaction>&, const TRef<IDataClass>&,
                                                              const TRef<IStorage>&, const std::string&) {
  NotBuilt("DocumentVersionsRead");
}
TRef<IData> TServerSession::FilesRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                      const std::string&) {
  NotBuilt("FilesRead");
}
TRef<IData> TServerSession::FileVersionsRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                             const std::string&) {
  NotBuilt("FileVersionsRead");
}
void TServerSession::FileRetrieve(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                  const std::string&, std::string&, bool, std::string&, bool, TDocumentFileFlags&) {
  NotBuilt("FileRetrieve");
}
void TServerSession::AppRun(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                            std::string*, std::string*) {
  NotBuilt("AppRun");
}
}  // namespace kestrova
