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
void TServerSession::AppRun(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                            std::string*, std::string*) {
  NotBuilt("AppRun");
}
}  // namespace kestrova
