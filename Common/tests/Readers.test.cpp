// The readers of outside input of the common library side by side: whatever one refuses (a text
// that does not parse, a name the query gate refuses, an unknown operator, field type or variant
// type, a value of the wrong type, a result set without field names) raises EMalformedInput with
// its own message, and the object read into stays as it was; a stream that fails in the middle of
// a read gives its own error, and the object stays as it was too.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Grouping.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Query.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"
#include "Common.Sorting.h"
#include "Common.Summary.h"
#include "TestErrorOf.h"

using namespace kestrova;
using kestrova::test::TypedErrorOf;

namespace {

// One object of a reader: read puts a text into it, state shows what it holds.
struct TTarget {
  // Both functions hold the object by a counted reference, so it lives as long as the target does
  // and the target can be returned by value.
  std::function<void(const std::string&)> Read;
  std::function<std::string()> State;
};

// The query starts with a table and a limit, so that a refused text which had already cleared or
// partly filled it would show in ToString.
TTarget QueryTarget() {
  TRef<TQuery> q = MakeRef<TQuery>();
  q->FromString(R"({"from":[{"table":"DOC"}],"limit":5})", {});
  return {[q](const std::string& text) { q->FromString(text, {}); }, [q] { return q->ToString(); }};
}

TTarget ConditionTarget() {
  TRef<TCondition> c = MakeRef<TCondition>();
  // The condition starts with a field and a named parameter, so losing either of them changes the
  // text that State gives.
  c->FromString(R"([{"field":"A","params":[{"name":"A_0","value":1}]}])");
  return {[c](const std::string& text) { c->FromString(text); }, [c] { return c->ToString(); }};
}

TTarget SortingTarget() {
  TRef<TSorting> s = MakeRef<TSorting>();
  s->Add("NAME", "desc");
  return {[s](const std::string& text) { s->FromString(text); }, [s] { return s->ToString(); }};
}

TTarget SummaryTarget() {
  TRef<TSummary> s = MakeRef<TSummary>();
  s->Add("SIZE", "max", "", "");
  return {[s](const std::string& text) { s->FromString(text); }, [s] { return s->ToString(); }};
}

TTarget GroupingTarget() {
  TRef<TGrouping> g = MakeRef<TGrouping>();
  g->Add("KIND");
  // The state is taken through SaveToStream into memory, the counterpart of the LoadFromStream
  // call under test.
  auto text = [g] {
    TMemoryStream out;
    g->SaveToStream(&out);
    return out.Bytes();
  };
  return {[g](const std::string& t) {
            TMemoryStream in(t);
            g->LoadFromStream(&in);
          },
          text};
}

TTarget ParametersTarget() {
  TRef<TParameters> p = MakeRef<TParameters>();
  p->Add("kept", Variant(int32_t(1)), false);
  return {[p](const std::string& text) { p->FromString(text); }, [p] { return p->ToString(); }};
}

TTarget ParameterTarget() {
  TRef<TParameter> p = MakeRef<TParameter>(nullptr);
  // The name is set through the interface-qualified method. It differs from the name "x" in the
  // refused text, so a name taken over before the value failed would be noticed.
  p->IParameter_SetName("kept");
  return {[p](const std::string& text) { p->FromString(text); }, [p] { return p->ToString(); }};
}

TTarget SchemaTarget() {
  TRef<TSchema> s = MakeRef<TSchema>();
  s->AddTable("KEPT");
  return {[s](const std::string& text) { s->LoadFromString(text); }, [s] { return s->SaveToString(); }};
}

TTarget DefinitionTarget() {
  // The definition is held by a shared_ptr, unlike the TRef objects above; the copies in the two
  // functions keep it alive in the same way.
  auto d = std::make_shared<TClassDefinition>();
  d->SetName("KEPT");
  return {[d](const std::string& text) { d->FromString(text); }, [d] { return d->ToString(); }};
}

TTarget PersistenceTarget() {
  auto p = std::make_shared<TDataClassPersistence>();
  p->SetName("KEPT");
  return {[p](const std::string& text) { p->FromString(text); }, [p] { return p->ToString(); }};
}

// A set of one record, or without fields one with a Source only.
TTarget DataTarget(TDataSerializationFormat format, bool fields = true) {
  TRef<TData> d = MakeRef<TData>();
  d->SetSource("kept");
  if (fields) {
    // The field has to exist before a value can be put into column 0.
    d->GetFields()->Add("KEPT");
    d->SetValue(0, 0, Variant(int32_t(7)));
  }
  return {[d, format](const std::string& text) {
            TMemoryStream in(text);
            d->LoadFromStream(&in, format);
          },
          [d] {
            // Without fields the Source is what the state consists of. It reads "kept", while the
            // refused text carries "new", so metadata applied before the error would show here.
            if (d->GetFieldsCount() == 0) return d->GetSource();
            TMemoryStream out;
            d->SaveToStream(&out, dsfJson);
            return out.Bytes();
          }};
}

// The binary form of a set of one field ID holding the integer 5, with the value's type word
// replaced.
std::string BinaryDataOfType(uint16_t type) {
  TRef<TData> d = MakeRef<TData>();
  d->GetFields()->Add("ID");
  d->SetValue(0, 0, Variant(int32_t(5)));
  TMemoryStream out;
  d->SaveToStream(&out, dsfBinary);
  std::string bytes = out.Bytes();
  // The length is given explicitly because the marker ends in a zero byte, at which a plain
  // character pointer would stop. The last two bytes are the type word 0x0003, low byte first.
  const std::string value("V0\x03\x00", 4);
  const size_t at = bytes.find(value);
  // Skips the two characters "V0" and overwrites the type word in place, low byte first: 0x48
  // becomes the bytes 48 00. The length of the document and the value after the word stay the
  // same, so the type is the one thing wrong with it.
  bytes[at + 2] = static_cast<char>(type & 0xFF);
  bytes[at + 3] = static_cast<char>(type >> 8);
  return bytes;
}

// The object element is left open here; the cases append their content and the closing tag
// themselves.
const char* const kXMLHead = R"(<?xml version="1.0"?><object version="4.0" className="TClassDefinition">)";

}  // namespace

