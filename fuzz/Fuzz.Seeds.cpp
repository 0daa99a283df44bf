// Fuzz.Seeds.cpp - writes the seed corpus of every fuzz target with the project's own writers,
// one folder per target under "seeds" of the folder given on the command line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.FileTransfer.h"
#include "Common.NamedProperties.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Query.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.IniFile.h"
#include "Common.ServerMessage.h"
#include "Common.Settings.h"
#include "Common.Sorting.h"
#include "Common.Summary.h"
#include "Common.UserStatistics.h"
#include "Common.Utils.Crypto.h"
#include "Common.ZipProtected.h"
#include "Fuzz.Objects.h"
#include "Fuzz.Records.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.Request.h"
#include "Socket.Server.HTTP.h"
#include "Socket.TCPConnection.h"
#include "v8.websocket.client.Frames.h"
#include "v8.websocket.server.Frames.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

fs::path gRoot;

// seeds/<target>/<name>, and the target's empty work folder beside (work/<target>), where a run
// keeps the inputs it finds.
void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(gRoot / "seeds" / target);
  fs::create_directories(gRoot / "work" / target);
  // An existing seed of that name is overwritten, so a new run refreshes the corpus in place.
  std::ofstream(gRoot / "seeds" / target / name, std::ios::binary) << bytes;
}

// Reads the whole file without any translation. A file that cannot be opened gives an empty
// string, not an error.
std::string FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Writes three shapes in each form: a filled object with two levels of children, an object still
// at its initial values, and a bare list of one childless object. These match ReadDocument, which
// reads an input once into an object and once into a list.
void SerializerSeeds() {
  TRef<fuzz::TFuzzEvery> sample = fuzz::SampleObject(2);
  fuzz::TFuzzEvery empty;
  fuzz::TFuzzList list;
  list.fItems.push_back(fuzz::SampleObject(0));
  // Each row needs four option values, because the loop below takes exactly four. The first one
  // also serves for the empty object and the list.
  const struct {
    const char* target;
    TSerializationOptions options[4];
  } forms[] = {{"Serialization.JSON", {33, 39, 33 | soPrettyJSON | soSignature, 295}},
               {"Serialization.XML", {16, 22, 23, 17}},
               {"Serialization.Binary", {8, 8, 8, 8}}};
  for (const auto& form : forms) {
    for (int i = 0; i < 4; ++i) Seed(form.target, "sample" + std::to_string(i), ObjectToString(sample.get(), form.options[i]));
    Seed(form.target, "empty", ObjectToString(&empty, form.options[0]));
    Seed(form.target, "list", ObjectToString(&list, form.options[0]));
  }
}

// Five columns of different value types in three rows; row 2, for example, holds 2, "row 2", the
// date 45002.25, 3.0 and true. The same rows are then written in all three forms.
void DataSeeds() {
  TRef<TData> data = MakeRef<TData>();
  data->GetFields()->SetCommaText("id,name,when,amount,flag");
  data->SetRecordsCount(3);
  for (int32_t r = 0; r < 3; ++r) {
    data->SetValue(r, 0, Variant(int32_t(r)));
    data->SetValue(r, 1, Variant("row " + std::to_string(r)));
    data->SetValue(r, 2, Variant::FromDate(45000.25 + r));
    data->SetValue(r, 3, Variant(r * 1.5));
    data->SetValue(r, 4, Variant(r % 2 == 0));
  }
  const char formats[] = {0, 1, 2};  // binary, XML, JSON as the target reads the first byte
  const TDataSerializationFormat kinds[] = {dsfBinary, dsfXML, dsfJson};
  // The target strips the first byte and reads the rest as the stream. The byte is added through
  // std::string(1, c), since a zero byte in a plain literal would count as its end and add
  // nothing.
  for (int i = 0; i < 3; ++i) {
    TMemoryStream out;
    data->SaveToStream(&out, kinds[i]);
    Seed("Data", "data" + std::to_string(i), std::string(1, formats[i]) + out.Bytes());
  }
}

