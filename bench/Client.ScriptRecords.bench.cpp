// Client.ScriptRecords.bench.cpp - records in scripts: the generated value properties of a data
// class against a bare registered getter and setter.
//
// 100,000 records of a class of 10 fields (4 whole numbers, 3 floats, 3 texts), made by a script
// through the class's generated constructor, are read field by field through the generated
// properties (a private arrow over __getV) and written through the generated setters (over
// __setV with the field's type); the reference, in the same context and in turns, is 100,000
// objects of a class registered by hand whose 10 properties are a bare getter and setter over a
// native value of the same kinds. Prints the best time of each and the records' over the bare's.
// Aim: reading at most 1.2, writing at most 1.3. A third row, without aim, reads the records
// through __getV called directly: what the generated properties add above the native call.
// The session runs over the recording fake connection: the figures are the client's own cost.
// The machine's load is printed with the figures; runs are the first argument (7 by default).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Bench.Session.h"
#include "Bench.h"
#include "Client.Session.Context.h"
#include "Client.Session.ScriptHost.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Crypto.h"
#include "FakeDataClass.h"
#include "FakeRecordingSession.h"
#include "v8.Binding.h"
#include "v8.wrappers.classes.h"

namespace {

using namespace kestrova;
using DT = TDataClassField::DataType;

constexpr int kRecords = 100000;
constexpr int kFields = 10;

//! The fields: script name and type, in the class's order after ID and NAME.
struct TFieldKind {
  const char* Name;
  DT Type;
};
const TFieldKind kKinds[kFields] = {
    {"n0", DT::dtInteger}, {"n1", DT::dtInteger}, {"n2", DT::dtInteger}, {"n3", DT::dtInteger},
    {"f0", DT::dtDouble},  {"f1", DT::dtDouble},  {"f2", DT::dtDouble},  {"t0", DT::dtFixString},
    {"t1", DT::dtFixString}, {"t2", DT::dtFixString},
};

//! A class list of the one benchmark class.
class TBenchClasses : public TInterfacedObject, public IDataClasses {
public:
  std::vector<TRef<IDataClass>> List;
  int32_t Count() override { return static_cast<int32_t>(List.size()); }
  TRef<IDataClass> Get(int32_t index) override { return List.at(static_cast<size_t>(index)); }
  TRef<IDataClass> GetByID(const std::string& id) override {
    for (const TRef<IDataClass>& c : List)
      if (c->GetID() == id) return c;
    return {};
  }
  TRef<IDataClass> GetByName(const std::string& name) override {
    for (const TRef<IDataClass>& c : List)
      if (c->GetName() == name) return c;
    return {};
  }
};

//! The reference: ten values held natively, each behind a bare registered getter and setter.
class TBareRecord : public Tv8Object {
public:
  std::array<Variant, kFields> Values;
};

void RegisterBare(Tv8Engine* engine) {
  auto* bare = engine->AddClass<TBareRecord>("BareRecord");
  bare->New<>([](Tv8Context*, const std::string&, void*) { return New<TBareRecord>(); }, "constructor()");
  for (size_t i = 0; i < kFields; ++i)
    bare->Property<Variant>(
        kKinds[i].Name, [i](Tv8Context*, TBareRecord* s) { return s->Values[i]; },
        [i](Tv8Context*, TBareRecord* s, const Variant& v) { s->Values[i] = v; },
        std::string(kKinds[i].Name) + ": any");
}

//! The value loop i writes into field f, as script text, and the numeric part reading it adds.
std::string WriteLoop(const std::string& list) {
  std::string body;
  for (const TFieldKind& k : kKinds) {
    const std::string name = k.Name;
    if (name[0] == 'n') body += "r." + name + " = i + " + name.substr(1) + "; ";
    else if (name[0] == 'f') body += "r." + name + " = i * 0.5 + " + name.substr(1) + "; ";
    else body += "r." + name + " = texts[(i + " + name.substr(1) + ") & 7]; ";
  }
  return "(() => { const l = " + list + "; for (let i = 0; i < l.length; i++) { const r = l[i]; " + body +
         "} return l.length; })()";
}

//! The read loop: every field of every record summed (a text by its length), through the
//! properties or, with direct, through __getV at the fields' positions (after ID and NAME).
std::string ReadLoop(const std::string& list, bool direct = false) {
  std::string sum;
  for (int i = 0; i < kFields; ++i) {
    const std::string name = kKinds[i].Name;
    const std::string value = direct ? "r.__getV(" + std::to_string(i + 2) + ")" : "r." + name;
    sum += name[0] == 't' ? " + " + value + ".length" : " + " + value;
  }
  return "(() => { const l = " + list + "; let s = 0; for (let i = 0; i < l.length; i++) { const r = l[i]; s = s" +
         sum + "; } return s; })()";
}

//! What the read loop sums after the write loop.
double Expected(const std::vector<std::string>& texts) {
  double s = 0;
  for (int i = 0; i < kRecords; ++i)
    for (const TFieldKind& k : kKinds) {
      const int n = k.Name[1] - '0';
      if (k.Name[0] == 'n') s += i + n;
      else if (k.Name[0] == 'f') s += i * 0.5 + n;
      else s += static_cast<double>(texts[static_cast<size_t>((i + n) & 7)].size());
    }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 7;
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  const std::string root = bench::UsePrivateRoot("scriptrecords");
  TRef<TFakeRecordingSession> fake = bench::FakeNode({bench::kAdministrators});
  // As bench::LoggedIn, but the prelude's reports are printed: a class it leaves out is no figure.
  bench::TBenchSession session(TRef<ISession>(fake.get()), [](TErrorData& e) {
    // The fake holds no container application: its refusal is expected.
    const std::string text = e._error ? Utf16ToUtf8(e._error) : std::string();
    if (!text.empty() && text.find("System.Internals.Container") == std::string::npos)
      std::printf("report: %s\n", text.c_str());
  });
  if (!session.Login("node.example", "root", "pw", "kes.trova.cmd", false)) {
    std::printf("login refused\n");
    return 1;
  }

  // The class modules are stored encrypted: the deployment's file key, a throwaway one.
  std::filesystem::create_directories(Environment().ConfigDir());
  std::ofstream(SecretsFileName()) << "[File]\nKey=" << std::string(32, 'k') << "\nIV=" << std::string(16, 'v')
                                   << "\n";
  ReloadDeploymentSecrets();
  // The prelude's applications need the application class.
  TRef<TFakeDataClass> apps = MakeRef<TFakeDataClass>("SYS$APP", "App");
  apps->JSName = "App";
  apps->ID = "C0000000000000000000000000000B00";
  apps->AddField("ID", DT::dtFixString);
  apps->AddField("NAME")->SetCaptionField(true);
  TRef<TFakeDataClass> records = MakeRef<TFakeDataClass>("SYS$BENCHREC", "BenchRec");
  records->JSName = "BenchRec";
  records->ID = "C0000000000000000000000000000B01";
  records->AddField("ID", DT::dtFixString);
  records->AddField("NAME")->SetCaptionField(true);
  for (const TFieldKind& k : kKinds) {
    TClassField* f = records->AddField(std::string("V_") + k.Name, k.Type);
    f->SetJavaScriptName(k.Name);
    if (k.Type == DT::dtFixString) f->SetSize(32);
  }
  records->Granted = TRights("c,w,d");
  TRef<TBenchClasses> classes = MakeRef<TBenchClasses>();
  classes->List.push_back(TRef<IDataClass>(apps.get()));
  classes->List.push_back(TRef<IDataClass>(records.get()));
  session.SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(classes.get()));