TEST(Readers, EverythingRefusedIsMalformedInputAndLeavesTheObjectAsItWas) {
  // The target is a factory and not an object, so a case starts from fresh content whatever the
  // case before it did.
  struct TCase {
    const char* reader;
    std::function<TTarget()> target;
    std::string text;
    std::string error;
  };
  // The byte numbers in the JSON messages are zero-based offsets. The cut-off query text is 26
  // bytes long, so byte 26 is its end, and in the summary text the number 1.5 ends before byte 13,
  // where the second dot stands. Changing a text means counting its offset again.
  const std::vector<TCase> cases = {
      {"query", QueryTarget, R"({"from":[{"table":"a b"}]})",
       R"(Query text refused: the table "a b" is not a name of letters, digits, "_" and "$")"},
      {"query", QueryTarget, R"({"where":[{"field":"A","condition":"sounds like"}]})",
       R"(Unknown condition operator "sounds like")"},
      {"query", QueryTarget, R"({"limit":"ten"})", "'ten' is not a valid integer value"},
      {"query", QueryTarget, R"({"where":[{"field":"A","value":1,"flags":"[Often]"}]})",
       "Invalid property element: Often"},
      {"query", QueryTarget, R"({"where":[{"field":"A","value":{"type":"decimal","value":"1"}}]})",
       "Serialization: Unsupported variant type"},
      {"query", QueryTarget, R"({"from":[{"table":"DOC"}],)",
       "Serialization: Malformed JSON at byte 26: Missing a name for object member."},
      {"condition", ConditionTarget, R"([{"operator":"sounds like","field":"A"}])",
       R"(Unknown condition operator "sounds like")"},
      {"condition", ConditionTarget, R"([{"field":"A","params":[{"name":"A_0","value":{"type":"int","value":"ten"}}]}])",
       "'ten' is not a valid integer value"},
      {"sorting", SortingTarget, R"([{"field":"A")", "Serialization: Malformed JSON at byte 13: Missing a comma or '}' after an object member."},
      {"summary", SummaryTarget, R"([{"field":1.5.3}])", "Serialization: Malformed JSON at byte 13: Missing a comma or '}' after an object member."},
      {"grouping", GroupingTarget, R"([{"field")", "Serialization: Malformed JSON at byte 9: Missing a colon after a name of object member."},
      {"parameters", ParametersTarget, R"([{"name":"x","value":{"kind":"array","type":"decimal","value":""}}])",
       "Serialization: Unsupported variant type"},
      {"parameters", ParametersTarget, R"([{"name":"x","value":{"type":"bool","value":"maybe"}}])",
       "'maybe' is not a valid boolean value"},
      {"parameter", ParameterTarget, R"({"name":"x","value":{"type":"double","value":"ten"}})",
       "'ten' is not a valid floating point value"},
      {"schema", SchemaTarget, R"({"__tables":[{"__table":"T","__fields":[{"__dataType":"dtDecimal"}]}]})",
       "Invalid property element: dtDecimal"},
      {"schema", SchemaTarget, R"({"__tables":[{"__table":"T","__fields":[{"__name":"F","__size":"big"}]}]})",
       "'big' is not a valid integer value"},
      {"class definition", DefinitionTarget,
       std::string(kXMLHead) + "<name>X</name><fields><field0><name>F</name><type>Decimal</type></field0></fields></object>",
       R"(Add Field type to TClassField.SetTypeName method! ("Decimal") (Common.ClassFields))"},
      {"class definition", DefinitionTarget,
       std::string(kXMLHead) + "<fields><field0><kind>Sideways</kind></field0></fields></object>",
       "Invalid property element: Sideways"},
      {"class definition", DefinitionTarget,
       std::string(kXMLHead) + R"(<accessMonitoringPeriod type="int">ten</accessMonitoringPeriod></object>)",
       "'ten' is not a valid integer value"},
      {"persisted class", PersistenceTarget,
       R"(<?xml version="1.0"?><object><name>X</name><hasFiles>maybe</hasFiles></object>)",
       "'maybe' is not a valid boolean value"},
      {"data (JSON)", [] { return DataTarget(dsfJson, false); }, R"({"meta":{"source":"new"},"records":[{"A":1}]})",
       "Data.Fields can not be empty. Initialize Fields or send Metadata."},
      {"data (JSON)", [] { return DataTarget(dsfJson); },
       R"({"meta":{"fields":["A"]},"records":[{"A":{"type":"decimal","value":"1"}}]})",
       "Serialization: Unsupported variant type"},
      {"data (XML)", [] { return DataTarget(dsfXML); },
       R"(<?xml version="1.0"?><object><meta><fields kind="array" type="variant"><field0>A</field0></fields></meta>)"
       R"(<records><r0><A type="int">ten</A></r0></records></object>)",
       "'ten' is not a valid integer value"},
      {"data (binary)", [] { return DataTarget(dsfBinary); }, BinaryDataOfType(0x48),
       "Serialization: Unsupported variant type"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + ": " + c.text);
    TTarget target = c.target();
    // The state is recorded from the object itself and not written out here, so the check holds
    // for targets whose text form is not spelled out in this test.
    const std::string before = target.State();
    // TypedErrorOf gives the type name and the message as one text, so a right message under a
    // wrong exception type fails as well.
    EXPECT_EQ(TypedErrorOf([&] { target.Read(c.text); }), "EMalformedInput: " + c.error);
    EXPECT_EQ(target.State(), before);
  }
}

