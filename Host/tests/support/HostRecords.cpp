// HostRecords.cpp - a data class and its records on a test node, as the client session asks.
#include "HostRecords.h"

#include <cinttypes>
#include <cstdio>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.Interfaces.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"

namespace kestrova {

namespace {

// The callers keep the returned reference in a local until Post is done, because the request is
// handed only the list's raw pointer.
TRef<TParameters> ValuesOf(const THostValues& values) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const auto& [name, value] : values) list->Add(name, value);
  return list;
}

// Posts the request and reads its answer; the node's error is raised again.
void Post(TSocketClientConnection& client, TSocketRequest& request, TSocketResponse& response) {
  client.PostRequest(&request, &response, true, false);
}

}  // namespace

std::string ClassDefinitionText(const std::string& className, const std::vector<THostField>& fields) {
  TClassDefinition definition;
  definition.SetName(className);
  TClassFields& list = *definition.GetFields();
  // ID comes first with a fixed size of 32, the length RecordID produces: 8 + 8 + 16 digits.
  TClassField* id = list.Add();
  id->SetName("ID");
  id->SetDataType(TDataClassField::DataType::dtFixString);
  id->SetSize(32);
  id->SetMust(true);
  for (const THostField& field : fields) {
    TClassField* added = list.Add();
    added->SetName(field.Name);
    added->SetDataType(field.Type);
    // With a size of 0 or less SetSize is not called, so the field keeps the size a new
    // TClassField starts with.
    if (field.Size > 0) added->SetSize(field.Size);
  }
  return definition.ToString();
}

// Sends two requests in a fixed order: the second names the class by className, so the first must
// have added it. An error raised by the first leaves the second unsent; an error in the second
// leaves the class added, as nothing here takes it back.
void AddDataClass(TSocketClientConnection& client, const std::string& classID, const std::string& className,
                  const std::string& definition, const std::string& storageName) {
  {
    // The inner block ends this request, its response and the definition's stream before the next
    // pair is made on the same socket.
    TSocketRequest request(client.TCPSocket(), nullptr);
    TSocketResponse response(client.TCPSocket(), nullptr);
    request.SetRequestID(TRequests::DataclassAdd);
    request.AddParam("ID", Variant(classID));
    TRef<TParameters> attributes = ValuesOf({{"BASE", Variant(std::string())},
                                             {"NAME", Variant(className)},
                                             {"LABEL", Variant(className)},
                                             {"FLAGS", Variant(int32_t(0))}});
    request.AddParam("fields", Variant::FromInterface(attributes.get()));
    TStringStream text(definition);
    request.AddParam("definition", &text);
    Post(client, request, response);
  }
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(TRequests::ClassstorageAttach);
  request.AddParam("CLS", Variant(className));
  request.AddParam("STORAGE", Variant(storageName));
  request.AddParam("CREATESCH", Variant(true));
  request.AddParam("ACTV", Variant(true));
  Post(client, request, response);
}

// Fixed widths with leading zeros keep the length at 32 and give different triples different ids:
// (1, 2, 255) becomes 00000001, 00000002 and 00000000000000FF in one string.
std::string RecordID(uint32_t a, uint32_t b, uint64_t c) {
  // The 32 digits and the terminating zero need 33 bytes, so the text is never cut.
  char text[40];
  std::snprintf(text, sizeof text, "%08" PRIX32 "%08" PRIX32 "%016" PRIX64, a, b, c);
  return text;
}

namespace {

// A record request of the class and id with the values as its "fields" (none: no "fields").
void PostRecord(TSocketClientConnection& client, int32_t code, const std::string& className, const std::string& id,
                const THostValues* values, bool withUnlock) {
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(code);
  request.AddParam("CLS", Variant(className));
  request.AddParam("ID", Variant(id));
  if (withUnlock) request.AddParam("unlock", Variant(false));
  // Null and empty differ here: DeleteRecord passes null and sends no "fields", while an empty
  // vector from AddRecord or EditRecord still sends an empty list.
  TRef<TParameters> fields = values ? ValuesOf(*values) : TRef<TParameters>();
  if (fields) request.AddParam("fields", Variant::FromInterface(fields.get()));
  Post(client, request, response);
}

}  // namespace

void AddRecord(TSocketClientConnection& client, const std::string& className, const std::string& id,
               const THostValues& values) {
  PostRecord(client, TRequests::RecordAdd, className, id, &values, false);
}

void EditRecord(TSocketClientConnection& client, const std::string& className, const std::string& id,
                const THostValues& values) {
  PostRecord(client, TRequests::RecordEdit, className, id, &values, true);
}

void DeleteRecord(TSocketClientConnection& client, const std::string& className, const std::string& id) {
  PostRecord(client, TRequests::RecordDelete, className, id, nullptr, true);
}

TRef<TData> ReadRecord(TSocketClientConnection& client, const std::string& className, const std::string& id,
                       const std::string& storage) {
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(TRequests::RecordGet);
  request.AddParam("CLS", Variant(className));
  // The two parameters exclude each other: a named storage goes out without "includeArchive".
  if (storage.empty()) request.AddParam("includeArchive", Variant(false));
  else request.AddParam("storage", Variant(storage));
  request.AddParam("ID", Variant(id));
  Post(client, request, response);
  TRef<TData> set = MakeRef<TData>();
  // An answer without data, without a stream or with an empty stream gives the caller the fresh,
  // unloaded set, not an error.
  if (response.GetData()->Count() == 0) return set;
  TStream* stream = response.GetData()->Get(0)->GetStream();
  if (stream && stream->GetSize() > 0) {
    // The stream is rewound so that loading begins at its first byte, wherever reading the answer
    // left the position.
    stream->SetPosition(0);
    set->LoadFromStream(stream, dsfBinary);
  }
  return set;
}

}  // namespace kestrova
