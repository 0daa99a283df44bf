// Writes and reads a result set of 100,000 rows by 10 mixed columns in the binary and the JSON
// form and compares, in the same run and in turns, with a plain copy of the binary bytes and with
// RapidJSON's DOM parse of the JSON text. Aims: binary read and write each at least a quarter of
// the plain copy (ratio >= 0.25), JSON read at least 0.7 of the raw parse, and a set held in at
// most twice the bytes of its binary form.
#include <rapidjson/document.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Bench.h"
#include "Common.Data.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"

using namespace kestrova;

namespace {

constexpr int kRows = 100000;
constexpr int kRuns = 9;

// The columns of a typical read: keys, numbers, texts of several lengths, a flag, a time stamp,
// money and an optional value that is null in every third row.
TRef<TData> MakeSet() {
  TRef<TData> data = MakeRef<TData>();
  for (const char* f : {"ID", "Code", "Price", "Name", "Note", "Active", "Created", "Amount", "Ref", "Parent"})
    data->GetFields()->Add(f);
  data->SetRecordsCount(kRows);
  const TDateTime base = EncodeDateTime(2024, 1, 1, 8, 0, 0, 0);
  for (int r = 0; r < kRows; ++r) {
    data->SetValue(r, 0, Variant(r));
    data->SetValue(r, 1, Variant(int64_t(1700000000000) + r));
    data->SetValue(r, 2, Variant(r * 0.25 + 0.5));
    data->SetValue(r, 3, Variant("item " + std::to_string(r)));
    data->SetValue(r, 4, Variant(r % 5 == 0 ? std::string("Lieferung f\xC3\xBCr K\xC3\xB6ln, Tor 3") : std::string("delivered on time")));
    data->SetValue(r, 5, Variant(r % 2 == 0));
    data->SetValue(r, 6, Variant::FromDate(base + r / 1440.0));
    data->SetValue(r, 7, Variant::FromCurrency(TCurrency{int64_t(r) * 125}));
    char ref[33];
    std::snprintf(ref, sizeof ref, "%032x", r * 2654435761u);
    data->SetValue(r, 8, Variant(std::string(ref)));
    data->SetValue(r, 9, r % 3 == 0 ? Variant::Null() : Variant(r / 3));
  }
  return data;
}

double RowsPerSecond(double ms) { return kRows / (ms / 1000.0); }

// One form: the write (into a new stream) and the read (into a new set) of the whole set, each in
// turns with its reference.
struct TForm {
  std::string Bytes;
  bench::TStep Write, Read, WriteReference, ReadReference;
  int32_t RowsRead = 0;
};

TForm Measure(TData& data, TDataSerializationFormat format, const std::function<void(const std::string&)>& reference) {
  TForm t;
  {
    TMemoryStream out;
    data.SaveToStream(&out, format);
    t.Bytes = std::move(out.MutableBytes());
  }
  bench::BestInTurns(
      kRuns,
      [&] {
        TMemoryStream out;
        data.SaveToStream(&out, format);
        t.Bytes = std::move(out.MutableBytes());
      },
      [&] { reference(t.Bytes); }, t.Write, t.WriteReference);
  TMemoryStream in;
  in.WriteBuffer(t.Bytes.data(), static_cast<int64_t>(t.Bytes.size()));
  bench::BestInTurns(
      kRuns,
      [&] {
        in.SetPosition(0);
        TRef<TData> back = MakeRef<TData>();
        back->LoadFromStream(&in, format);
        t.RowsRead = back->GetRecordsCount();
      },
      [&] { reference(t.Bytes); }, t.Read, t.ReadReference);
  return t;
}

}  // namespace

int main() {
  const double before = bench::MemoryMiB();
  TRef<TData> data = MakeSet();
  const double made = bench::MemoryMiB() - before;

  // The plain copy: a new buffer of the same bytes, as the write also ends in a new buffer.
  std::string copy;
  auto plainCopy = [&](const std::string& bytes) {
    std::string c(bytes.size(), '\0');
    std::memcpy(c.data(), bytes.data(), bytes.size());
    copy.swap(c);
  };
  size_t domRows = 0;
  auto domParse = [&](const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    domRows = d["records"].Size();
  };
  const TForm bin = Measure(*data, dsfBinary, plainCopy);
  const TForm json = Measure(*data, dsfJson, domParse);

  // A set read back from the binary form and kept, as a client keeps a result.
  const double beforeRead = bench::MemoryMiB();
  TRef<TData> held = MakeRef<TData>();
  {
    TMemoryStream in(bin.Bytes);
    held->LoadFromStream(&in, dsfBinary);
  }
  const double read = bench::MemoryMiB() - beforeRead;
  const double binaryMiB = static_cast<double>(bin.Bytes.size()) / (1024.0 * 1024.0);

  std::printf("TData of %d rows x 10 columns (best of %d runs in turns; peak resident memory of each step)\n", kRows,
              kRuns);
  std::printf("  held: %.1f MiB made by SetValue, %.1f MiB read from the binary form: %.2fx its %.1f MiB (aim 2.00)\n",
              made, read, read / binaryMiB, binaryMiB);
  std::printf("  binary: %zu bytes\n", bin.Bytes.size());
  std::printf("    write %8.2f ms %6.1f MiB %10.0f rows/s   plain copy %6.2f ms %6.1f MiB   ratio %.2f (aim 0.25)\n",
              bin.Write.Ms, bin.Write.PeakMiB, RowsPerSecond(bin.Write.Ms), bin.WriteReference.Ms,
              bin.WriteReference.PeakMiB, bin.WriteReference.Ms / bin.Write.Ms);
  std::printf("    read  %8.2f ms %6.1f MiB %10.0f rows/s   plain copy %6.2f ms %6.1f MiB   ratio %.2f (aim 0.25)\n",
              bin.Read.Ms, bin.Read.PeakMiB, RowsPerSecond(bin.Read.Ms), bin.ReadReference.Ms,
              bin.ReadReference.PeakMiB, bin.ReadReference.Ms / bin.Read.Ms);
  std::printf("  JSON: %zu bytes\n", json.Bytes.size());
  std::printf("    write %8.2f ms %6.1f MiB %10.0f rows/s\n", json.Write.Ms, json.Write.PeakMiB,
              RowsPerSecond(json.Write.Ms));
  std::printf("    read  %8.2f ms %6.1f MiB %10.0f rows/s   RapidJSON DOM %6.2f ms %6.1f MiB   ratio %.2f (aim 0.70)\n",
              json.Read.Ms, json.Read.PeakMiB, RowsPerSecond(json.Read.Ms), json.ReadReference.Ms,
              json.ReadReference.PeakMiB, json.ReadReference.Ms / json.Read.Ms);
  std::printf("  read back %d (binary) and %d (JSON) rows\n", bin.RowsRead, json.RowsRead);
  const bool ok = bin.RowsRead == kRows && json.RowsRead == kRows && domRows == size_t(kRows) &&
                  copy.size() == bin.Bytes.size() && held->GetRecordsCount() == kRows;
  return ok ? 0 : 1;
}
