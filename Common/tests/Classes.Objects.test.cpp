// The script-visible base object, its late-binding calls, and the packed error records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include "Common.Classes.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"

using namespace kestrova;

namespace {

// Number of TCounted objects destroyed so far. It carries over between tests, so each one that
// checks it sets it to 0 first.
int gCounted = 0;

class TCounted : public TInterfacedObject {
public:
  ~TCounted() override { ++gCounted; }
};

// Adds no behaviour, only a class name of its own, which shows that error texts name the actual
// class and not Tv8Object.
class TScriptThing : public Tv8Object {
public:
  using Tv8Object::Tv8Object;
};

class TTestSession : public TSessionBase {};

// Turns a call into the text of its error, with a marker when nothing was thrown. Only Exception
// and its descendants are caught; anything else escapes and fails the test.
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "<no error>";
}

}  // namespace

// Checked while compiling: no type arguments means a callback without parameters, and a wrong
// alias stops the build.
static_assert(std::is_same_v<TSuccessCallback<>, std::function<void()>>);
static_assert(std::is_same_v<TSuccessCallback<int>, std::function<void(int)>>);

TEST(Tv8Object, FreshObjectHasNoEngineState) {
  TRef<Tv8Object> obj = MakeRef<Tv8Object>();
  EXPECT_FALSE(obj->IsStrong());
  EXPECT_EQ(obj->js_instance(), nullptr);
  EXPECT_EQ(obj->js_class_template(), nullptr);
  EXPECT_EQ(obj->js_strong_counter(), 0);
  EXPECT_EQ(obj->_js_context, nullptr);
  EXPECT_FALSE(obj->js_track());
  EXPECT_FALSE(obj->_js_invoke_get);
  EXPECT_FALSE(obj->_js_invoke_call);
  const Tv8Object* none = nullptr;
  // The static form accepts a nil object and answers nil, so callers need no check of their own.
  EXPECT_EQ(Tv8Object::js_instance(none), nullptr);
}

TEST(Tv8Object, ConstructorsTakeContextInstanceOrSession) {
  TObject context;
  // Only the address is used, as an opaque handle; the test never reads through it.
  int handle = 0;
  TRef<Tv8Object> bound = MakeRef<Tv8Object>(&context, &handle);
  EXPECT_EQ(bound->_js_context, &context);
  EXPECT_EQ(bound->js_instance(), &handle);
  EXPECT_EQ(Tv8Object::js_instance(bound.get()), &handle);

  TTestSession session;
  session._js_context = &context;
  TRef<Tv8Object> ofSession = MakeRef<Tv8Object>(&session);
  EXPECT_EQ(ofSession->_js_context, &context);
  EXPECT_EQ(ofSession->js_instance(), nullptr);

  // A bare nullptr carries no type, so the cast picks the session constructor. A nil session is
  // allowed and leaves the context nil.
  TRef<Tv8Object> ofNoSession = MakeRef<Tv8Object>(static_cast<TSessionBase*>(nullptr));
  EXPECT_EQ(ofNoSession->_js_context, nullptr);
}

// A back link the object does not know of answers it while it lives and nil once it went; the
// object's one link is shared by everyone who asks.
TEST(Tv8Object, ItsLinkAnswersItUntilItGoes) {
  TRef<Tv8Object> obj = MakeRef<Tv8Object>();
  const TRef<Tv8ObjectLink> link = obj->Link();
  EXPECT_EQ(link->Target(), obj.get());
  EXPECT_EQ(obj->Link(), link);
  EXPECT_EQ(obj->GetRefCount(), 1) << "the link holds nothing of the object";
  obj = nullptr;
  EXPECT_EQ(link->Target(), nullptr);
  // Once the object is gone its own hold on the link is gone too, leaving just ours.
  EXPECT_EQ(link->GetRefCount(), 1);
}