// The indices 0 to 8 below follow the order of the table in FuzzRecordFields(), from ID to ACL. A
// field inserted or moved there shifts them, and values would then land in fields of another type.
void RecordSeeds() {
  TRef<TClassFields> fields = fuzz::FuzzRecordFields();
  TRef<fuzz::TFuzzRecords> list = MakeRef<fuzz::TFuzzRecords>(nullptr, fields.get());
  for (int32_t r = 0; r < 3; ++r) {
    TRef<TRecord> record = list->Append(list->CreateRecord(), false, true, true);
    record->InternalSetValueByIndex(0, Variant("ID" + std::to_string(r)), false);
    record->InternalSetValueByIndex(1, Variant("text \xC3\xA4 " + std::to_string(r)), false);
    // Gives -1, 0 and 1, so both signs and zero occur.
    record->InternalSetValueByIndex(2, Variant(int32_t(r - 1)), false);
    // Gives 2 to the power of 40, 41 and 42, which do not fit in 32 bits. The cast comes before
    // the shift, as shifting a 32-bit int that far is undefined.
    record->InternalSetValueByIndex(3, Variant(int64_t(1) << (40 + r)), false);
    record->InternalSetValueByIndex(4, Variant(r * 0.75), false);
    record->InternalSetValueByIndex(5, Variant::FromDate(45000.25 + r), false);
    record->InternalSetValueByIndex(6, Variant(r % 2 == 0), false);
    // The length of 2 keeps the leading zero byte; the row number follows as a digit, so row 1
    // holds the bytes 00 01 31.
    record->InternalSetValueByIndex(7, Variant::FromBytes(std::string("\x00\x01", 2) + std::to_string(r)), false);
    record->InternalSetValueByIndex(8, Variant("anna:c,w"), false);
  }
  const TClassFieldAttributes every{faSystem, faValue, faAccess};
  const TDataSerializationFormat kinds[] = {dsfBinary, dsfXML, dsfJson, dsfJS};
  // The first byte as the target reads it: the form, and 4 for a single record.
  for (char k = 0; k < 4; ++k) {
    for (bool meta : {true, false}) {
      TMemoryStream out;
      list->SaveToStream(out, kinds[int(k)], meta, every);
      Seed("Records", "list" + std::to_string(k) + (meta ? "m" : ""), std::string(1, k) + out.Bytes());
      TMemoryStream one;
      // The middle record: ID1, with 0 in NUM and false in FLAG.
      list->Get(1)->SaveToStream(one, kinds[int(k)], meta, every);
      Seed("Records", "record" + std::to_string(k) + (meta ? "m" : ""), std::string(1, char(k | 4)) + one.Bytes());
    }
  }
}

// Both archives use the same path one after the other, so the first must be read back before the
// second is written.
void ZipSeeds() {
  const std::string path = Environment().TemporaryDir() + "seed.zip";
  {
    TEncryptedZipFile zip("");
    zip.Open(path, TZipMode::zmWrite);
    zip.AddBytes("stored text", "stored.txt", zcStored);
    // The long run of one letter compresses well, so the stored size differs widely from the
    // original size of 5008 bytes.
    zip.AddBytes(std::string(5000, 'z') + "deflated", "dir/deflated.txt", zcDeflate);
    // In a ZIP archive a name that ends in a slash stands for a folder; it has no content.
    zip.AddBytes("", "folder/", zcStored);
    // A ZIP archive ends with its central directory, so it has to be closed before its bytes are
    // read.
    zip.Close();
  }
  Seed("Zip", "plain", FileBytes(path));
  {
    TEncryptedZipFile zip("pw");
    zip.Open(path, TZipMode::zmWrite);
    zip.AddBytes("secret text, deflated and encrypted", "secret.txt", zcDeflate);
    zip.Close();
  }
  Seed("Zip", "encrypted", FileBytes(path));
  fs::remove(path);
}

// Two seeds from two writers: the settings class, whose file is read back after the inner scope
// has released it, and the ini class, whose text is taken straight from memory.
void IniSeeds() {
  const std::string path = Environment().TemporaryDir() + "seed.ini";
  {
    TRef<TSettings> settings = MakeRef<TSettings>("fuzz", path);
    settings->SetValue("int", Variant(int32_t(42)));
    settings->SetValue("float", Variant(0.30000000000000004));
    settings->SetValue("flag", Variant(true));
    settings->SetValue("date", Variant::FromDate(45000.5));
    settings->SetValue("text", Variant("#N:looks like a number"));
    TMemoryStream bytes(std::string("\x01\x02\xFF", 3));
    settings->SetStreamValue("bytes", bytes);
    // Five billion is beyond 32 bits, and the value sits in a nested group instead of at the top
    // level.
    settings->GetSettings("Nested")->SetValue("inner", Variant(int64_t(5000000000LL)));
  }
  Seed("IniFile", "settings", FileBytes(path));
  TMemIniFile ini(path + ".2");
  ini.WriteString("Main", "Name", "Kestrova");
  ini.WriteInteger("Main", "Count", -7);
  ini.WriteFloat("Main", "Ratio", 2.5);
  ini.WriteBool("Other", "On", true);
  // The fraction .75 is 18:00, so the value has a time as well as a date.
  ini.WriteDateTime("Other", "When", 45000.75);
  Seed("IniFile", "ini", ini.GetText());
  fs::remove(path);
}

