// Script error records, the native member's exception and the call context, without a runtime
// (unit); the error texts come from the runtime library's functions that need none.
#include <gmock/gmock.h>

#include "Common.Rtl.Unicode.h"
#include "v8.Errors.h"

using namespace kestrova;
using ::testing::HasSubstr;

namespace {

// A field of a packed record by value: a comparison must not bind a reference to it.
template <class T>
T Field(T value) {
  // The parameter is already an aligned copy, so the const references that gtest binds to its
  // operands never point into the packed record.
  return value;
}

// A failure text of the runtime library, as its calls hand them out.
char16_t* LibraryText() { return v8_value_clear(nullptr); }

// A null pointer gives "<nil>" and an empty text gives "", so a comparison tells an unset field
// from an empty one.
std::string Text(const char16_t* text) { return text ? Utf16ToUtf8(text) : "<nil>"; }

// A frame with texts of its own: what the runtime library hands out, made by hand.
Tv8StackFrameInfo FrameOf(int32_t line, int32_t column, const std::u16string& url, const std::u16string& source) {
  // Each text gets its own malloc block with one unit more than its length: "app.js" takes 7
  // units, 14 bytes.
  auto dup = [](const std::u16string& s) {
    auto* p = static_cast<char16_t*>(std::malloc((s.size() + 1) * sizeof(char16_t)));
    std::copy(s.begin(), s.end(), p);
    // std::copy brings over the characters only, and readers such as Text find the end by this
    // zero.
    p[s.size()] = 0;
    return p;
  };
  Tv8StackFrameInfo f;
  f._line = line;
  f._column = column;
  f._source_url = dup(url);
  f._source_line = dup(source);
  return f;
}

}  // namespace

TEST(V8ErrorData, ANewRecordIsEmpty) {
  Tv8ErrorData r;
  EXPECT_EQ(r._kind, 0);
  EXPECT_EQ(Text(r._error), "<nil>");
  EXPECT_EQ(r._line, -1);
  EXPECT_EQ(r._column, -1);
  EXPECT_EQ(Field(r._call_stack), nullptr);
  EXPECT_EQ(r._call_stack_size, 0);
  EXPECT_FALSE(r._handled);
  EXPECT_FALSE(r._own_data);
  EXPECT_TRUE(r._action_handler.IsEmpty());
  EXPECT_TRUE(r.IsEmpty());
  // IsEmpty goes by the content of the text as well as by the pointer: null and "" both count as
  // empty, while a single character is enough to make the record count as filled.
  char16_t empty[] = u"";
  r._error = empty;
  EXPECT_TRUE(r.IsEmpty());
  char16_t message[] = u"m";
  r._error = message;
  EXPECT_FALSE(r.IsEmpty());
  // The arrays were declared after the record and end before it, so the record must not keep a
  // pointer into them when its destructor runs.
  r._error = nullptr;
}

TEST(V8ErrorData, TakeoverCopiesEverythingButTheCallStack) {
  Tv8StackFrameInfo frames[2];
  // The source lives on the heap so that it can be destroyed before the checks. A copy that merely
  // shared its pointers would not pass them.
  auto source = std::make_unique<Tv8ErrorData>();
  std::u16string message = u"Error: broken", url = u"file:///a.js", line = u"broken();";
  source->_kind = 1;
  source->_error = message.data();
  source->_source_url = url.data();
  source->_source_line = line.data();
  source->_line = 3;
  source->_column = 7;
  source->_call_stack = frames;
  source->_call_stack_size = 2;
  source->_handled = true;
  source->_action_handler.Set(Variant("open the log"));

  Tv8ErrorData copy;
  copy.Takeover(source.get());
  // The 11 new characters fit in the buffer that held 13, so the text changes in place and a
  // shared pointer would now read "overwritten".
  message.assign(u"overwritten");  // the copy keeps its own texts
  source.reset();
  EXPECT_EQ(copy._kind, 1);
  EXPECT_EQ(Text(copy._error), "Error: broken");
  EXPECT_EQ(Text(copy._source_url), "file:///a.js");
  EXPECT_EQ(Text(copy._source_line), "broken();");
  EXPECT_EQ(copy._line, 3);
  EXPECT_EQ(copy._column, 7);
  // Pointer and count are reset together; a count of 2 beside a null pointer would lead a reader
  // into nothing.
  EXPECT_EQ(Field(copy._call_stack), nullptr);
  EXPECT_EQ(copy._call_stack_size, 0);
  EXPECT_TRUE(copy._handled);
  EXPECT_TRUE(copy._own_data);
  EXPECT_EQ(copy._action_handler.Get().RawString(), "open the log");

  // Takeover first drops what the record owned, so the same record can be filled and emptied
  // repeatedly.
  copy.Takeover(nullptr);  // nil empties
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_EQ(copy._line, -1);
  EXPECT_FALSE(copy._own_data);
  EXPECT_TRUE(copy._action_handler.IsEmpty());
}