TEST(Tv8Object, AccessorsWriteTheFieldsTheBindingReads) {
  TRef<Tv8Object> obj = MakeRef<Tv8Object>();
  int instance = 0, templ = 0;
  *obj->js_instance_ptr() = &instance;  // the binding writes the handle in place
  EXPECT_EQ(obj->js_instance(), &instance);
  obj->js_class_template(&templ);
  EXPECT_EQ(obj->js_class_template(), &templ);
  // IsStrong follows this counter: 0 on a fresh object means not strong, 1 means strong.
  obj->_js_strong_counter = 1;
  EXPECT_TRUE(obj->IsStrong());
  obj->js_track(true);
  EXPECT_TRUE(obj->js_track());
}

TEST(Tv8Object, InvokableWithoutHooksNamesTheClass) {
  TRef<TScriptThing> obj = MakeRef<TScriptThing>();
  // The calls go through the interface pointer, the way a late-binding caller would reach the
  // object.
  IInvokable* inv = obj.get();
  const Variant a = 1;
  const std::function<void()> calls[] = {
      [&] { inv->IInvokable_Get(u"x"); },
      [&] { inv->IInvokable_Call(u"x", {a}); },
      [&] { inv->IInvokable_Call0(u"x"); },
      [&] { inv->IInvokable_Call1(u"x", a); },
      [&] { inv->IInvokable_Call2(u"x", a, a); },
      [&] { inv->IInvokable_Call3(u"x", a, a, a); },
      [&] { inv->IInvokable_Call4(u"x", a, a, a, a); },
      [&] { inv->IInvokable_Call5(u"x", a, a, a, a, a); },
  };
  // Both reads and calls, with any of these argument counts, must end in the same message when no
  // hook is set.
  for (const auto& call : calls)
    EXPECT_EQ(ErrorOf(call), "Object of class TScriptThing do not support IInvokable interface calls");

  // A get hook alone does not serve calls, and a call hook alone does not serve reads.
  obj->js_invoke_get([](Tv8Object*, const std::string&) { return Variant(1); });
  // Entry 2 is Call0, which the get hook must not answer. Only the presence of an error is
  // checked, not its wording.
  EXPECT_NE(ErrorOf(calls[2]), "<no error>");
  obj->js_invoke_get(nullptr);
  obj->js_invoke_call([](Tv8Object*, const std::string&, const TVariantArray&) { return Variant(1); });
  // Entry 0 is the read. The get hook was removed above, so just the call hook is in place.
  EXPECT_NE(ErrorOf(calls[0]), "<no error>");
}

TEST(Tv8Object, InvokableHandsNameAsTextAndArgumentsInOrder) {
  TRef<Tv8Object> obj = MakeRef<Tv8Object>();
  std::string gotName;
  Tv8Object* gotObj = nullptr;
  obj->js_invoke_get([&](Tv8Object* o, const std::string& name) {
    gotObj = o;
    gotName = name;
    return Variant("value");
  });
  EXPECT_EQ(VarToStr(obj->IInvokable_Get(u"gr\u00F6\u00DFe\U0001F600")), "value");
  // The UTF-16 name arrives as UTF-8: U+00F6 becomes C3 B6, U+00DF becomes C3 9F, and the
  // surrogate pair of U+1F600 becomes four bytes. The literal is split before the e because a hex
  // escape would otherwise swallow it as another digit.
  EXPECT_EQ(gotName, "gr\xC3\xB6\xC3\x9F" "e\xF0\x9F\x98\x80");
  EXPECT_EQ(gotObj, obj.get());
  // A nil name reaches the hook as empty text. gotName still held the previous name, so the check
  // proves that it was overwritten.
  obj->IInvokable_Get(nullptr);
  EXPECT_EQ(gotName, "");

  TVariantArray gotArgs;
  obj->js_invoke_call([&](Tv8Object*, const std::string& name, const TVariantArray& args) {
    gotName = name;
    gotArgs = args;
    // Returning the number of arguments lets the results below show both that the count is right
    // and that the hook's value gets back to the caller.
    return Variant(static_cast<int32_t>(args.size()));
  });
  // Joins the received arguments into one string, so a swapped or missing one shows at once: 1, 2,
  // 3 gives "123".
  auto texts = [&] {
    std::string s;
    for (const Variant& v : gotArgs) s += VarToStr(v);
    return s;
  };
  const Variant a1 = 1, a2 = 2, a3 = 3, a4 = 4, a5 = 5;
  EXPECT_EQ(VarToInt64(obj->IInvokable_Call0(u"f")), 0);
  EXPECT_EQ(gotName, "f");
  obj->IInvokable_Call1(u"f", a1);
  EXPECT_EQ(texts(), "1");
  obj->IInvokable_Call2(u"f", a1, a2);
  EXPECT_EQ(texts(), "12");
  obj->IInvokable_Call3(u"f", a1, a2, a3);
  EXPECT_EQ(texts(), "123");
  obj->IInvokable_Call4(u"f", a1, a2, a3, a4);
  EXPECT_EQ(texts(), "1234");
  EXPECT_EQ(VarToInt64(obj->IInvokable_Call5(u"g", a1, a2, a3, a4, a5)), 5);
  EXPECT_EQ(texts(), "12345");
  EXPECT_EQ(gotName, "g");
  // Passed in descending order, so "54" shows that the array arrives as given.
  obj->IInvokable_Call(u"h", {a5, a4});
  EXPECT_EQ(texts(), "54");
}