// The first byte of each seed numbers the kind of text behind it, from 0 for a query to 9 for an
// access list; the last two access lists carry 19. A number changed here must be changed where the
// target reads it, or the seed goes to the wrong reader.
void ModelSeeds() {
  TRef<TQuery> query = MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, "DOC", "", true);
  // The alias p given to PERSON here is what the select list, the conditions, the grouping and the
  // join's own condition refer to.
  query->Join("PERSON", "p", "left outer join")->On("DOC.OWNER", "p.ID");
  query->PrepareSelect(std::vector<std::string>{"DOC.NAME", "p.NAME as owner"});
  query->Where("DOC.NAME", coLike, Variant("A%"), {})->And("p.AGE", coGreaterThan, Variant(int32_t(30)), {});
  query->Or()->OpenBracket("DOC.D", coToday, Variant(), {TConditionValue::Flag::CaseInsensitive})->CloseBracket();
  query->GroupBy("p.AGE")->Having("CNT", coGreaterThan, Variant(int32_t(1)), {});
  query->OrderBy("DOC.NAME", "asc")->Limit(10)->Offset(5);
  Seed("Model", "query", std::string(1, 0) + query->ToString());
  TRef<TCondition> condition = MakeRef<TCondition>();
  condition->And()->Where("NAME", coLike, Variant("A%"), false)->OpenBracket()->Where("STATE", coIsNull, Variant(), false);
  Seed("Model", "condition", std::string(1, 1) + condition->ToString());
  TRef<TSorting> sorting = MakeRef<TSorting>();
  sorting->Add("DOC", "NAME", "desc");
  Seed("Model", "sorting", std::string(1, 2) + sorting->ToString());
  TRef<TSummary> summary = MakeRef<TSummary>();
  summary->Add("FSIZE", "max", "footer", "#,##0");
  Seed("Model", "summary", std::string(1, 3) + summary->ToString());
  // Typed in as JSON text, as are the findings below; the query, the schema and the definition are
  // built as objects and written by their own classes.
  Seed("Model", "grouping", std::string(1, 4) + R"([{"dataClass":"DOC","field":"KIND"}])");
  TRef<TSchema> schema = MakeRef<TSchema>();
  TRef<ISchemaTable> table = schema->AddCreateTable("ORDERS");
  table->AddField("ID", TDataClassField::DataType::dtFixString, 32, 0, true, Variant());
  table->AddField("AMOUNT", TDataClassField::DataType::dtNumeric, 18, 4, false, Variant(0.5));
  table->AddIndex("IX_ORDERS_AMOUNT", false, {"AMOUNT"});
  table->AddConstraint("PK_ORDERS", "ORDERS", "ID", true, false, false, "", "", scrUpdateNoAction, scrDeleteCascade);
  Seed("Model", "schema", std::string(1, 5) + schema->SaveToString());
  Seed("Model", "findings", std::string(1, 6) + R"([{"__name":"F","__kind":"mdvMissingField","__description":"d"}])");
  // The pointers that Add() returns for the field and the index are used only while the definition
  // lives, and nothing here frees them.
  TClassDefinition definition;
  definition.SetName("ORDERS");
  TClassField* field = definition.GetFields()->Add();
  field->SetName("CUSTOMER");
  field->SetDataType(TDataClassField::DataType::dtFixString);
  field->SetSize(32);
  field->SetKind(TDataClassField::Kind::LookUp);
  field->GetLookUp()->SetDataClass("CUSTOMERS");
  field->GetLookUp()->SetKeyField("ID");
  TClassIndex* index = definition.GetIndices()->Add();
  index->SetName("IX_ORDERS_CUSTOMER");
  index->SetFieldsText("CUSTOMER");
  Seed("Model", "definition", std::string(1, 7) + definition.ToString());
  TDataClassPersistence persisted;
  persisted.SetName("ORDERS");
  persisted.SetHasFiles(true);
  Seed("Model", "persisted", std::string(1, 8) + persisted.ToString());
  Seed("Model", "acl", std::string(1, 9) + "Editors:c,w,-d;root:Full;u1:+c");
  // Stored lists keep codes the class does not offer; a second sign was once kept in the code.
  Seed("Model", "acl-stored", std::string(1, 19) + "Editors:c,Lg,-zz;u1:+w,-d");
  Seed("Model", "acl-two-signs", std::string(1, 19) + "u1:+-Lg");
}

