// Script failures as they reach native code over a real runtime: the error record of a thrown
// error with its frames, kept beyond the call with Takeover, and the text CheckError raises.
#include <gmock/gmock.h>

#include "support/V8TestSupport.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

// What an error callback of an evaluation keeps: a copy made with Takeover, and the frames
// read while they were valid.
struct TKept {
  Tv8ErrorData Copy;
  TReceivedError Seen;
  static void Receive(v8_error_record* record, void* data) {
    auto* kept = static_cast<TKept*>(data);
    const auto* r = reinterpret_cast<const TErrorData*>(record);
    kept->Seen = TReceivedError::Of(*r);
    kept->Copy.Takeover(r);
  }
};

}  // namespace

TEST(V8ScriptErrors, AThrownRangeErrorArrivesAsTheRecordWithItsFrames) {
  SetProgramArguments({"kestrova.client.tests"});
  TFakeClientSession session;
  auto* engine = new Tv8Engine(nullptr, nullptr, &session);
  Tv8Context* context = engine->NewContext(false, nullptr);
  TKept kept;
  std::string result = EvalText(context,
                                "function validate(v) {\n"
                                "  if (v < 0) throw new RangeError(\"x\");\n"
                                "}\n"
                                "validate(-1);",
                                "file:///apps/validate.js", &TKept::Receive, &kept);
  EXPECT_EQ(result, "error: RangeError: x");  // the text CheckError raises

  const TReceivedError& seen = kept.Seen;
  EXPECT_EQ(seen.Kind, 2);
  EXPECT_EQ(seen.Message, "RangeError: x");
  EXPECT_EQ(seen.Url, "file:///apps/validate.js");
  EXPECT_EQ(seen.Line, 2);
  EXPECT_EQ(seen.SourceLine, "  if (v < 0) throw new RangeError(\"x\");");
  ASSERT_EQ(seen.FrameLines.size(), 2u);
  EXPECT_EQ(seen.FrameFunctions[0], "validate");
  EXPECT_EQ(seen.FrameLines[0], 2);
  EXPECT_EQ(seen.FrameFunctions[1], "");
  EXPECT_EQ(seen.FrameLines[1], 4);

  // The copy outlives the library's record: texts of its own, no call stack.
  EXPECT_TRUE(kept.Copy._own_data);
  EXPECT_EQ(Utf16ToUtf8(kept.Copy._error), "RangeError: x");
  EXPECT_EQ(Utf16ToUtf8(kept.Copy._source_url), "file:///apps/validate.js");
  EXPECT_EQ(kept.Copy._line, 2);
  EXPECT_EQ(kept.Copy._column, seen.Column);
  EXPECT_EQ(kept.Copy._call_stack, nullptr);
  delete engine;
}