TEST(V8ErrorData, ClearFreesOnlyOwnedTexts) {
  std::u16string shared = u"shared";
  Tv8ErrorData r;
  // _own_data is still false from construction, so Clear may only forget this pointer. The buffer
  // belongs to the std::u16string.
  r._error = shared.data();  // not owned: Clear must leave it alone
  r._kind = 2;
  r.Clear();
  EXPECT_EQ(shared, u"shared");
  EXPECT_EQ(r._kind, 0);
  EXPECT_EQ(Field(r._error), nullptr);

  Tv8ErrorData owner;
  owner._error = shared.data();
  // Takeover duplicates the text and sets _own_data, which is what entitles the next Clear to free
  // it.
  r.Takeover(&owner);
  owner._error = nullptr;
  r.Clear();  // frees its copy (a leak or a double free would show in the sanitizer build)
  EXPECT_FALSE(r._own_data);
  EXPECT_EQ(r._column, -1);
}

TEST(V8ErrorData, AFrameShowsItsPlace) {
  Tv8StackFrameInfo frame = FrameOf(12, 5, u"app.js", u"  call();");
  // A record made from a frame borrows the frame's texts, so the frame must outlive it. Here it
  // does, because locals are destroyed in reverse order.
  Tv8ErrorData fresh = frame;
  EXPECT_EQ(fresh._kind, 0);
  EXPECT_EQ(Field(fresh._error), nullptr);
  EXPECT_EQ(Field(fresh._source_url), Field(frame._source_url));  // shared, not copied
  EXPECT_EQ(Text(fresh._source_line), "  call();");
  EXPECT_EQ(fresh._line, 12);
  EXPECT_EQ(fresh._column, 5);
  EXPECT_FALSE(fresh._own_data);

  Tv8ErrorData target;
  std::u16string old = u"old message";
  Tv8ErrorData oldOwner;
  oldOwner._error = old.data();
  target.Takeover(&oldOwner);
  oldOwner._error = nullptr;
  target._kind = 2;
  target._handled = true;
  target._action_handler.Set(Variant(int32_t{7}));
  target = frame;  // its own old texts are freed, kind and action stay
  EXPECT_EQ(target._kind, 2);
  EXPECT_EQ(target._action_handler.Get().RawInt(), 7);
  EXPECT_EQ(Field(target._error), nullptr);
  EXPECT_FALSE(target._handled);
  // The flag must drop with the old texts: if it stayed true, the next Clear would free the texts
  // that still belong to the frame.
  EXPECT_FALSE(target._own_data);
  EXPECT_EQ(target._line, 12);
}

TEST(V8StackFrameInfo, AMovedFrameGivesUpItsTexts) {
  std::vector<Tv8StackFrameInfo> frames;
  frames.push_back(FrameOf(1, 1, u"a.js", u"a"));
  frames.push_back(FrameOf(2, 2, u"b.js", u"b"));  // grows: the first frame moves
  // The old element is destroyed after the move, so this text must have passed to the new element
  // and not be shared by both.
  EXPECT_EQ(Text(frames[0]._source_url), "a.js");
  Tv8StackFrameInfo taken = std::move(frames[1]);
  EXPECT_EQ(Field(frames[1]._source_url), nullptr);
  EXPECT_EQ(Text(taken._source_line), "b");
  // This destroys the moved-from element, which by now holds no texts, while taken keeps "b.js"
  // and "b".
  frames.resize(1);
}

