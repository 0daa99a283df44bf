// Client.ScriptApi.bench.cpp - the script API's registration table against the binding used by hand.
//
// (a) A script makes 1,000,000 calls each of a getter, a two-argument method, an indexed get and a
//     named get of one object, once on a class whose members are rows of a registration table
//     walked by RegisterScriptTable (the walk the session's JSExportClasses runs over the script
//     API's table), once on a class registered by hand on a bare class template with the same
//     bodies, in one context and in turns. Prints the best time of each and the table's over the
//     bare's. Aim: at most 1.2.
// (b) The session's JSEngineCreate and JSExportClasses (the whole script API) beside a bare engine
//     creation (new Tv8Engine) and a prelude context creation (JSContextCreate) of the same run,
//     over a fake connection: best and median of each, outside developer mode and in it (where the
//     registration also builds the developer declarations and writes the types file, and the
//     prelude adds its declarations to it). Aim: the registration at most 0.3 of the context
//     creation.
// The machine's load is printed with the figures; runs are the first argument (7 by default).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Bench.Session.h"
#include "Bench.h"
#include "Client.Session.ScriptHost.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.NamedProperties.h"
#include "FakeRecordingSession.h"
#include "v8.Binding.h"
#include "v8.wrappers.table.h"

namespace {

using namespace kestrova;
using bench::kAdministrators;

constexpr int kCalls = 1000000;

// ---------------------------------------------------------------------------------------------
// (a) the shapes

//! The native object both classes show; the members' bodies are these functions.
class TShape : public Tv8Object {
public:
  double X = 1.5;
  std::vector<double> Items = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5};
};
class TTableShape : public TShape {};
class TBareShape : public TShape {};

double GetX(const TShape* s) { return s->X; }
double Scale(const TShape* s, double a, double b) { return a * s->X + b; }
double At(const TShape* s, int32_t i) {
  return i >= 0 && static_cast<size_t>(i) < s->Items.size() ? s->Items[static_cast<size_t>(i)] : 0;
}
double Named(const TShape* s, const std::string& name) {
  if (name == "width") return s->X * 2;
  if (name == "height") return s->X * 3;
  return 0;
}

// The rows, as the script API's families write theirs: one plain function per row.
using R = TScriptMemberRow;
using K = TScriptMemberKind;
using T = TClassTemplate<void>;

const R kShapeRows[] = {
    {"TableShape", K::Constructor, "", "constructor()", false,
     [](T* t, const R& r) {
       As<TTableShape>(t)->New<>([](Tv8Context*, const std::string&, void*) { return New<TTableShape>(); },
                                 r.Declaration);
     }},
    {"TableShape", K::Property, "x", "readonly x: number", false,
     [](T* t, const R& r) {
       As<TTableShape>(t)->Property<double>(r.Name, [](Tv8Context*, TTableShape* s) { return GetX(s); }, {},
                                            r.Declaration);
     }},
    {"TableShape", K::Function, "scale", "scale(a: number, b: number): number", false,
     [](T* t, const R& r) {
       As<TTableShape>(t)->Function<double, double, double>(
           r.Name, [](Tv8Context*, TTableShape* s, const double& a, const double& b) { return Scale(s, a, b); },
           r.Declaration, r.Async);
     }},
    {"TableShape", K::IndexedProperty, "", "[index: number]: number", false,
     [](T* t, const R& r) {
       As<TTableShape>(t)->IndexedProperty<double>(
           [](Tv8Context*, TTableShape* s, int32_t i) { return At(s, i); }, {},
           [](Tv8Context*, TTableShape* s) { return static_cast<int32_t>(s->Items.size()); }, {}, r.Declaration);
     }},
    {"TableShape", K::NamedProperty, "", "[name: string]: any", false,
     [](T* t, const R& r) {
       As<TTableShape>(t)->NamedProperty<double>(
           [](Tv8Context*, TTableShape* s, const std::string& name) { return Named(s, name); }, {}, {},
           r.Declaration);
     }},
};

const TScriptClassRow kShapeClasses[] = {
    {1, 1, "TableShape", "TTableShape", "", "Shapes", {1, 0, 1, 0, 1, 1, 0, 0, 0}, &AddScriptClass<TTableShape>},
};
const TScriptFamily kShapeFamilies[] = {
    {"Shapes", [] { return std::span<const R>(kShapeRows); }, false},
};
const TScriptTable kShapeTable{kShapeClasses, kShapeFamilies, {}, 0};

//! The same members registered by hand, before the walk exports both classes.
void RegisterBare(Tv8Engine* engine) {
  engine->AddClass<TBareShape>("BareShape")
      ->New<>([](Tv8Context*, const std::string&, void*) { return New<TBareShape>(); }, "constructor()")
      ->Property<double>("x", [](Tv8Context*, TBareShape* s) { return GetX(s); }, {}, "readonly x: number")
      ->Function<double, double, double>(
          "scale", [](Tv8Context*, TBareShape* s, const double& a, const double& b) { return Scale(s, a, b); },
          "scale(a: number, b: number): number")
      ->IndexedProperty<double>([](Tv8Context*, TBareShape* s, int32_t i) { return At(s, i); }, {},
                                [](Tv8Context*, TBareShape* s) { return static_cast<int32_t>(s->Items.size()); }, {},
                                "[index: number]: number")
      ->NamedProperty<double>([](Tv8Context*, TBareShape* s, const std::string& name) { return Named(s, name); }, {},
                              {}, "[name: string]: any");
}

//! One shape: the loop's body over the receiver o and the counter i, and the native sum it gives.
struct TShapeCase {
  const char* Name;
  const char* Body;
  double (*Expected)(const TShape& s, int i);
};

