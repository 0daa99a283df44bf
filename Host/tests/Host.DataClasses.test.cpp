// Host.DataClasses.test.cpp - the data classes of a real kestrova.server process, tried as a new
// user would through the native client connection: a plain user given "c" on SYS$CLASS and "s" on
// the grantee class adds a class with two lookups, attaches it to the node's default storage with
// its tables (records of SYS$DATA, as a user's classes are), adds and reads records, changes the definition (a field added) and has the storage
// altered and verified; a restart of the node reads the same classes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"

namespace kestrova {
namespace {

using DT = TDataClassField::DataType;

const std::string kNewbieID = "A0000000000000000000000000000001";
const std::string kCustomersID = "C0000000000000000000000000000001";
const std::string kOrdersID = "C0000000000000000000000000000002";
const std::string kCustomerID = "D0000000000000000000000000000001";

//! A request's answer: its results and its result sets.
struct TReply {
  TRef<TParameters> Results = MakeRef<TParameters>();
  std::vector<TRef<TData>> Sets;
};

//! One value or stream parameter of a request.
struct TParam {
  TParam(std::string name, Variant value) : Name(std::move(name)), Value(std::move(value)) {}
  TParam(std::string name, const char* text) : Name(std::move(name)), Value(Variant(std::string(text))) {}
  TParam(std::string name, const std::string& text) : Name(std::move(name)), Value(Variant(text)) {}
  std::string Name;
  Variant Value;
  //! Sent as the stream's bytes, as the client sends a definition.
  const std::string* Stream = nullptr;
};

TParam StreamParam(const std::string& name, const std::string& bytes) {
  TParam p(name, Variant());
  p.Stream = &bytes;
  return p;
}

TReply Call(TSocketClientConnection& client, int32_t code, const std::vector<TParam>& params) {
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(code);
  std::vector<std::unique_ptr<TStringStream>> streams;
  for (const TParam& p : params) {
    if (!p.Stream) {
      request.AddParam(p.Name, p.Value);
      continue;
    }
    streams.push_back(std::make_unique<TStringStream>(*p.Stream));
    request.AddParam(p.Name, streams.back().get());
  }
  client.PostRequest(&request, &response, true, false);
  TReply reply;
  reply.Results->Assign(TRef<IParameters>(response.GetResults()));
  for (int32_t i = 0; i < response.GetData()->Count(); ++i) {
    TRef<TData> set = MakeRef<TData>();
    TStream* stream = response.GetData()->Get(i)->GetStream();
    stream->SetPosition(0);
    // An empty attachment is an empty result set (a statement that returns no rows).
    if (stream->GetSize() > 0) set->LoadFromStream(stream, dsfBinary);
    reply.Sets.push_back(set);
  }
  return reply;
}

std::string Fields(const std::vector<std::pair<std::string, Variant>>& values) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const auto& [name, value] : values) list->Add(name, value);
  return list->ToString();
}

TClassField* AddField(TClassFields& fields, const std::string& name, DT type = DT::dtVarString, int32_t size = 64) {
  TClassField* field = fields.Add();
  field->SetName(name);
  field->SetDataType(type);
  if (type == DT::dtVarString || type == DT::dtFixString) field->SetSize(size);
  return field;
}

void AddLookup(TClassFields& fields, const std::string& name, const std::string& dataClass) {
  TClassField* field = AddField(fields, name, DT::dtFixString, 32);
  field->SetKind(TDataClassField::Kind::LookUp);
  field->GetLookUp()->SetDataClass(dataClass);
  field->GetLookUp()->SetKeyField("ID");
  AddField(*field->GetLookUp()->GetFields(), "NAME");
}

std::string OrdersDefinition(bool withNote) {
  TClassDefinition definition;
  definition.SetName("ORDERS");
  TClassFields& fields = *definition.GetFields();
  AddField(fields, "TITLE");
  AddLookup(fields, "CUSTOMER", "CUSTOMERS");
  AddLookup(fields, "OWNER", "SYS$GRANTEE");
  if (withNote) AddField(fields, "NOTE");
  return definition.ToString();
}

std::string CustomersDefinition() {
  TClassDefinition definition;
  definition.SetName("CUSTOMERS");
  AddField(*definition.GetFields(), "NAME");
  return definition.ToString();
}

// The first value of the first row of a statement root runs on the system storage.
std::string Sql(TSocketClientConnection& root, const std::string& sql) {
  TReply reply = Call(root, TRequests::RecordQueryRunsql, {{"storage", "SYSTEM"}, {"sql", sql}});
  if (reply.Sets.empty() || reply.Sets[0]->GetRecordsCount() == 0) return "(none)";
  return V2Str(reply.Sets[0]->GetValue(0, 0));
}

