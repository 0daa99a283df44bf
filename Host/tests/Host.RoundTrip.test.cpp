// Host.RoundTrip.test.cpp - a node filled through its requests comes back whole through an export
// folder: a first-started kestrova.server gets grantees, a group and rights, a class with fields of
// every kind and records, one derived from it, a document class that monitors access with a
// version and its file in the built-in archive, and a right granted on a record; "--export" writes it, a second installation is
// created from the folder ("--init-db") and its archive seeded ("--init-archive"); its own export
// then holds the same rows, the files are the same under their archive ids, and the second node
// serves the records and the file through requests, the users logging in with their passwords.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.FileTransfer.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using DT = TDataClassField::DataType;
using R = TRequests;

const std::string kClerk = "A0000000000000000000000000000001";
const std::string kClerks = "A0000000000000000000000000000002";
const std::string kCustomers = "C0000000000000000000000000000001";
const std::string kVips = "C0000000000000000000000000000002";
const std::string kContracts = "C0000000000000000000000000000003";
const std::string kCustomer = "D0000000000000000000000000000001";
const std::string kVip = "D0000000000000000000000000000002";
const std::string kContract = "D0000000000000000000000000000003";
const std::string kContent = std::string("%PDF contract\0\xff\n", 17);

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

//! A request's answer: its results and its result sets.
struct TReply {
  TRef<TParameters> Results = MakeRef<TParameters>();
  std::vector<TRef<TData>> Sets;
  std::vector<std::string> Attachments;
};

TReply Call(TSocketClientConnection& client, int32_t code, const std::vector<std::pair<std::string, Variant>>& params,
            const std::vector<std::string>& attachments = {}) {
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(code);
  for (const auto& [name, value] : params) request.AddParam(name, value);
  for (const std::string& bytes : attachments) {
    auto* stream = new TMemoryStream();
    stream->WriteString(bytes);
    stream->SetPosition(0);
    request.GetData()->Add(stream, true, true);
  }
  try {
    client.PostRequest(&request, &response, true, false);
  } catch (const std::exception& e) {
    throw std::runtime_error("request " + std::to_string(code) + ": " + e.what());
  }
  TReply reply;
  reply.Results->Assign(TRef<IParameters>(response.GetResults()));
  for (int32_t i = 0; i < response.GetData()->Count(); ++i) {
    TStream* stream = response.GetData()->Get(i)->GetStream();
    stream->SetPosition(0);
    reply.Attachments.push_back(StreamToBytes(*stream));
    TRef<TData> set = MakeRef<TData>();
    stream->SetPosition(0);
    if (code != R::DocumentFile && stream->GetSize() > 0) set->LoadFromStream(stream, dsfBinary);
    reply.Sets.push_back(set);
  }
  return reply;
}

std::string Fields(const std::vector<std::pair<std::string, Variant>>& values) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const auto& [name, value] : values) list->Add(name, value);
  return list->ToString();
}

TClassField* AddField(TClassFields& fields, const std::string& name, DT type = DT::dtVarString) {
  TClassField* field = fields.Add();
  field->SetName(name);
  field->SetDataType(type);
  if (type == DT::dtVarString || type == DT::dtFixString) field->SetSize(type == DT::dtFixString ? 32 : 100);
  return field;
}

std::string Definition(const std::string& name, const std::function<void(TClassFields&)>& fields) {
  TClassDefinition definition;
  definition.SetName(name);
  fields(*definition.GetFields());
  return definition.ToString();
}

void AddClass(TSocketClientConnection& client, const std::string& id, const std::string& name, const std::string& base,
              int32_t flags, const std::string& definition) {
  auto* stream = new TStringStream(definition);
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(R::DataclassAdd);
  request.AddParam("ID", Variant(id));
  request.AddParam("fields", Variant(Fields({{"BASE", Variant(base)}, {"NAME", Variant(name)}, {"LABEL", Variant(name)},
                                              {"FLAGS", Variant(flags)}})));
  request.AddParam("definition", stream);
  client.PostRequest(&request, &response, true, false);
  delete stream;
  Call(client, R::ClassstorageAttach,
       {{"CLS", Variant(name)}, {"STORAGE", Variant("SYSTEM")}, {"CREATESCH", Variant(true)}, {"ACTV", Variant(true)}});
}

// A value with its kind: texts byte for byte, dates to the millisecond, doubles exactly.
std::string Tagged(const Variant& v) {
  if (v.IsEmpty() || v.IsNull()) return "null";
  if (v.IsString()) return "T:" + V2Str(v);
  if ((v.Type() & varTypeMask) == varDate) return "D:" + std::to_string(std::llround(V2DateTime(v) * 86400000.0));
  if (v.IsFloat()) {
    const double d = VarToDouble(v);
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    return "F:" + std::to_string(bits);
  }
  if (v.IsOrdinal()) return "I:" + std::to_string(V2Int64(v));
  return "?:" + V2Str(v);
}