// The first byte numbers the class, 0 to 7, in the order below. Number 1 is a single parameter,
// where 0 is a whole list of them.
void ListSeeds() {
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("id", Variant(int32_t(42)));
  params->Add("name", Variant("text"), "string");
  params->Add("when", Variant::FromDate(45000.5));
  Seed("Lists", "parameters", std::string(1, 0) + params->ToString());
  Seed("Lists", "parameter", std::string(1, 1) + R"({"name":"count","value":7,"kind":"int"})");
  TRef<TServerMessage> message = MakeRef<TServerMessage>(100002, "Record changed");
  Seed("Lists", "message", std::string(1, 2) + message->ToString());
  TRef<TRecordLockInfos> locks = MakeRef<TRecordLockInfos>();
  TRef<IRecordLockInfo> lock = locks->Add();
  lock->SetCls("SYS$APP");
  lock->SetID("00000000000000000000000000100000");
  lock->SetComp("host");
  lock->SetLockDate(45000.5);
  Seed("Lists", "locks", std::string(1, 3) + locks->ToString());
  TRef<TLoggedUsers> users = MakeRef<TLoggedUsers>();
  // Adds a user without setting anything, so the seed shows an entry made up of initial values.
  users->Add();
  Seed("Lists", "users", std::string(1, 4) + users->ToString());
  TRef<TNamedProperties> named = MakeRef<TNamedProperties>();
  named->Add("color", Variant(int32_t(3)), "Colour");
  Seed("Lists", "named", std::string(1, 5) + named->ToString());
  TRef<TFileTransfer> files = MakeRef<TFileTransfer>();
  Seed("Lists", "files", std::string(1, 6) + files->ToString());
  TRef<TAttributes> attributes = MakeRef<TAttributes>();
  attributes->Add("name", Variant("value"));
  attributes->Add("number", Variant(int64_t(7)));
  Seed("Lists", "attributes", std::string(1, 7) + attributes->ToString());
}

// A connection that keeps what is written to it.
class TRecordingConnection : public TTCPConnection {
public:
  // Reports a live connection, although there is no socket behind it.
  bool Connected() override { return true; }
  void Disconnect(bool) override {}
  std::string PeerIP() override { return "127.0.0.1"; }
  std::string fBytes;

protected:
  // Appends, so a message sent in several writes ends up as one run of bytes.
  void DoWrite(const void* data, size_t size) override { fBytes.append(static_cast<const char*>(data), size); }
  // Returns 0 bytes: there is no peer to read from.
  size_t DoRead(void*, size_t, int32_t) override { return 0; }
};

// The first byte of a Socket.Frame input: the reader and the size of the pieces.
std::string FrameMode(int reader, int piece) { return std::string(1, static_cast<char>(((piece - 1) << 2) | reader)); }