const TShapeCase kCases[] = {
    {"getter", "o.x", [](const TShape& s, int) { return GetX(&s); }},
    {"two-argument method", "o.scale(i, 2)", [](const TShape& s, int i) { return Scale(&s, i, 2); }},
    {"indexed get", "o[i & 7]", [](const TShape& s, int i) { return At(&s, i & 7); }},
    {"named get", "o.width", [](const TShape& s, int) { return Named(&s, "width"); }},
};

std::string Loop(const std::string& receiver, const std::string& body) {
  return "(() => { const o = " + receiver + "; let s = 0; for (let i = 0; i < " + std::to_string(kCalls) +
         "; i++) s += " + body + "; return s; })()";
}

int RunShapes(int runs) {
  auto* engine = new Tv8Engine(nullptr, nullptr, nullptr);
  RegisterBare(engine);
  RegisterScriptTable(engine, kShapeTable);
  Tv8Context* context = engine->NewContext(false, {});
  context->Eval<void>("bench.js", "globalThis.table = new TableShape(); globalThis.bare = new BareShape()");

  int failed = 0;
  std::printf("(a) %d script calls of each shape, best of %d runs in turns\n", kCalls, runs);
  std::printf("  %-22s %12s %12s %8s\n", "shape", "table ms", "bare ms", "ratio");
  double worst = 0;
  const TShape reference;
  for (const TShapeCase& c : kCases) {
    double expected = 0;
    for (int i = 0; i < kCalls; ++i) expected += c.Expected(reference, i);
    double table = 0, bare = 0;
    bench::TStep tableStep, bareStep;
    bench::BestInTurns(
        runs, [&] { table = context->Eval<double>("bench.js", Loop("table", c.Body)); },
        [&] { bare = context->Eval<double>("bench.js", Loop("bare", c.Body)); }, tableStep, bareStep);
    if (table != expected || bare != expected) {
      std::printf("  %s: wrong sums %.1f and %.1f, expected %.1f\n", c.Name, table, bare, expected);
      ++failed;
      continue;
    }
    const double ratio = tableStep.Ms / bareStep.Ms;
    worst = std::max(worst, ratio);
    std::printf("  %-22s %12.1f %12.1f %8.2f\n", c.Name, tableStep.Ms, bareStep.Ms, ratio);
  }
  std::printf("  worst table/bare: %.2f (aim <= 1.2)\n", worst);
  context->ReleaseContext();
  delete engine;
  return failed;
}

// ---------------------------------------------------------------------------------------------
// (b) the registration beside engine and context creation

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int RunRegistration(int runs, bool developer) {
  const std::string root = bench::UsePrivateRoot(std::string("scriptapi") + (developer ? "-developer" : ""));
  TRef<TFakeRecordingSession> fake =
      bench::FakeNode({kAdministrators, TSessionUser::kDevelopersGroupID});
  std::unique_ptr<bench::TBenchSession> logged = bench::LoggedIn(fake.get(), developer);
  if (!logged) return 1;
  bench::TBenchSession& session = *logged;

  std::vector<double> bare, create, registration, context;
  int32_t classes = 0;
  // One round first, untimed: the first engine of the process starts the platform.
  for (int round = -1; round < runs; ++round) {
    session.JSEngineDestroy();
    Tv8Engine* plain = nullptr;
    const double bareMs = bench::TimeOnce([&] { plain = new Tv8Engine(nullptr, nullptr, &session); });
    delete plain;
    const double createMs = bench::TimeOnce([&] { session.JSEngineCreate(); });
    const double registrationMs = bench::TimeOnce([&] { session.JSExportClasses(); });
    classes = GetJSEngine(session)->_classes.GetCount();
    const double contextMs = bench::TimeOnce([&] { session.JSContextCreate(false); });
    fake->Calls.clear();
    if (round < 0) continue;
    bare.push_back(bareMs);
    create.push_back(createMs);
    registration.push_back(registrationMs);
    context.push_back(contextMs);
  }
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("(b) engine, registration (%d classes) and prelude context, developer mode %s (%s), %d rounds\n",
              classes, session.IsDeveloperMode() ? "on" : "off",
              developer ? "the types file written, tsc not run" : "no types file", runs);
  std::printf("  %-40s %10s %10s\n", "step", "best ms", "median ms");
  std::printf("  %-40s %10.2f %10.2f\n", "bare engine (new Tv8Engine)", best(bare), Median(bare));
  std::printf("  %-40s %10.2f %10.2f\n", "JSEngineCreate", best(create), Median(create));
  std::printf("  %-40s %10.2f %10.2f\n", "JSExportClasses (the registration)", best(registration),
              Median(registration));
  std::printf("  %-40s %10.2f %10.2f\n", "JSContextCreate (prelude context)", best(context), Median(context));
  std::printf("  registration / context creation: %.2f best, %.2f median (aim <= 0.3)\n",
              best(registration) / best(context), Median(registration) / Median(context));
  std::printf("  JSEngineCreate + JSExportClasses beyond the bare engine: %.2f ms best\n",
              best(create) + best(registration) - best(bare));
  session.JSEngineDestroy();
  session.Logout();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 7;
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  int failed = RunShapes(runs);
  // A context makes the apps root the working directory; the program's folder, where the
  // definition files are, is found from the start's.
  const std::filesystem::path start = std::filesystem::current_path();
  failed += RunRegistration(runs, false);
  std::filesystem::current_path(start);
  failed += RunRegistration(runs, true);
  if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return failed == 0 ? 0 : 1;
}