TEST(Tv8Object, ReplacingAHookDropsTheOldOne) {
  gCounted = 0;
  TRef<Tv8Object> obj = MakeRef<Tv8Object>();
  {
    TRef<TCounted> held = MakeRef<TCounted>();
    // The lambda captures held by value, so the stored hook owns a second count and keeps the
    // object alive after the block ends.
    obj->js_invoke_call([held](Tv8Object*, const std::string&, const TVariantArray&) { return Variant(); });
    EXPECT_EQ(held->GetRefCount(), 2);
  }
  EXPECT_EQ(gCounted, 0);
  // Clearing the hook destroys the stored lambda and with it the last count.
  obj->js_invoke_call(nullptr);
  EXPECT_EQ(gCounted, 1);
}

TEST(Tv8Object, IsInvokableNotCallableAndTravelsAsVariant) {
  TRef<TScriptThing> obj = MakeRef<TScriptThing>();
  EXPECT_TRUE(Supports<IInvokable>(obj));
  void* out = nullptr;
  // Goes by way of IBaseInterface to name one definite path up to IInterface.
  IInterface* base = static_cast<IBaseInterface*>(obj.get());
  ASSERT_EQ(base->QueryInterface(IInvokable::IID(), &out), S_OK);
  // A successful query returns a pointer that already carries a count. Adopting it into a
  // temporary releases that count at the end of the statement; otherwise the check for 2 further
  // down would see 3.
  TRef<IInvokable>::Adopt(static_cast<IInvokable*>(out));
  EXPECT_EQ(base->QueryInterface(ICallable::IID(), &out), E_NOINTERFACE);
  // The variable still held the pointer from the first query, so this shows that a failed query
  // resets it to nil.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(IInvokable::IID().ToString(), "{1787FC5F-1111-BBBB-BBBB-BBB43C8136AA}");
  EXPECT_EQ(ICallable::IID().ToString(), "{1787FC5F-1111-BBBB-BBBB-BBB43C8136BB}");

  Variant v = obj->AsVariant();
  EXPECT_EQ(v.Type(), varUnknown);
  // One count is our reference and the other is the variant's; Clear gives the second one back.
  EXPECT_EQ(obj->GetRefCount(), 2);
  v.Clear();
  EXPECT_EQ(obj->GetRefCount(), 1);
}

TEST(TSessionBase, CountsNothing) {
  // Sits on the stack, so releasing a reference must not destroy it. The -1 from both calls shows
  // that no count is kept.
  TTestSession session;
  EXPECT_EQ(session._AddRef(), -1);
  EXPECT_EQ(session._Release(), -1);
  EXPECT_EQ(session._js_context, nullptr);
}

