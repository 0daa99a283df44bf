// Writes and reads a result set of 100,000 rows by 10 mixed columns in the binary and the JSON
// form and compares, in the same run, with a plain copy of the binary bytes and with RapidJSON's
// DOM parse of the JSON text. Goals: binary read and write each at least a fifth of the plain copy
// (ratio >= 0.2), JSON read at least half of the raw parse (ratio >= 0.5).
#include <rapidjson/document.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "Bench.h"
#include "Common.Data.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"

using namespace kestrova;

namespace {

constexpr int kRows = 100000;
constexpr int kRuns = 7;

double Best(const std::function<void()>& run) { return bench::Best(kRuns, run); }

// The columns of a typical read: keys, numbers, texts of several lengths, a flag, a time stamp,
// money and an optional value that is null in every third row.
TRef<TData> MakeSet() {
  TRef<TData> data = MakeRef<TData>();
  for (const char* f : {"ID", "Code", "Price", "Name", "Note", "Active", "Created", "Amount", "Ref", "Parent"})
    data->GetFields()->Add(f);
  data->SetRecordsCount(kRows);
  Variant* v = data->GetValues();
  const TDateTime base = EncodeDateTime(2024, 1, 1, 8, 0, 0, 0);
  for (int r = 0; r < kRows; ++r, v += 10) {
    v[0] = Variant(r);
    v[1] = Variant(int64_t(1700000000000) + r);
    v[2] = Variant(r * 0.25 + 0.5);
    v[3] = Variant("item " + std::to_string(r));
    v[4] = Variant(r % 5 == 0 ? std::string("Lieferung f\xC3\xBCr K\xC3\xB6ln, Tor 3") : std::string("delivered on time"));
    v[5] = Variant(r % 2 == 0);
    v[6] = Variant::FromDate(base + r / 1440.0);
    v[7] = Variant::FromCurrency(TCurrency{int64_t(r) * 125});
    char ref[33];
    std::snprintf(ref, sizeof ref, "%032x", r * 2654435761u);
    v[8] = Variant(std::string(ref));
    v[9] = r % 3 == 0 ? Variant::Null() : Variant(r / 3);
  }
  return data;
}

double RowsPerSecond(double ms) { return kRows / (ms / 1000.0); }

// One form: the best write (into a new stream) and read (into a new set) of the whole set.
struct TTimes {
  std::string Bytes;
  double Write = 0;
  double Read = 0;
  int32_t RowsRead = 0;
};

TTimes Measure(TData& data, TDataSerializationFormat format) {
  TTimes t;
  t.Write = Best([&] {
    TMemoryStream out;
    data.SaveToStream(&out, format);
    t.Bytes = std::move(out.MutableBytes());
  });
  TMemoryStream in;
  in.WriteBuffer(t.Bytes.data(), static_cast<int64_t>(t.Bytes.size()));
  t.Read = Best([&] {
    in.SetPosition(0);
    TRef<TData> back = MakeRef<TData>();
    back->LoadFromStream(&in, format);
    t.RowsRead = back->GetRecordsCount();
  });
  return t;
}

}  // namespace

int main() {
  TRef<TData> data = MakeSet();
  const TTimes bin = Measure(*data, dsfBinary);
  const TTimes json = Measure(*data, dsfJson);

  // The plain copy: a new buffer of the same bytes, as the write also ends in a new buffer.
  std::string copy;
  const double plainCopy = Best([&] {
    std::string c(bin.Bytes.size(), '\0');
    std::memcpy(c.data(), bin.Bytes.data(), bin.Bytes.size());
    copy.swap(c);
  });
  size_t domRows = 0;
  const double rjParse = Best([&] {
    rapidjson::Document d;
    d.Parse(json.Bytes.data(), json.Bytes.size());
    domRows = d["records"].Size();
  });

  std::printf("TData of %d rows x 10 columns (best of %d runs)\n", kRows, kRuns);
  std::printf("  binary: %zu bytes\n", bin.Bytes.size());
  std::printf("    write %8.2f ms  %12.0f rows/s   plain copy %6.2f ms   ratio %.2f (goal 0.20)\n", bin.Write,
              RowsPerSecond(bin.Write), plainCopy, plainCopy / bin.Write);
  std::printf("    read  %8.2f ms  %12.0f rows/s   plain copy %6.2f ms   ratio %.2f (goal 0.20)\n", bin.Read,
              RowsPerSecond(bin.Read), plainCopy, plainCopy / bin.Read);
  std::printf("  JSON: %zu bytes\n", json.Bytes.size());
  std::printf("    write %8.2f ms  %12.0f rows/s\n", json.Write, RowsPerSecond(json.Write));
  std::printf("    read  %8.2f ms  %12.0f rows/s   RapidJSON DOM %6.2f ms   ratio %.2f (goal 0.50)\n", json.Read,
              RowsPerSecond(json.Read), rjParse, rjParse / json.Read);
  std::printf("  read back %d (binary) and %d (JSON) rows\n", bin.RowsRead, json.RowsRead);
  const bool ok = bin.RowsRead == kRows && json.RowsRead == kRows && domRows == size_t(kRows) &&
                  copy.size() == bin.Bytes.size();
  return ok ? 0 : 1;
}