  session.JSEngineCreate();
  RegisterBare(GetJSEngine(session));
  session.JSExportClasses();
  session.JSContextCreate(false);
  if (!session.JSContextCreated()) {
    std::printf("no context\n");
    return 1;
  }
  const std::vector<std::string> texts = {"", "a", "bc", "def", "ghij", "klmno", "pqrstu", "vwxyz12"};
  std::string textList = "[";
  for (const std::string& t : texts) textList += "'" + t + "',";
  textList += "]";
  const std::string made = JSEval<std::string>(
      session, "bench.js",
      "globalThis.texts = " + textList + "; globalThis.recs = []; globalThis.bares = []; for (let i = 0; i < " +
          std::to_string(kRecords) + "; i++) { recs.push(new BenchRec()); bares.push(new BareRecord()); } "
          "String(recs[0] instanceof __record) + ',' + recs.length");
  if (made != "true," + std::to_string(kRecords)) {
    std::printf("the records were not made: %s\n", made.c_str());
    return 1;
  }

  int failed = 0;
  const double expected = Expected(texts);
  std::printf("%d records of %d fields, every field written then read, best of %d runs in turns\n", kRecords, kFields,
              runs);
  std::printf("  %-34s %12s %12s %8s %8s\n", "access", "records ms", "bare ms", "ratio", "aim");
  // The third row has no aim: it splits the read's cost between the generated properties and
  // the native call under them.
  const struct TLoop {
    const char* Name;
    std::string Ours, Reference;
    double Want, Aim;
  } loops[] = {
      {"write (generated setter, __setV)", WriteLoop("recs"), WriteLoop("bares"), kRecords, 1.3},
      {"read (generated getter, __getV)", ReadLoop("recs"), ReadLoop("bares"), expected, 1.2},
      {"read (__getV called directly)", ReadLoop("recs", true), ReadLoop("bares"), expected, 0},
  };
  for (const TLoop& loop : loops) {
    double ours = 0, reference = 0;
    bench::TStep oursStep, referenceStep;
    bench::BestInTurns(
        runs, [&] { ours = JSEval<double>(session, "bench.js", loop.Ours); },
        [&] { reference = JSEval<double>(session, "bench.js", loop.Reference); }, oursStep, referenceStep);
    if (ours != loop.Want || reference != loop.Want) {
      std::printf("  %s: wrong results %.1f and %.1f, expected %.1f\n", loop.Name, ours, reference, loop.Want);
      ++failed;
      continue;
    }
    const double ratio = oursStep.Ms / referenceStep.Ms;
    if (loop.Aim > 0)
      std::printf("  %-34s %12.1f %12.1f %8.2f %8.1f%s\n", loop.Name, oursStep.Ms, referenceStep.Ms, ratio, loop.Aim,
                  ratio <= loop.Aim ? "" : "  (missed)");
    else
      std::printf("  %-34s %12.1f %12.1f %8.2f %8s\n", loop.Name, oursStep.Ms, referenceStep.Ms, ratio, "-");
  }
  // The stored values are the script's, in the fields' types.
  const std::string stored = JSEval<std::string>(
      session, "bench.js", "[typeof recs[7].n1, recs[7].n1, typeof recs[7].f2, recs[7].f2, recs[7].t0].join()");
  char want[64];
  std::snprintf(want, sizeof want, "number,%d,number,%g,%s", 7 + 1, 7 * 0.5 + 2, texts[(7 + 0) & 7].c_str());
  if (stored != want) {
    std::printf("stored values differ: %s\n", stored.c_str());
    ++failed;
  }
  if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  JSEval<void>(session, "bench.js", "recs.length = 0; bares.length = 0");
  session.JSContextDestroy();
  session.Logout();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return failed == 0 ? 0 : 1;
}