TEST(TBrowseOptions, StartsEmptyAndTravelsAsVariant) {
  gCounted = 0;
  TRef<TBrowseOptions> options = MakeRef<TBrowseOptions>();
  const bool flags[] = {options->IsOpen,       options->IsSave,        options->IsMultiselect,
                        options->PromptOverwrite, options->PickFolders, options->NoChangeDir,
                        options->PathMustExist, options->FileMustExist, options->ShowHidden,
                        options->HideReadOnly, options->AddToRecent};
  for (bool flag : flags) EXPECT_FALSE(flag);
  EXPECT_TRUE(options->Title.empty() && options->Directory.empty() && options->FileName.empty() &&
              options->SelectFilter.empty());
  EXPECT_TRUE(options->Filter.IsEmpty());

  options->Title = "Open";
  Variant v = options->AsVariant();
  options = nullptr;  // the variant keeps it alive
  auto* base = dynamic_cast<IBaseInterface*>(v.RawInterface());
  ASSERT_NE(base, nullptr);
  // The variant carries only an interface; _obj() leads back to the object behind it, which is
  // then narrowed to its real class.
  auto* back = dynamic_cast<TBrowseOptions*>(base->_obj());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Title, "Open");
}

TEST(ErrorRecords, NewRecordsAreAllZeros) {
  // Sized for TErrorData and also used for the smaller compare, so TStackFrameInfo must not be
  // larger. Comparing raw bytes covers any padding as well as the fields.
  const unsigned char zeros[sizeof(TErrorData)] = {};
  TStackFrameInfo frame;
  EXPECT_EQ(std::memcmp(&frame, zeros, sizeof frame), 0);
  TErrorData data;
  EXPECT_EQ(std::memcmp(&data, zeros, sizeof data), 0);
  EXPECT_TRUE(data._action_handler.IsEmpty());
  EXPECT_TRUE(data._action_handler.Get().IsEmpty());
}

TEST(ErrorRecords, ActionHandlerSlotOwnsItsVariant) {
  gCounted = 0;
  TCounted* handler = New<TCounted>();
  {
    TErrorData data;
    data._action_handler.Set(Variant::FromInterface(static_cast<IBaseInterface*>(handler)));
    // The temporary variant has released its share by now, so the single count is the slot's.
    EXPECT_EQ(handler->GetRefCount(), 1);
    // The type code sits at offset 50 for readers on the C side.
    uint16_t type = 0;
    // Copying the bytes out avoids reading the record through a pointer of another type. Adding or
    // resizing a field ahead of the slot would shift the offset and fail the next check.
    std::memcpy(&type, reinterpret_cast<const unsigned char*>(&data) + 50, sizeof type);
    EXPECT_EQ(type, varUnknown);

    TErrorData copy = data;  // a copy holds its own variant
    EXPECT_EQ(handler->GetRefCount(), 2);
    TErrorData moved = std::move(copy);
    EXPECT_TRUE(copy._action_handler.IsEmpty());
    // A move hands over the count instead of adding one: data and moved hold one each, and copy
    // holds none.
    EXPECT_EQ(handler->GetRefCount(), 2);
    moved._action_handler.Clear();
    EXPECT_EQ(handler->GetRefCount(), 1);
    EXPECT_EQ(moved._action_handler.Type(), varEmpty);

    // The slot had the last count, so this already destroys the handler, and the pointer must not
    // be used afterwards. The records then leave scope without a second release, so gCounted ends
    // at 1.
    data._action_handler.Set(Variant());  // an empty value empties the slot
    EXPECT_TRUE(data._action_handler.IsEmpty());
  }
  EXPECT_EQ(gCounted, 1);
}

TEST(ErrorRecords, CallbackReceivesTheRecordByReference) {
  char16_t message[] = u"boom";
  TStackFrameInfo frames[2];
  // Marks the second frame, so the callback proves that it can index past the first one.
  frames[1]._line = 7;
  TErrorData data;
  data._kind = 2;
  data._error = message;
  data._call_stack = frames;
  data._call_stack_size = 2;
  // Takes the record by reference, so setting _handled inside is visible to the caller afterwards;
  // with a copy, data would stay unhandled.
  TErrorCallback callback = [](TErrorData& report) {
    EXPECT_EQ(report._call_stack[1]._line, 7);
    report._handled = true;
  };
  callback(data);
  EXPECT_TRUE(data._handled);
  EXPECT_EQ(data._error[0], u'b');
}