// The rows of an exported result set, each as the text of its fields and tagged values, sorted: row
// order does not matter. The row of the identifier skippedID is left out, or only its field
// skippedField when one is named.
std::vector<std::string> RowsOf(const std::string& path, const std::string& skippedID = {},
                                const std::string& skippedField = {}) {
  TRef<TData> data = MakeRef<TData>();
  TFileStream file(path, fmOpenRead);
  data->LoadFromStream(&file, dsfXML);
  std::vector<std::string> rows;
  TStringList* fields = data->GetFields();
  for (int32_t r = 0; r < data->GetRecordsCount(); ++r) {
    const bool skipped = !skippedID.empty() && V2Str(data->GetValueByName(r, "ID")) == skippedID;
    if (skipped && skippedField.empty()) continue;
    std::string row;
    for (int32_t f = 0; f < data->GetFieldsCount(); ++f)
      if (!(skipped && SameText((*fields)[f], skippedField))) row += (*fields)[f] + "=" + Tagged(data->GetValue(r, f)) + ";";
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

//! Runs the program with the arguments on the node's installation (a copy, on the node's own data
//! folder); the exit code, its output in out.
int Admin(const THostNode& node, const std::vector<std::string>& arguments, std::string& out) {
  THostNode admin({.Arguments = arguments});
  fs::remove_all(admin.Folder());
  fs::copy(node.Folder(), admin.Folder(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const int code = admin.Run();
  out = admin.StandardOutput() + admin.StandardError();
  return code;
}

TEST(HostRoundTrip, ANodeFilledThroughItsRequestsComesBackWholeOnANewNodeThatServesIt) {
  THostNode::RegisterClientTables();
  THostNode first;
  first.Start();
  {
    auto root = first.ConnectAsRoot();
    Call(*root, R::GranteeAdd, {{"ID", Variant(kClerk)}, {"NAME", Variant("clerk")}, {"LABEL", Variant("Zoë «Clerk»")},
                                {"TYP", Variant(int32_t{1})}});
    Call(*root, R::GranteePasswordReset, {{"ID", Variant(kClerk)}, {"PWD", Variant(CryptPassword("clerk's own"))}});
    Call(*root, R::GranteeAdd, {{"ID", Variant(kClerks)}, {"NAME", Variant("clerks")}, {"TYP", Variant(int32_t{2})}});
    Call(*root, R::GranteeRelationAdd, {{"GRANTEE", Variant(kClerk)}, {"GRANTEE_PARENT", Variant(kClerks)}});

    AddClass(*root, kCustomers, "CUSTOMERS", "SYS$DATA", 0, Definition("CUSTOMERS", [](TClassFields& f) {
               AddField(f, "NAME");
               AddField(f, "BORN", DT::dtDateTime);
               AddField(f, "SCORE", DT::dtDouble);
               AddField(f, "N", DT::dtInteger);
             }));
    AddClass(*root, kVips, "VIPS", "CUSTOMERS", 0, Definition("VIPS", [](TClassFields& f) { AddField(f, "LEVEL"); }));
    // A document class that monitors access (flags: files, access), with a lookup of a customer.
    AddClass(*root, kContracts, "CONTRACTS", "SYS$DATA", (1 << 9) | (1 << 12), Definition("CONTRACTS", [](TClassFields& f) {
               AddField(f, "TITLE");
               TClassField* lookup = AddField(f, "CUSTOMER", DT::dtFixString);
               lookup->SetKind(TDataClassField::Kind::LookUp);
               lookup->GetLookUp()->SetDataClass("CUSTOMERS");
               lookup->GetLookUp()->SetKeyField("ID");
               AddField(*lookup->GetLookUp()->GetFields(), "NAME");
             }));

    Call(*root, R::RecordAdd, {{"CLS", Variant("CUSTOMERS")}, {"ID", Variant(kCustomer)},
                               {"fields", Variant(Fields({{"NAME", Variant("Müller & Søn")},
                                                          {"BORN", Variant::FromDate(46000.5 + 0.123 / 86400.0)},
                                                          {"SCORE", Variant(0.1 + 0.2)},
                                                          {"N", Variant(int32_t{-7})}}))}});
    Call(*root, R::RecordAdd, {{"CLS", Variant("VIPS")}, {"ID", Variant(kVip)},
                               {"fields", Variant(Fields({{"NAME", Variant("日本")}, {"LEVEL", Variant("gold")}}))}});
    TRef<TFileTransfer> files = MakeRef<TFileTransfer>();
    TFileTransferItem* item = files->AddFile("F1", "contract.pdf", "", "", 0, 0, "", 0, 1, "insert", "", {}, "", "");
    item->fLargeDataIndex = 0;
    Call(*root, R::DocumentAdd,
         {{"CLS", Variant("CONTRACTS")}, {"ID", Variant(kContract)}, {"CHECKIN", Variant(true)},
          {"fields", Variant(Fields({{"TITLE", Variant("the contract")}, {"CUSTOMER", Variant(kCustomer)}}))},
          {"files", Variant(files->ToString())}},
         {kContent});
    Call(*root, R::RecordMarkread, {{"CLS", Variant("CONTRACTS")}, {"ID", Variant(kContract)}});
    Call(*root, R::RightGrant, {{"CLASS", Variant("CUSTOMERS")}, {"ID", Variant(kCustomer)}, {"GRANTEE", Variant(kClerks)},
                                {"ACL", Variant("w")}});
  }
  ASSERT_EQ(first.Stop(), 0);

  const std::string folder = first.Folder() + "/backup", again = first.Folder() + "/again";
  std::string out;
  ASSERT_EQ(Admin(first, {"--export", folder}, out), 0) << out;

  THostNode second;
  ASSERT_EQ(Admin(second, {"--init-db", folder}, out), 0) << out;
  EXPECT_NE(out.find("Initializing Database Done."), std::string::npos) << out;
  ASSERT_EQ(Admin(second, {"--init-archive", folder}, out), 0) << out;
  EXPECT_NE(out.find("Initializing Archive Done."), std::string::npos) << out;
  ASSERT_EQ(Admin(second, {"--export", again}, out), 0) << out;

  // Every exported table holds the same rows; the system storage's own row is the new node's, and
  // root has the new password of its creation.
  const std::string list = ReadFile(folder + "/table.list");
  EXPECT_EQ(ReadFile(again + "/table.list"), list);
  for (const char* table : {"CUSTOMERS", "VIPS", "CONTRACTS", "SYS$DATA$V", "SYS$DATA$F", "SYS$DATA$A", "SYS$GRANTEE"})
    EXPECT_NE(list.find(std::string(table) + "\n"), std::string::npos) << table << "\n" << list;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".xml") continue;
    const std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    if (name == "SYS$STORAGE.xml")
      EXPECT_EQ(RowsOf(entry.path(), std::string(32, '0')), RowsOf(again + "/" + name, std::string(32, '0')));
    else if (name == "SYS$GRANTEE.xml")
      EXPECT_EQ(RowsOf(entry.path(), "00000000000000000000000000000001", "PWD"),
                RowsOf(again + "/" + name, "00000000000000000000000000000001", "PWD"));
    else
      EXPECT_EQ(RowsOf(entry.path()), RowsOf(again + "/" + name));
  }
  // The right granted on the customer's record went out with the rows.
  bool granted = false;
  for (const std::string& row : RowsOf(folder + "/SYS$ACL.xml")) granted = granted || row.find("T:" + kCustomer) != std::string::npos;
  EXPECT_TRUE(granted);
  // Every document file is byte for byte the same under its archive id.
  size_t archived = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder + "/archive")) {
    if (!entry.is_regular_file() || entry.path().filename() == "type.date") continue;
    const std::string relative = fs::relative(entry.path(), folder).string();
    EXPECT_EQ(ReadFile(again + "/" + relative), ReadFile(entry.path())) << relative;
    ++archived;
  }
  // The contract's file, and the "index.mjs" of the runner application, the example and the
  // container application that the node's first start stored.
  EXPECT_EQ(archived, 4u);

  // The second node serves the records and the file; the clerk logs in with her password.
  second.Start();
  auto root = second.ConnectAsRoot();
  TReply customers = Call(*root, R::RecordRead, {{"CLS", Variant("CUSTOMERS")}});
  ASSERT_EQ(customers.Sets.size(), 1u);
  ASSERT_EQ(customers.Sets[0]->GetRecordsCount(), 2) << "the customer and the VIP";
  TRef<TData> files = MakeRef<TData>();
  TFileStream stored(folder + "/SYS$DATA$F.xml", fmOpenRead);
  files->LoadFromStream(&stored, dsfXML);
  ASSERT_EQ(files->GetRecordsCount(), 4);
  int32_t contract = -1;
  for (int32_t i = 0; i < files->GetRecordsCount(); ++i)
    if (V2Str(files->GetValueByName(i, "NAME")) != "index.mjs") contract = contract < 0 ? i : -2;
  ASSERT_GE(contract, 0) << "one file that is no application module";
  TReply file = Call(*root, R::DocumentFile,
                     {{"CLS", Variant("CONTRACTS")}, {"ARCHID", Variant(V2Str(files->GetValueByName(contract, "ARCHID")))}});
  ASSERT_EQ(file.Attachments.size(), 1u);
  EXPECT_EQ(file.Attachments[0], kContent);
  EXPECT_NO_THROW(second.ConnectAs("clerk", "clerk's own"));
  EXPECT_EQ(second.Stop(), 0);
}

}  // namespace
}  // namespace kestrova
