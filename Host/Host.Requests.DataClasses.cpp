// Host.Requests.DataClasses.cpp - the rows of the data classes' own operations (302-306, 330-332):
// the class's definition, layout and script as the client sends them (streams as byte values,
// absent or empty for none), its attributes and change log as nested lists, the dependency rows by
// the classes' names. The files of a class's record are not taken here yet: a request carrying a
// transfer list is refused before anything is written.
#include <memory>
#include <string>

#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Utils.Variants.h"
#include "Host.Requests.Support.h"
#include "Socket.Request.h"

namespace kestrova {

namespace {

using namespace requests;

// Turns the requests about data classes into calls on the server session. A handler picks its
// parameters out of the request, converts them, calls one session operation on the request's
// transaction and only then marks the response as succeeded and adds any result. The helpers
// refuse bad input by throwing, so the session operation is not reached and no success is written.
// Nothing is kept between requests: what a handler builds lives until it returns. The handlers are
// local to this file and are reached through the table that AddDataClassesHandlers fills.
constexpr const char* kClassName = "TKSServerConnection";

// A stream parameter's content; none when the client sent none (absent, or no value).
std::unique_ptr<TMemoryStream> StreamOf(IRequest& request, const char* name) {
  if (!request.GetParams()->Exists(name)) return nullptr;
  const Variant value = request.GetParams()->Value(name);
  // A parameter sent without a value counts as not sent, so a caller that must tell the two apart
  // has to ask Exists itself, as DataClassScript does.
  if (value.IsEmpty() || value.IsNull()) return nullptr;
  return TVarUtils::VariantToStream(value, true);
}

// The attributes of the class's record; an empty list when absent.
TRef<IParameters> FieldsOf(IRequest& request) {
  TRef<IParameters> fields = NestedParameters(request, "fields");
  // The list passes through a raw pointer to become a reference to the interface; the temporary
  // that made it lives until the end of this expression, so the new reference is taken in time.
  // Callers thus never receive a null list.
  return fields ? fields : TRef<IParameters>(MakeRef<TParameters>().get());
}

// Must run before the session is called. The test is for presence alone, so even an empty "files"
// list is refused; the operation's name goes into the error.
void RefuseFiles(IRequest& request, const char* operation) {
  if (request.GetParams()->Exists("files"))
    throw EServerError(kClassName, operation, 0, esError,
                       "The files of a data class's record are not taken by this node yet.");
}

// The registered class of the identifier the request names under "ID".
TRef<IDataClass> ClassByID(IServerSession& session, IRequest& request) {
  const std::string id = Text(request, "ID");
  TRef<IServerDataClasses> registry = ServerOf(session).GetDataClasses();
  // A node without a registry ends in the same error as an unknown id, so callers may use the
  // result without a null check.
  TRef<IDataClass> dataClass = registry ? registry->GetByID(id) : TRef<IDataClass>();
  if (!dataClass)
    throw EServerError(kClassName, "ProcessRequest", 0, esError, "Data class %s does not exist", {Variant(id)});
  return dataClass;
}

TDataClassTypes::DependencyRelation RelationOf(IRequest& request) {
  const int32_t relation = Integer(request, "DEPEND_RELATION");
  // The range is checked before the cast, because static_cast would turn any number into the enum
  // unnoticed: 0 and 1 pass, while 2 is refused with "The dependency relation 2 is none".
  if (relation != 0 && relation != 1)
    throw EMalformedInput("The dependency relation " + std::to_string(relation) + " is none");
  return static_cast<TDataClassTypes::DependencyRelation>(relation);
}

void DataClassAdd(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  RefuseFiles(request, "DataClassAdd");
  // The three streams stay owned by this handler and the session gets bare pointers to them, null
  // where the client sent no content. They are freed when the handler returns, also after an
  // exception.
  const std::unique_ptr<TMemoryStream> definition = StreamOf(request, "definition");
  const std::unique_ptr<TMemoryStream> layout = StreamOf(request, "layout");
  const std::unique_ptr<TMemoryStream> script = StreamOf(request, "SCRIPT");
  // C++ does not fix the order in which these arguments are evaluated, so which of several bad
  // parameters is reported first may vary. A throw from any of them still comes before the
  // operation starts.
  session->DataClassAdd(RequestTransaction(*session, request), Text(request, "ID"), FieldsOf(request), definition.get(),
                        layout.get(), script.get(), nullptr, ChangeLog(request, "changedFields"));
  Succeeded(response);
}

// Differs from adding in two values: "VER", passed as text, and "unlock", which must read as a
// Boolean or the request is refused.
void DataClassEdit(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  RefuseFiles(request, "DataClassEdit");
  const std::unique_ptr<TMemoryStream> definition = StreamOf(request, "definition");
  const std::unique_ptr<TMemoryStream> layout = StreamOf(request, "layout");
  const std::unique_ptr<TMemoryStream> script = StreamOf(request, "SCRIPT");
  session->DataClassEdit(RequestTransaction(*session, request), Text(request, "ID"), Text(request, "VER"),
                         FieldsOf(request), definition.get(), layout.get(), script.get(), nullptr,
                         Flag(request, "unlock"), ChangeLog(request, "changedFields"));
  Succeeded(response);
}

// Passes the id and name on as text without looking the class up in the registry first, unlike the
// handlers that use ClassByID.
void DataClassDelete(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                     IResponse& response) {
  // Here the change log travels under "fields".
  session->DataClassDelete(RequestTransaction(*session, request), Text(request, "ID"), Text(request, "NAME"),
                           ChangeLog(request, "fields"));
  Succeeded(response);
}

void DataClassMetadata(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                       IResponse& response) {
  // Without "ID" the texts of every class; without "MDAT" whenever they changed.
  const TRef<IDataClass> dataClass =
      request.GetParams()->Exists("ID") ? ClassByID(*session, request) : TRef<IDataClass>();
  const TDateTime after = request.GetParams()->Exists("MDAT") ? V2DateTime(request.GetParams()->Value("MDAT")) : 0;
  TRef<IClassMetadatas> metadata = session->DataClassGetMetadata(RequestTransaction(*session, request), dataClass, after);
  Succeeded(response);
  // When the session returns no metadata the answer holds "success" without "meta"; an absent
  // "meta" is therefore not an error.
  if (metadata) response.GetResults()->Add("meta", Variant(metadata->ToString()));
}

void DataClassMetadataSet(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                          IResponse& response) {
  // The three texts go as plain strings here, not as streams as in DataClassAdd. An unknown "ID"
  // throws while the arguments are built, so nothing is set.
  session->DataClassSetMetadata(RequestTransaction(*session, request), ClassByID(*session, request),
                                Text(request, "definition"), Text(request, "layout"), Text(request, "SCRIPT"));
  Succeeded(response);
}

void DataClassScript(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                     IResponse& response) {
  // Resolved in a statement of its own, so an unknown class is reported before the script is read.
  const TRef<IDataClass> dataClass = ClassByID(*session, request);
  // A script sent empty is an empty script, which the client's stream holds.
  std::unique_ptr<TMemoryStream> script = StreamOf(request, "SCRIPT");
  // StreamOf gives null both for an absent script and for one without a value. If "SCRIPT" is
  // present, an empty stream replaces that null; if it is absent, null goes on to the session.
  if (!script && request.GetParams()->Exists("SCRIPT")) script = std::make_unique<TMemoryStream>();
  session->DataClassSaveScript(RequestTransaction(*session, request), dataClass, script.get());
  Succeeded(response);
}

void DataClassDependencyRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                             IResponse& response) {
  TRef<IData> rows = session->DataClassDependencysRead(RequestTransaction(*session, request),
                                                       NamedClass(*session, request, "CLASS_NAME"),
                                                       RelationOf(request));
  Succeeded(response);
  // Attached even when the session returned no rows object: AttachResultSet then adds an empty
  // stream, so the answer carries an attachment either way.
  AttachResultSet(response, rows);
}

void DataClassDependencyEdit(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                             IResponse& response) {
  const int32_t type = Integer(request, "REF_TYPE");
  // DerivedClassDependency is the highest number accepted, so an enumerator added after it needs
  // this bound moved. A type of -1 is refused with "The dependency type -1 is none" before the
  // cast below can hide it.
  if (type < 0 || type > static_cast<int32_t>(TDataClassTypes::DependencyType::DerivedClassDependency))
    throw EMalformedInput("The dependency type " + std::to_string(type) + " is none");
  // Both class names must be registered, or NamedClass throws and the dependency is left as it
  // was. The field names, label and "JS" text are passed on unchecked.
  session->DataClassDependencyEdit(RequestTransaction(*session, request), Text(request, "LABEL"), Text(request, "JS"),
                                   NamedClass(*session, request, "CLASS_NAME"), Text(request, "FIELD_NAME"),
                                   NamedClass(*session, request, "REF_CLASS_NAME"), Text(request, "REF_FIELD_NAME"),
                                   static_cast<TDataClassTypes::DependencyType>(type), RelationOf(request),
                                   Integer(request, "POS"));
  Succeeded(response);
}

}  // namespace

namespace requests {

// Ties request codes to the handlers above, which share one signature so that they fit the table.
// A new handler stays unreachable until it has a row here.
void AddDataClassesHandlers(TRequestHandlers& handlers) {
  using R = TRequests;
  handlers.Add({
      {R::DataclassAdd, DataClassAdd},
      {R::DataclassEdit, DataClassEdit},
      {R::DataclassDelete, DataClassDelete},
      {R::DataclassMetadata, DataClassMetadata},
      {R::DataclassMetadataSet, DataClassMetadataSet},
      {R::DataclassScript, DataClassScript},
      {R::DataclassDependencyRead, DataClassDependencyRead},
      {R::DataclassDependencyEdit, DataClassDependencyEdit},
  });
}

}  // namespace requests

}  // namespace kestrova
