// Client.AttributeText.bench.cpp - attributes written as script text and read back, at two sizes.
//
// Layouts of 100 and of 2,000 attributes, each attribute with a values list of 8 labelled items, a
// font, margins, a width, a hint and a value getter, are written (JavascriptCode of each, joined into
// one script array as a saved layout holds them) and read back (the array text evaluated in the
// session's context, where each "new Attribute( ... )" runs the reader), in turns over several
// rounds. The kind classes and their attribute lists are not built yet: a layout nests only through
// what an attribute holds today (values lists, fonts, margins, getters), and the output says so.
// Prints the best time per attribute of the writer and the reader at both sizes and the larger's
// over the smaller's, the smaller layout of the same run being the reference. Aim: within 1.5.
// Rounds are the first argument (7 by default).
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Bench.Session.h"
#include "Bench.h"
#include "Client.Attributes.h"
#include "Client.Font.h"
#include "Client.Margins.h"
#include "Client.Session.Context.h"
#include "Client.Session.ScriptHost.h"
#include "FakeRecordingSession.h"
#include "v8.wrappers.classes.h"

namespace {

using namespace kestrova;

constexpr int kValues = 8;

//! One field of the layout, built natively as a designer would leave it.
TRef<TUIAttribute> Field(TSession& session, int i, Tv8Callable* getter) {
  TRef<TUIAttribute> a = MakeRef<TUIAttribute>(session._js_context);
  a->SetName("field" + std::to_string(i));
  a->SetLabel("Field " + std::to_string(i));
  a->SetType(TDataClassField::DataType::dtInteger);
  a->SetHint("The field's hint, number " + std::to_string(i));
  a->SetWidth(Variant(std::string("50%")));
  a->GetFont()->SetName("Arial");
  a->GetFont()->SetSize(10 + i % 5);
  a->GetMargins()->SetTop(Variant(int32_t{4}));
  a->GetMargins()->SetBottom(Variant(int32_t{2}));
  TRef<TUIAttributeValues> values = MakeRef<TUIAttributeValues>(session._js_context);
  for (int v = 0; v < kValues; ++v) values->Add(Variant(int32_t{v}), "Choice " + std::to_string(v));
  a->SetPossibleValues(TRef<IUIAttributeValues>(values.get()));
  a->SetValueGetter(getter);
  return a;
}

//! The layout as one script array of the attributes' literals.
std::string Write(const std::vector<TRef<TUIAttribute>>& layout) {
  std::string text = "[\n";
  for (size_t i = 0; i < layout.size(); ++i) {
    if (i) text += ",\n";
    text += layout[i]->JavascriptCode();
  }
  return text + "\n]";
}

struct TSize {
  int Count;
  std::vector<TRef<TUIAttribute>> Layout;
  std::string Text;
  double WriteMs = 1e30, ReadMs = 1e30;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 7;
  bench::UsePrivateRoot("attributetext");
  TRef<TFakeRecordingSession> fake = bench::FakeNode({bench::kAdministrators});
  std::unique_ptr<bench::TBenchSession> logged = bench::LoggedIn(fake.get(), false);
  if (!logged) return 1;
  bench::TBenchSession& session = *logged;
  session.JSEngineCreate();
  session.JSExportClasses();
  session.JSContextCreate(false);

  TRef<Tv8Callable> getter(TTypeHelper::VariantAsObject<Tv8Callable>(
      JSEval<Variant>(session, "bench.js", "(function (target) { return 3; })")));
  if (!getter) {
    std::printf("no getter function\n");
    return 1;
  }

  TSize sizes[] = {{100, {}, {}}, {2000, {}, {}}};
  for (TSize& s : sizes)
    for (int i = 0; i < s.Count; ++i) s.Layout.push_back(Field(session, i, getter.get()));

  std::printf("Attribute text: layouts of fields with a values list of %d items, a font, margins, a width, a hint\n"
              "and a value getter. Kind classes and attribute lists are not built yet: no panels nest fields.\n",
              kValues);
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    for (TSize& s : sizes) {
      s.WriteMs = std::min(s.WriteMs, bench::TimeOnce([&] { s.Text = Write(s.Layout); }));
      Variant read;
      s.ReadMs = std::min(s.ReadMs, bench::TimeOnce([&] { read = JSEval<Variant>(session, "layout.js", s.Text); }));
      if (!read.IsArray() || read.ArrayCount() != s.Count) {
        std::printf("the layout of %d read back as %d items\n", s.Count, read.IsArray() ? read.ArrayCount() : -1);
        ++failed;
        continue;
      }
      // The read-back layout writes the same text: first and last attribute.
      for (int32_t at : {0, s.Count - 1}) {
        TRef<TUIAttribute> back(TTypeHelper::VariantAsObject<TUIAttribute>(read.ArrayGet(read.ArrayLowBound() + at)));
        if (!back || back->JavascriptCode() != s.Layout[static_cast<size_t>(at)]->JavascriptCode()) {
          std::printf("attribute %d of the layout of %d did not read back to its text\n", at, s.Count);
          ++failed;
        }
      }
    }
  }

  std::printf("  %-8s %10s %14s %12s %14s %12s\n", "fields", "text KB", "writer ms", "us/field", "reader ms",
              "us/field");
  for (const TSize& s : sizes)
    std::printf("  %-8d %10.1f %14.3f %12.2f %14.3f %12.2f\n", s.Count, s.Text.size() / 1024.0, s.WriteMs,
                1000 * s.WriteMs / s.Count, s.ReadMs, 1000 * s.ReadMs / s.Count);
  const double writer = (sizes[1].WriteMs / sizes[1].Count) / (sizes[0].WriteMs / sizes[0].Count);
  const double reader = (sizes[1].ReadMs / sizes[1].Count) / (sizes[0].ReadMs / sizes[0].Count);
  std::printf("  time per field, %d over %d: writer %.2f, reader %.2f (aim: at most 1.5)\n", sizes[1].Count,
              sizes[0].Count, writer, reader);
  double load[3];
  std::printf("  best of %d rounds", rounds);
  if (::getloadavg(load, 3) == 3) std::printf("; load average: %.2f %.2f %.2f", load[0], load[1], load[2]);
  std::printf("\n");
  return failed ? 1 : 0;
}