TEST(V8Exception, CarriesItsTypeAndMessage) {
  Tv8Exception plain(v8ErrorRefused, "Class Foo cannot be created from script");
  EXPECT_EQ(plain._type, 3);
  EXPECT_EQ(plain.Message(), "Class Foo cannot be created from script");
  // The values fill the placeholders in order, 5 the first and 3 the second, and the type is
  // stored apart from the text.
  Tv8Exception formatted(v8ErrorRange, "Index %d out of range 0..%d", {Variant(int32_t{5}), Variant(int32_t{3})});
  EXPECT_EQ(formatted._type, 1);
  EXPECT_EQ(formatted.Message(), "Index 5 out of range 0..3");
  // Code that catches the base class gets the same finished text through what().
  const Exception& base = formatted;
  EXPECT_STREQ(base.what(), "Index 5 out of range 0..3");
}

TEST(V8CallContext, IsNeverCopiedOrAssigned) {
  // Copying and assigning both compile but raise EAssertionFailed when they run, so such a mistake
  // shows up only at run time.
  TCallContext a, b;
  EXPECT_THAT([&] { a = b; }, ::testing::ThrowsMessage<EAssertionFailed>(
                                  HasSubstr("Must not assign one TCallContext to another!")));
  EXPECT_THAT([&] { TCallContext c(a); }, ::testing::ThrowsMessage<EAssertionFailed>(
                                             HasSubstr("Must not assign one TCallContext to another!")));
}

TEST(V8CallContext, CheckErrorRaisesTheLibrarysTextUntilItIsCleared) {
  TCallContext call;
  EXPECT_NO_THROW(call.CheckError());
  call._error = LibraryText();
  const std::string text = "v8_value_clear is not supported by this runtime library";
  EXPECT_THAT([&] { call.CheckError(); }, ::testing::ThrowsMessage<Exception>(::testing::StrEq(text)));
  // CheckError leaves the text in place when it raises, so each further check fails in the same
  // way until ClearError is called.
  EXPECT_THAT([&] { call.CheckError(); }, ::testing::ThrowsMessage<Exception>(::testing::StrEq(text)));
  call.ClearError();
  EXPECT_EQ(Field(call._error), nullptr);
  EXPECT_NO_THROW(call.CheckError());
  call._error = LibraryText();  // left for the finalisation to hand back
}

TEST(V8CallContext, InitPreparesTheNextCallAndHandsBackAnEarlierText) {
  TCallContext call;
  int data = 0;
  call._error = LibraryText();
  // The two handles are invented addresses. They are good only for storing and comparing, as
  // following them would crash.
  TCallContext* same = call.Init(reinterpret_cast<v8_isolate>(0x10), reinterpret_cast<v8_context>(0x20), true,
                                 nullptr, nullptr, &data);
  EXPECT_EQ(same, &call);
  EXPECT_EQ(Field(call._error), nullptr);  // handed back, not leaked
  EXPECT_EQ(Field(call._isolate), reinterpret_cast<v8_isolate>(0x10));
  EXPECT_EQ(Field(call._context), reinterpret_cast<v8_context>(0x20));
  EXPECT_TRUE(call._async);
  EXPECT_EQ(Field(call._call_data), &data);
}

TEST(V8CheckError, RaisesAndHandsBackALibraryText) {
  EXPECT_NO_THROW(v8CheckError(nullptr));
  // The text is created inside the call, so after the throw nobody here could hand it back;
  // v8CheckError has to do that itself.
  EXPECT_THAT([] { v8CheckError(LibraryText()); },
              ::testing::ThrowsMessage<Exception>(HasSubstr("v8_value_clear is not supported")));
}