void FrameSeeds() {
  // The mappings are set through a static call and so are shared by the whole process. Request 100
  // used below is registered first, and the table is cleared again at the end of the function.
  TRequestMappings::InitMappings({TRequestMapping::Create(100, "/record/add", {rmoDecodeBodyToParams})});
  TRecordingConnection wire;
  TSocketRequest request(&wire);
  request.SetRequestID(100);
  request.SetTransactionID(3);
  request.SetClientConnectionID(11);
  request.SetServerConnectionID(12);
  request.AddParam("id", Variant(int32_t(42)));
  request.AddParam("name", Variant("text"));
  // Both streams are handed over by address and stay alive beyond Send(). The third data entry,
  // "none", is added without a stream.
  TMemoryStream three(std::string("abc")), json(std::string(R"({"k":1})"));
  request.GetData()->Add(&three, true, false);
  request.GetData()->Add(&json, false, false, {}, {}, {}, false, "memory");
  request.GetData()->Add(false, "none");
  request.Send();
  // A copy, because the connection is emptied and used again for the response.
  const std::string requestBytes = wire.fBytes;
  // FrameMode keeps the reader in the low two bits and the piece size less one above them: reader
  // 0 with 64 gives 63 * 4 = 252. So sizes from 1 to 64 fit in the byte.
  Seed("Socket.Frame", "request", FrameMode(0, 64) + requestBytes);
  // Two requests back to back, fed three bytes at a time, so the reader has to find where the
  // first ends and keep what belongs to the second.
  Seed("Socket.Frame", "request-pieces", FrameMode(0, 3) + requestBytes + requestBytes);

  // Without this the response seed would begin with the bytes of the request.
  wire.fBytes.clear();
  TSocketResponse response(&wire);
  response.AddResult("success", Variant(true));
  response.SetServerTime(45000.5);
  TMemoryStream file(std::string(2000, 'f'));
  response.GetData()->Add(&file, true, false, {}, {}, {}, false, "file");
  response.Send();
  // Reader 1 with pieces of 7 gives 6 * 4 + 1 = 25 as the first byte.
  Seed("Socket.Frame", "response", FrameMode(1, 7) + wire.fBytes);

  TConnectionInfo info;
  info.fClientConnectionID = 5;
  info.fApp = "desktop";
  info.fComputer = "pc";
  info.fReason = crReconnect;
  info.fLastConnected = 45000.5;
  // Two copies with a space between them, so the reader meets a second document after the first.
  Seed("Socket.Frame", "connection-info", FrameMode(2, 5) + info.ToString() + " " + info.ToString());
  TRequestMappings::ClearMappings();
}

// HTTP requests as clients send them, several on one connection.
void HTTPSeeds() {
  // The parameter "flag" has no value, and the cookie header holds two cookies.
  const std::string get = "GET /record/add?id=7&flag HTTP/1.1\r\nHost: node\r\nAccept-Language: de-CH, en;q=0.8\r\n"
                          "Cookie: IDHTTPSESSIONID=00112233445566778899aabbccddeeff; other=1\r\n\r\n";
  // The Content-Length must equal the body's length, here 33 characters. This request is followed
  // by another in its seed, so a wrong count would shift the start of the next one.
  const std::string post = "POST /record/add HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
                           "Authorization: " + CreateBasicAuthentication("Basic", "user", "pw") +
                           "\r\nContent-Length: 33\r\n\r\n{\"a\": [1, {\"b\": null}], \"tid\": 2}";
  // The body comes as two chunks of four characters, which join to {"a": 1}. The first size line
  // carries an extension, and a trailer field follows the closing chunk of size 0.
  const std::string chunked = "PUT /record/add HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n4;x=y\r\n{\"a\"\r\n4\r\n: 1}\r\n0\r\nT: 1\r\n\r\n";
  // The Expect header asks the server for an interim answer before the body, which here follows at
  // once. The body is 49 characters long.
  const std::string internal = "POST /login HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
                               "Expect: 100-continue\r\nContent-Length: 49\r\n\r\n"
                               "{\"tid\": 9, \"params\": [{\"name\": \"a\", \"value\": 1}]}";
  // The body is the nine characters a=1&b=%20, and the OPTIONS request starts directly after them.
  // HTTP/1.0 closes the connection by default, so keep-alive is what allows a second request.
  const std::string form = "POST /module/x.js?q=1 HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 9\r\nConnection: keep-alive\r\n\r\na=1&b=%20OPTIONS * HTTP/1.1\r\nHost: n\r\n\r\n";
  // The first byte holds a number shifted left by one, with a flag in the lowest bit: 64 gives
  // 128, 2 gives 4, and 32 with the flag set gives 65 for the "redirect" seed.
  Seed("Socket.HTTP", "get", std::string(1, char(64 << 1)) + get + get);
  Seed("Socket.HTTP", "post-pieces", std::string(1, char(2 << 1)) + post + chunked);
  Seed("Socket.HTTP", "internal", std::string(1, char(16 << 1)) + internal + form);
  Seed("Socket.HTTP", "redirect", std::string(1, char((32 << 1) | 1)) + get);
}

void ClassFileSeeds() {
  TClassDefinition definition;
  definition.SetName("ORDERS");
  definition.GetFields()->Add()->SetName("QTY");
  // One text serves both seeds. The encrypted one uses the same fixed key and vector that the
  // target writes into its secrets file, so decoding it there leads back to this definition.
  const std::string text = definition.ToString();
  Seed("ClassFile", "plain", text);
  // The reader puts the marker before each input itself.
  Seed("ClassFile", "encrypted", Encrypt(text, fuzz::kFuzzKey, fuzz::kFuzzIV));
}