// The ids of the records of a class the client reads, with the column asked for, "id=value".
std::vector<std::string> Records(TSocketClientConnection& client, const std::string& className,
                                 const std::string& column) {
  TReply reply = Call(client, TRequests::RecordRead, {{"CLS", className}});
  std::vector<std::string> out;
  if (reply.Sets.empty()) return out;
  for (int32_t r = 0; r < reply.Sets[0]->GetRecordsCount(); ++r)
    out.push_back(V2Str(reply.Sets[0]->GetValueByName(r, "ID")) + "=" + V2Str(reply.Sets[0]->GetValueByName(r, column)));
  return out;
}

void AddClass(TSocketClientConnection& client, const std::string& id, const std::string& name,
              const std::string& definition) {
  Call(client, TRequests::DataclassAdd,
       {{"ID", id},
        {"fields", Fields({{"BASE", Variant(std::string("SYS$DATA"))},
                           {"NAME", Variant(name)},
                           {"LABEL", Variant(name + " label")},
                           {"FLAGS", Variant(int32_t{0})}})},
        StreamParam("definition", definition)});
}

void Attach(TSocketClientConnection& client, const std::string& name) {
  Call(client, TRequests::ClassstorageAttach,
       {{"CLS", name}, {"STORAGE", "SYSTEM"}, {"CREATESCH", Variant(true)}, {"ACTV", Variant(true)}});
}

