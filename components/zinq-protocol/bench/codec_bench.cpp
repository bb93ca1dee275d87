// Encode and decode throughput of the record codec on the shapes that dominate traffic:
// one large byte string, many small records, a large dictionary, and a block written as an
// array of integers (the custody form, about two bytes per byte).

#include <benchmark/benchmark.h>

#include <random>

#include "../tests/sample_records.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/namespace.hpp"

namespace {

using namespace zinq::protocol;

// The seed is fixed, so each call and each run yields the same sequence and timings stay
// comparable. Each output byte is the low 8 bits of one 64-bit draw.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937_64 random(7);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// Here data keeps the codec's default form for a byte vector, while CustodyPut below marks the
// same C++ type with int_array(). The pair shows what the wire form alone costs.
struct Blob {
  std::string workspace_id;
  std::vector<std::uint8_t> data;
  static constexpr auto wire() {
    return record("Blob", required("workspace_id", &Blob::workspace_id),
                  required("data", &Blob::data));
  }
};

// A CBOR integer takes one byte for 0 to 23 and two for 24 to 255. Random data therefore averages
// (24 * 1 + 232 * 2) / 256, about 1.91 bytes per value, and 512 KiB grows to roughly 1 MB.
struct CustodyPut {
  std::vector<std::uint8_t> cid;
  std::vector<std::uint8_t> data;
  static constexpr auto wire() {
    return record("CustodyPut", required("cid", &CustodyPut::cid).int_array(),
                  required("data", &CustodyPut::data).int_array());
  }
};

struct Suggestions {
  std::vector<NamespaceScanSuggestion> suggestions;
  static constexpr auto wire() {
    return record("Suggestions", required("suggestions", &Suggestions::suggestions));
  }
};

struct Counters {
  std::map<std::string, std::uint64_t> counters;
  static constexpr auto wire() {
    return record("Counters", required("counters", &Counters::counters));
  }
};

template <class T>
void encode_bench(benchmark::State& state, const T& value) {
  // One encode ahead of the timed loop fixes the size. The value does not change, so this size
  // holds for every iteration.
  std::size_t size = encode(value).size();
  for (auto _ : state) {
    auto bytes = encode(value);
    benchmark::DoNotOptimize(bytes.data());
  }
  // The rate counts encoded bytes, not bytes held in memory. The integer-array form thus reports
  // about twice the bytes of the byte string for the same block, so compare times as well as
  // rates.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["encoded_bytes"] = static_cast<double>(size);
}

template <class T>
void decode_bench(benchmark::State& state, const T& value) {
  // Encoding happens once before the loop, so only decoding is timed. The decoded value is
  // destroyed inside each iteration, which puts freeing its memory into the measured time.
  auto bytes = encode(value);
  for (auto _ : state) {
    auto decoded = decode<T>(bytes);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["encoded_bytes"] = static_cast<double>(bytes.size());
}

// The function-local static is built on the first call and then shared by the encode, decode and
// frame benchmarks, so they all work on the same bytes.
const Blob& blob() {
  static const Blob b{"urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47",
                      random_bytes(512 * 1024)};
  return b;
}

const CustodyPut& custody_put() {
  static const CustodyPut p{random_bytes(32), random_bytes(512 * 1024)};
  return p;
}

// The numbers run from 0 to 9,999,000 and the flag alternates, so the records differ in encoded
// length instead of repeating one pattern.
const Suggestions& suggestions() {
  static const Suggestions h = [] {
    Suggestions out;
    for (int i = 0; i < 10'000; ++i) {
      out.suggestions.push_back({"https://example.org/ns/" + std::to_string(i) + "#",
                                 "ns" + std::to_string(i), static_cast<std::uint64_t>(i) * 1000,
                                 i % 2 == 0});
    }
    return out;
  }();
  return h;
}

// std::map iterates in text order, so "key-10" comes before "key-2" and the values are not met in
// rising order. Key lengths run from 5 to 8 characters.
const Counters& counters() {
  static const Counters c = [] {
    Counters out;
    for (int i = 0; i < 10'000; ++i) out.counters["key-" + std::to_string(i)] = i;
    return out;
  }();
  return c;
}

void BM_EncodeByteString512K(benchmark::State& s) { encode_bench(s, blob()); }
void BM_DecodeByteString512K(benchmark::State& s) { decode_bench(s, blob()); }
void BM_EncodeIntArray512K(benchmark::State& s) { encode_bench(s, custody_put()); }
void BM_DecodeIntArray512K(benchmark::State& s) { decode_bench(s, custody_put()); }
void BM_Encode10000SmallRecords(benchmark::State& s) { encode_bench(s, suggestions()); }
void BM_Decode10000SmallRecords(benchmark::State& s) { decode_bench(s, suggestions()); }
void BM_Encode10000EntryMap(benchmark::State& s) { encode_bench(s, counters()); }
void BM_Decode10000EntryMap(benchmark::State& s) { decode_bench(s, counters()); }

// blob() is called inside the loop, but after its first call it only returns a reference.
void BM_EncodeFrame512K(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = encode_frame(MessageType::BlockPush, blob());
    benchmark::DoNotOptimize(frame);
  }
  // Counts just the 512 KiB of data per frame, leaving out the workspace id and whatever the
  // encoding and the frame add.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 512 * 1024));
}

BENCHMARK(BM_EncodeByteString512K);
BENCHMARK(BM_DecodeByteString512K);
BENCHMARK(BM_EncodeIntArray512K);
BENCHMARK(BM_DecodeIntArray512K);
BENCHMARK(BM_Encode10000SmallRecords);
BENCHMARK(BM_Decode10000SmallRecords);
BENCHMARK(BM_Encode10000EntryMap);
BENCHMARK(BM_Decode10000EntryMap);
BENCHMARK(BM_EncodeFrame512K);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace: a main declared in there would
// not be the program's entry point.
BENCHMARK_MAIN();
