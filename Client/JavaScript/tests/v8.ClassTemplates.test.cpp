// smoke
#include <gmock/gmock.h>

#include "support/V8TestSupport.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {
class TPoint : public Tv8Object {
public:
  TPoint(double x, double y) : X(x), Y(y) {}
  double X, Y;
  std::map<std::string, double> Extra;
};
class V8Classes : public ::testing::Test {
protected:
  void SetUp() override {
    SetProgramArguments({"kestrova.client.tests"});
    engine = new Tv8Engine(nullptr, nullptr, &session);
  }
  void TearDown() override { delete engine; }
  void Start() {
    engine->ExportClasses();
    context = engine->NewContext(true, [this](TErrorData& record) { errors.push_back(TReceivedError::Of(record)); });
  }
  std::string Run(const std::string& code) { return EvalText(context, code); }
  TFakeClientSession session;
  Tv8Engine* engine = nullptr;
  Tv8Context* context = nullptr;
  std::vector<TReceivedError> errors;
};
}  // namespace

TEST_F(V8Classes, Smoke) {
  engine->AddClass<TPoint>("Point")
      ->New<double, double>([](Tv8Context*, const std::string&, void*, const double& x, const double& y) {
        return New<TPoint>(x, y);
      })
      ->Property<double>("x", [](Tv8Context*, TPoint* p) { return p->X; }, [](Tv8Context*, TPoint* p, const double& v) { p->X = v; })
      ->Function<double>("sum", [](Tv8Context*, TPoint* p) { return p->X + p->Y; })
      ->StaticFunction<TPoint*, double>("diag", [](Tv8Context*, const double& v) { return New<TPoint>(v, v); })
      ->Const<int32_t>("DIM", 2)
      ->NamedProperty<double>([](Tv8Context*, TPoint* p, const std::string& n) { return p->Extra.count(n) ? p->Extra[n] : 0.0; },
          [](Tv8Context*, TPoint* p, const std::string& n, const double& v) { p->Extra[n] = v; },
          [](Tv8Context*, TPoint* p) { std::vector<std::string> out; for (auto& [k, v] : p->Extra) out.push_back(k); return out; })
      ->IndexedProperty<double>([](Tv8Context*, TPoint* p, int32_t i) { return i == 0 ? p->X : p->Y; },
          [](Tv8Context*, TPoint* p, int32_t i, const double& v) { (i == 0 ? p->X : p->Y) = v; },
          [](Tv8Context*, TPoint*) { return 2; }, nullptr);
  Start();
  EXPECT_EQ(Run("String(new Point(1,2).sum())"), "3");
  EXPECT_EQ(Run("const p = new Point(1,2); p.x = 5; p.z = 7; String([p.x, p[1], p.length, Point.DIM, p.DIM, Point.diag(4).sum(), p.z, Object.keys(p)])"), "");
  EXPECT_EQ(Run("try { Point.prototype.sum.call({}) } catch (e) { e.constructor.name + ': ' + e.message }"), "");
  EXPECT_EQ(Run("try { Point(1, 2) } catch (e) { e.constructor.name + ': ' + e.message }"), "");
  EXPECT_EQ(Run("try { delete p[0] } catch (e) { e.constructor.name + ': ' + e.message }"), "");
}