TEST(HostDataClasses, ANewUserAddsAttachesFillsAndChangesAClassAndARestartReadsItBack) {
  THostNode::RegisterClientTables();
  THostNode node;
  node.Start();
  auto root = node.ConnectAsRoot();
  // The newcomer: a user who may create classes and administer storages, nothing else.
  Call(*root, TRequests::GranteeAdd, {{"ID", kNewbieID}, {"NAME", "newbie"}, {"LABEL", "Newbie"}, {"TYP", Variant(int32_t{1})}});
  Call(*root, TRequests::GranteePasswordReset, {{"ID", kNewbieID}, {"PWD", CryptPassword("first steps")}});
  Sql(*root, "update SYS$ACL set ACL = 'admin:Full;dev:Full;newbie:c' where ID = '00000000000000000000000000000000'");
  Sql(*root, "update SYS$ACL set ACL = 'admin:Full;newbie:s' where ID = '00000000000000000000000000000004'");
  // The class the newcomer's orders look up, root's, with one record.
  AddClass(*root, kCustomersID, "CUSTOMERS", CustomersDefinition());
  Attach(*root, "CUSTOMERS");
  Call(*root, TRequests::RecordAdd, {{"CLS", "CUSTOMERS"}, {"ID", kCustomerID}, {"fields", Fields({{"NAME", Variant(std::string("Ada"))}})}});

  auto newbie = node.ConnectAs("newbie", "first steps");
  AddClass(*newbie, kOrdersID, "ORDERS", OrdersDefinition(false));
  TReply attached = Call(*newbie, TRequests::ClassstorageAttach,
                         {{"CLS", "ORDERS"}, {"STORAGE", "SYSTEM"}, {"CREATESCH", Variant(true)}, {"ACTV", Variant(true)}});
  EXPECT_EQ(Sql(*root, "select STATE from SYS$CLASS_STORAGE where CLS = '" + kOrdersID + "'"), "V")
      << V2Str(attached.Results->Value("VERIFY", Variant()));
  // Its two lookups are its dependencies.
  TReply dependencies = Call(*newbie, TRequests::DataclassDependencyRead,
                             {{"CLASS_NAME", "ORDERS"}, {"DEPEND_RELATION", Variant(int32_t{0})}});
  ASSERT_EQ(dependencies.Sets.size(), 1u);
  ASSERT_EQ(dependencies.Sets[0]->GetRecordsCount(), 2);
  EXPECT_EQ(V2Str(dependencies.Sets[0]->GetValueByName(0, "REF_CLASS_NAME")), "CUSTOMERS");
  EXPECT_EQ(V2Str(dependencies.Sets[0]->GetValueByName(1, "REF_CLASS_NAME")), "SYS$GRANTEE");

  const std::string first = "E0000000000000000000000000000001", second = "E0000000000000000000000000000002";
  Call(*newbie, TRequests::RecordAdd,
       {{"CLS", "ORDERS"},
        {"ID", first},
        {"fields", Fields({{"TITLE", Variant(std::string("first order"))},
                           {"CUSTOMER", Variant(kCustomerID)},
                           {"OWNER", Variant(kNewbieID)}})}});
  EXPECT_EQ(Records(*newbie, "ORDERS", "TITLE"), std::vector<std::string>{first + "=first order"});

  // A field the class does not have is the caller's mistake, told by its name; nothing is written.
  const std::string unsent = "E00000000000000000000000000000FF";
  for (const auto& [code, id] : {std::pair{TRequests::RecordAdd, unsent}, std::pair{TRequests::RecordEdit, first}}) {
    SCOPED_TRACE(code);
    std::string error = "no error";
    try {
      Call(*newbie, code,
           {{"CLS", "ORDERS"},
            {"ID", id},
            {"fields", Fields({{"TITLE", Variant(std::string("changed"))}, {"WEIGHT", Variant(3)}})}});
    } catch (const EBaseError& e) {
      error = e.Message();
    }
    EXPECT_NE(error.find("is malformed"), std::string::npos) << error;
    EXPECT_NE(error.find("WEIGHT"), std::string::npos) << error;
    EXPECT_NE(error.find("ORDERS"), std::string::npos) << error;
  }
  EXPECT_EQ(Records(*newbie, "ORDERS", "TITLE"), std::vector<std::string>{first + "=first order"});

  // A field added: the edit records its verification, which finds the field missing until the
  // storage is altered for it; then the attachment is valid again and the field takes values.
  Call(*newbie, TRequests::DataclassEdit,
       {{"ID", kOrdersID},
        {"VER", ""},
        {"fields", Fields({{"LABEL", Variant(std::string("Orders with notes"))}})},
        StreamParam("definition", OrdersDefinition(true))});
  EXPECT_NE(Sql(*root, "select STATE from SYS$CLASS_STORAGE where CLS = '" + kOrdersID + "'"), "V");
  EXPECT_NE(Sql(*root, "select VERIFY from SYS$CLASS_STORAGE where CLS = '" + kOrdersID + "'").find("NOTE"),
            std::string::npos);
  Call(*newbie, TRequests::ClassstorageAlter,
       {{"CLS", "ORDERS"},
        {"STORAGE", "SYSTEM"},
        {"FIELDS", TVarUtils::StringArrayToVariantArray({"NOTE"})},
        {"INDICES", TVarUtils::StringArrayToVariantArray({})}});
  EXPECT_EQ(Sql(*root, "select STATE from SYS$CLASS_STORAGE where CLS = '" + kOrdersID + "'"), "V");
  Call(*newbie, TRequests::RecordAdd,
       {{"CLS", "ORDERS"},
        {"ID", second},
        {"fields", Fields({{"TITLE", Variant(std::string("second order"))},
                           {"CUSTOMER", Variant(kCustomerID)},
                           {"NOTE", Variant(std::string("with a note"))}})}});
  EXPECT_EQ(Records(*newbie, "ORDERS", "NOTE"), (std::vector<std::string>{first + "=", second + "=with a note"}));

  // The metadata of the class as the client's cache reads it.
  TReply meta = Call(*newbie, TRequests::DataclassMetadata, {{"ID", kOrdersID}});
  TRef<TClassMetadatas> metadata = MakeRef<TClassMetadatas>();
  metadata->FromString(V2Str(meta.Results->Value("meta")));
  ASSERT_EQ(metadata->Count(), 1);
  EXPECT_EQ(metadata->Get(0)->GetDefinition(), OrdersDefinition(true));

  // Another plain user may neither change the class nor read its records.
  Call(*root, TRequests::GranteeAdd, {{"ID", "A0000000000000000000000000000002"}, {"NAME", "other"}, {"TYP", Variant(int32_t{1})}});
  Call(*root, TRequests::GranteePasswordReset, {{"ID", "A0000000000000000000000000000002"}, {"PWD", CryptPassword("other")}});
  auto other = node.ConnectAs("other", "other");
  EXPECT_THROW(Call(*other, TRequests::DataclassScript, {{"ID", kOrdersID}, {"SCRIPT", "x"}}), EBaseError);
  EXPECT_THROW(Records(*other, "ORDERS", "TITLE"), EBaseError);

  // The node started again holds the same classes and records.
  root.reset();
  newbie.reset();
  other.reset();
  ASSERT_EQ(node.Stop(), 0) << node.StandardError();
  node.Start();
  newbie = node.ConnectAs("newbie", "first steps");
  TReply again = Call(*newbie, TRequests::DataclassMetadata, {});
  metadata->FromString(V2Str(again.Results->Value("meta")));
  std::vector<std::string> ids;
  for (int32_t i = 0; i < metadata->Count(); ++i) ids.push_back(metadata->Get(i)->GetID());
  EXPECT_NE(std::find(ids.begin(), ids.end(), kCustomersID), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), kOrdersID), ids.end());
  EXPECT_EQ(Records(*newbie, "ORDERS", "NOTE"), (std::vector<std::string>{first + "=", second + "=with a note"}));
  newbie.reset();
  EXPECT_EQ(node.Stop(), 0) << node.StandardError();
}

}  // namespace
}  // namespace kestrova