// ---- streams that fail --------------------------------------------------------------------------

namespace {

// The bytes of a document, whose reads fail as a disk or a connection fails once failAt bytes
// have been read. No memory stream, so that no reader takes its bytes past Read.
class TFailingStream : public TStream {
public:
  // A failAt beyond the size of the bytes gives a stream that works to its end, since the position
  // cannot pass the size.
  TFailingStream(std::string bytes, int64_t failAt) : fBytes(std::move(bytes)), fFailAt(failAt) {}
  // Serves what lies before failAt and raises on the next request. With 100 bytes and failAt 33, a
  // read of 64 returns 33 bytes, and the read after it raises. A reader therefore sees a short
  // read first and must not take it for the end of the document.
  int64_t Read(void* buffer, int64_t count) override {
    // The test comes before the copy, so a failing read leaves the buffer and the position alone.
    // A request for zero bytes does not raise.
    if (count > 0 && fPos >= fFailAt) throw EReadError(Message(fFailAt));
    // The smallest of three limits: what was asked for, what is left before the failure and what
    // is left of the document. The lower bound of 0 keeps a negative count, or a position already
    // past failAt, from reaching copy_n.
    const int64_t n = std::max<int64_t>(0, std::min({count, fFailAt - fPos, GetSize() - fPos}));
    std::copy_n(fBytes.data() + fPos, n, static_cast<char*>(buffer));
    fPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { throw EWriteError("read only"); }
  // The result is held between 0 and the size. Seeking past failAt does not raise by itself; the
  // next read does. Seeking back makes the earlier bytes readable again, because the failure
  // depends on the position and not on how much was read in total.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? fPos : GetSize();
    fPos = std::clamp<int64_t>(base + offset, 0, GetSize());
    return fPos;
  }
  int64_t GetSize() override { return static_cast<int64_t>(fBytes.size()); }
  // Shared by the exception and by the expectation in the test, so the two texts cannot drift
  // apart.
  static std::string Message(int64_t failAt) { return "I/O error after " + std::to_string(failAt) + " bytes"; }

private:
  std::string fBytes;
  int64_t fFailAt;
  int64_t fPos = 0;
};

// One object of a stream reader: read fills it from a stream, state shows what it holds.
struct TStreamTarget {
  std::function<void(TStream&)> Read;
  std::function<std::string()> State;
};

// The format concerns the reading alone. The state is taken in binary form for all formats, so the
// comparison does not depend on the writer that belongs to the reader under test.
TStreamTarget DataStreamTarget(TDataSerializationFormat format) {
  auto data = MakeRef<TData>();
  data->GetFields()->Add("KEPT");
  data->SetValue(0, 0, Variant(int32_t(7)));
  return {[data, format](TStream& in) { data->LoadFromStream(&in, format); },
          [data] {
            TMemoryStream out;
            data->SaveToStream(&out, dsfBinary);
            return out.Bytes();
          }};
}

// A document of the class of an object, by its published properties.
template <class T>
TStreamTarget ObjectStreamTarget(TRef<T> object, TSerializationOptions options) {
  // The object is captured by value as a counted reference. The raw pointer from get() is used
  // just during the call, while that reference keeps the object alive.
  return {[object, options](TStream& in) { StreamToObject(in, object.get(), options); },
          [object] { return ObjectToString(object.get(), soBinary); }};
}

// Builds a set that differs from the target in source, fields and number of records. Twenty
// records make the text long enough for a failure at a third or two thirds to fall well inside it.
// The field name "count(*)" cannot be an XML element name, so the XML form has to carry it in
// another way.
std::string DataDocument(TDataSerializationFormat format) {
  TRef<TData> d = MakeRef<TData>();
  d->GetFields()->Add("A");
  d->GetFields()->Add("count(*)");
  d->SetSource("other");
  for (int32_t r = 0; r < 20; ++r) {
    d->SetValue(r, 0, Variant("text of record " + std::to_string(r)));
    d->SetValue(r, 1, Variant(r));
  }
  TMemoryStream out;
  d->SaveToStream(&out, format);
  return out.Bytes();
}

}  // namespace