// Each seed comes from the encoder that belongs to a decoder the target calls, so the inputs get
// past the first format checks and changes to them reach deeper code.
void CryptoSeeds() {
  Seed("Crypto", "encrypted", Encrypt(std::string("some text to hide"), fuzz::kFuzzKey, fuzz::kFuzzIV));
  Seed("Crypto", "password", CryptPassword("s3cret"));
  Seed("Crypto", "base64", Base64Encode("bytes \x01\x02\xFF of any kind"));
  Seed("Crypto", "token", EncodeLoginToken("user", "password"));
}

// Client frames, masked as a client sends them (a fragment without FIN); the first byte of each
// seed is the piece size the target feeds.
std::string Masked(TWebSocketOpcode opcode, std::string_view payload, bool final = true) {
  // The mask is a fixed four-byte key, so the same payload gives the same seed on every run.
  std::string frame = WebSocketMaskedFrame(opcode, payload, "\x12\x34\x56\x78");
  // The top bit of a frame's first byte is FIN. Clearing it turns 0x81, a complete text frame,
  // into 0x01, a fragment with more to come.
  if (!final) frame[0] = static_cast<char>(frame[0] & 0x7F);
  return frame;
}

void WebSocketSeeds() {
  const std::string request = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1+1"}})";
  Seed("WebSocket", "message", "\x07" + Masked(TWebSocketOpcode::Text, request));
  // A ping stands between the two fragments, which the protocol allows for control frames. The
  // joined text is {"id":2,"method":"Debugger.resume"}.
  Seed("WebSocket", "fragments",
       "\x03" + Masked(TWebSocketOpcode::Text, "{\"id\":2,", false) + Masked(TWebSocketOpcode::Ping, "p") +
           Masked(TWebSocketOpcode::Continuation, "\"method\":\"Debugger.resume\"}"));
  // A payload above 125 bytes needs the extended length field, so 300 takes the 16-bit form.
  Seed("WebSocket", "long", "\x10" + Masked(TWebSocketOpcode::Text, std::string(300, 'x')));
  // The bytes 03 E8 are the status code 1000, normal closure, in network order, followed by the
  // reason. A piece size of 1 feeds the frame byte by byte.
  Seed("WebSocket", "close", "\x01" + Masked(TWebSocketOpcode::Close, std::string("\x03\xE8", 2) + "bye"));
}

// Server frames as the WebSocket client reads them; the first byte of each seed is the piece size.
void WebSocketClientSeeds() {
  const std::string reply = R"({"id":1,"result":{"result":{"type":"number","value":2}}})";
  Seed("WebSocket.Client", "text", "\x07" + WebSocketFrame(TWebSocketOpcode::Text, reply));
  // Covers control frames with and without a payload; the close frame at the end carries no status
  // code.
  Seed("WebSocket.Client", "controls",
       "\x03" + WebSocketFrame(TWebSocketOpcode::Ping, "abc") + WebSocketFrame(TWebSocketOpcode::Pong, "") +
           WebSocketFrame(TWebSocketOpcode::Binary, "\x01\xE9") + WebSocketFrame(TWebSocketOpcode::Close, ""));
  Seed("WebSocket.Client", "long", "\x10" + WebSocketFrame(TWebSocketOpcode::Text, std::string(300, 'x')));
  // The payload length is zero, so the frame is complete as soon as its header is.
  Seed("WebSocket.Client", "empty", "\x01" + WebSocketFrame(TWebSocketOpcode::Text, ""));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz.seeds <folder>\n");
    return 2;
  }
  gRoot = fs::absolute(argv[1]);  // before the working folder moves
  // Has to come before ZipSeeds and IniSeeds, which write their working files into the temporary
  // folder of this private environment. The seeds themselves go to the folder from the command
  // line and outlast the process.
  fuzz::PrepareEnvironment();
  // The first exception ends the run with code 1. Seeds written up to then stay on disk, so the
  // corpus may be incomplete after a failure.
  try {
    SerializerSeeds();
    DataSeeds();
    RecordSeeds();
    ZipSeeds();
    IniSeeds();
    ListSeeds();
    ModelSeeds();
    CryptoSeeds();
    ClassFileSeeds();
    FrameSeeds();
    WebSocketSeeds();
    WebSocketClientSeeds();
    HTTPSeeds();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz.seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
