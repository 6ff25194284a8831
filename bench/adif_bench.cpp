// ADIF reading and writing on a 100,000-contact log, and the place index:
// its start-up cost (decompress + build) and its lookup rate.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "logbook/adif.hpp"
#include "logbook/builtin_data.hpp"
#include "logbook/geocode.hpp"

using namespace quorin::logbook;

namespace {

constexpr int kRecords = 100'000;

std::vector<Qso> make_log(int n) {
  static const char* bands[] = {"160m", "80m", "40m", "20m", "15m", "10m", "6m", "2m"};
  static const double freqs[] = {1.84, 3.573, 7.074, 14.074, 21.074, 28.074, 50.313, 144.174};
  static const char* modes[] = {"FT8", "FT8", "FT4", "SSB", "CW"};
  static const char* names[] = {"Joe", "Hans", "Иван", "Jürgen", "Σωκράτης", "Ana"};
  std::vector<Qso> out;
  out.reserve(static_cast<size_t>(n));
  uint64_t s = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  };
  for (int i = 0; i < n; ++i) {
    Qso q;
    q.call = "DL" + std::to_string(next() % 10) + std::string(1, static_cast<char>('A' + next() % 26)) + "BC";
    q.qso_date = "2024" + std::to_string(1001 + next() % 300);
    q.time_on = std::to_string(100000 + next() % 130000);
    size_t b = next() % 8;
    q.band = bands[b];
    q.freq = freqs[b];
    q.mode = modes[next() % 5];
    q.rst_sent = "-10";
    q.rst_rcvd = "+03";
    q.name = names[next() % 6];
    q.gridsquare = "JO62";
    q.comment = "tnx fer QSO <73>";
    q.cqz = 14;
    q.ituz = 28;
    q.lat = 52.5 + (next() % 1000) / 1000.0;
    q.lon = -13.4 - (next() % 1000) / 1000.0;
    q.tx_pwr = 100;
    q.station_callsign = "DK0XX";
    out.push_back(std::move(q));
  }
  return out;
}

const std::vector<Qso>& log_qsos() {
  static const auto v = make_log(kRecords);
  return v;
}

const std::string& log_text() {
  static const auto t = write_adif_document(log_qsos(), "0.4.8");
  return t;
}

// The import's reader: every record scanned and mapped into the one record
// the import reuses.
void BM_AdifRead(benchmark::State& state) {
  const std::string& doc = log_text();
  for (auto _ : state) {
    size_t n = 0;
    AdifScanner scan(doc);
    AdifFields rec;
    Qso q;
    while (scan.next(rec)) n += adif_fields_into(rec, q);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_AdifRead)->Unit(benchmark::kMillisecond);

// Every record kept: what a caller holding the whole document pays.
void BM_AdifReadAll(benchmark::State& state) {
  const std::string& doc = log_text();
  for (auto _ : state) benchmark::DoNotOptimize(adif_to_qsos(doc));
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_AdifReadAll)->Unit(benchmark::kMillisecond);

// The same through the record maps that the other readers of ADIF use.
void BM_AdifReadMaps(benchmark::State& state) {
  const std::string& doc = log_text();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& r : parse_adif(doc))
      if (adif_record_to_qso(r)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_AdifReadMaps)->Unit(benchmark::kMillisecond);

// One record of many distinct fields no column holds: the reader's cost must
// grow with the fields, not with their square.
void BM_AdifReadWideRecord(benchmark::State& state) {
  const auto fields = static_cast<int>(state.range(0));
  std::string doc = "<CALL:5>K1ABC<QSO_DATE:8>20230101<TIME_ON:4>1200<MODE:3>FT8<BAND:3>20m";
  for (int i = 0; i < fields; ++i) doc += "<APP_X_" + std::to_string(i) + ":1>v";
  doc += "<EOR>\n";
  for (auto _ : state) {
    AdifScanner scan(doc);
    AdifFields rec;
    Qso q;
    while (scan.next(rec)) benchmark::DoNotOptimize(adif_fields_into(rec, q));
  }
  state.SetItemsProcessed(state.iterations() * fields);
}
BENCHMARK(BM_AdifReadWideRecord)->Arg(40'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_AdifWrite(benchmark::State& state) {
  const auto& qsos = log_qsos();
  for (auto _ : state) benchmark::DoNotOptimize(write_adif_document(qsos, "0.4.8"));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_AdifWrite)->Unit(benchmark::kMillisecond);

// What start-up pays: decompressing the built-in table and indexing it.
void BM_PlaceIndexStartUp(benchmark::State& state) {
  size_t places = 0;
  for (auto _ : state) {
    PlaceIndex idx = build_place_index(builtin_city_table());
    places = idx.size();
    benchmark::DoNotOptimize(idx);
  }
  state.counters["places"] = static_cast<double>(places);
}
BENCHMARK(BM_PlaceIndexStartUp)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CityTableDecompress(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(builtin_city_table());
}
BENCHMARK(BM_CityTableDecompress)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FindPlace(benchmark::State& state) {
  static const PlaceIndex idx = build_place_index(builtin_city_table());
  struct Q {
    const char* text;
    const char* cc;
  };
  // A mix of direct hits, alternate names, word-dropping and misses.
  static const Q queries[] = {
      {"10115 Berlin, Germany", "DE"}, {"München", "DE"},        {"New York City", "US"},
      {"Rio de Janeiro", "BR"},        {"Saint-Étienne", "FR"},  {"Nowhere Town 12", "GB"},
      {"Wien", "AT"},                  {"São Paulo / SP", "BR"}, {"Springfield", "US-IL"},
  };
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const Q& q = queries[i++ % std::size(queries)];
    if (find_place(idx, q.text, q.cc, std::nullopt)) ++found;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindPlace);

}  // namespace