TEST(Readers, AStreamThatFailsInTheMiddleGivesItsErrorAndLeavesTheObjectAsItWas) {
  struct TCase {
    const char* reader;
    std::function<TStreamTarget()> target;
    std::string document;  // what a stream that does not fail gives: other content
  };
  auto definition = [] {
    auto d = std::make_shared<TClassDefinition>();
    d->SetName("KEPT");
    return d;
  };
  // Starts from the same definition as the target and then changes the name and adds a category
  // and a field, so the document has several places where a partial read would show.
  auto otherDefinition = [&](TSerializationOptions options) {
    auto d = definition();
    d->SetName("OTHER");
    d->SetCategory("some category");
    TClassField* f = d->GetFields()->Add();
    f->SetName("F");
    f->SetDataType(TDataClassField::DataType::dtVarString);
    f->SetSize(40);
    // The qualified name selects the base class's ToString with options and bypasses an override
    // in the derived class.
    return d->TKSPersistent::ToString(options);
  };
  auto fields = [] {
    auto f = std::make_shared<TClassFields>();
    f->Add()->SetName("KEPT");
    return f;
  };
  auto parameters = [] {
    TRef<TParameters> p = MakeRef<TParameters>();
    p->Add("kept", Variant(int32_t(1)), false);
    return p;
  };
  auto condition = [] {
    TRef<TCondition> c = MakeRef<TCondition>();
    c->Where("KEPT", coEqual, Variant(int32_t(1)), false);
    return c;
  };
  TRef<TParameters> otherParameters = MakeRef<TParameters>();
  for (int i = 0; i < 10; ++i) otherParameters->Add("p" + std::to_string(i), Variant("value " + std::to_string(i)), false);
  TRef<TCondition> otherCondition = MakeRef<TCondition>();
  otherCondition->Where("A", coLike, Variant("x%"), false)->And()->Where("B", coGreaterThan, Variant(int32_t(3)), false);
  TRef<TGrouping> otherGrouping = MakeRef<TGrouping>();
  otherGrouping->Add("A");
  otherGrouping->Add("B");
  // The grouping is written out before the table of cases is built, because the table takes its
  // document from this stream.
  TMemoryStream grouping;
  otherGrouping->SaveToStream(&grouping);
  auto otherFields = [&] {
    // The list comes with the entry KEPT. It is cleared first, so the document names A, B and C
    // and nothing that the target already holds.
    auto f = fields();
    f->Clear();
    for (const char* name : {"A", "B", "C"}) f->Add()->SetName(name);
    return f->ToString(22);
  };

  // Several factories capture the helpers above by reference. That holds because the cases are run
  // inside this same function, while those helpers still exist.
  const std::vector<TCase> cases = {
      {"data (binary)", [] { return DataStreamTarget(dsfBinary); }, DataDocument(dsfBinary)},
      {"data (XML)", [] { return DataStreamTarget(dsfXML); }, DataDocument(dsfXML)},
      {"data (JSON)", [] { return DataStreamTarget(dsfJson); }, DataDocument(dsfJson)},
      {"grouping",
       [] {
         TRef<TGrouping> g = MakeRef<TGrouping>();
         g->Add("KEPT");
         return TStreamTarget{[g](TStream& in) { g->LoadFromStream(&in); },
                              [g] {
                                TMemoryStream out;
                                g->SaveToStream(&out);
                                return out.Bytes();
                              }};
       },
       grouping.Bytes()},
      {"class definition (XML)",
       [&] {
         auto d = definition();
         return TStreamTarget{[d](TStream& in) { d->LoadFromStream(in); }, [d] { return d->ToString(); }};
       },
       otherDefinition(22)},
      {"class definition (binary)",
       [&] {
         auto d = definition();
         // Calls the base class's reader directly, which takes the options and so can be told to
         // expect the binary form that otherDefinition(soBinary) wrote.
         return TStreamTarget{[d](TStream& in) { d->TKSPersistent::LoadFromStream(in, soBinary); },
                              [d] { return d->ToString(); }};
       },
       otherDefinition(soBinary)},
      {"field list (XML)",
       [&] {
         auto f = fields();
         return TStreamTarget{[f](TStream& in) { f->TKSCollectionBase::LoadFromStream(in, 16); },
                              [f] { return f->ToString(22); }};
       },
       otherFields()},
      {"parameters", [&] { return ObjectStreamTarget(parameters(), kSimpleListReadOptions); }, otherParameters->ToString()},
      {"condition", [&] { return ObjectStreamTarget(condition(), kSimpleListReadOptions); }, otherCondition->ToString()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.reader);
    const auto size = static_cast<int64_t>(c.document.size());
    // A stream that does not fail gives other content: the reads below have something to lose.
    {
      TStreamTarget target = c.target();
      const std::string before = target.State();
      // One byte more than the size: the position stops at the size, so the failure point is not
      // reached and the end of the document shows as a read of 0 bytes.
      TFailingStream whole(c.document, size + 1);
      target.Read(whole);
      // The two states are compared inside the macro's condition, so a failure prints the message
      // instead of two long and possibly binary texts. ASSERT ends the test here, since the checks
      // below would mean nothing if the document changed nothing.
      ASSERT_FALSE(target.State() == before) << "the document gives what the object holds";
    }
    // For a document of 300 bytes the points are 0, 1, 100, 200 and 299. The first fails before
    // anything was read and the last withholds a single byte, so a reader must not commit what it
    // has parsed until it has the whole document.
    for (int64_t failAt : {int64_t(0), int64_t(1), size / 3, size * 2 / 3, size - 1}) {
      SCOPED_TRACE("failing after " + std::to_string(failAt) + " of " + std::to_string(size) + " bytes");
      // A new object for each failure point, so that damage from one point cannot hide in the
      // starting state of the next.
      TStreamTarget target = c.target();
      const std::string before = target.State();
      TFailingStream in(c.document, failAt);
      // The stream's own exception has to come through unchanged. A reader that took the short
      // input for bad text would give EMalformedInput here instead.
      EXPECT_EQ(TypedErrorOf([&] { target.Read(in); }), "EReadError: " + TFailingStream::Message(failAt));
      EXPECT_TRUE(target.State() == before) << "the object changed";
    }
  }
}
