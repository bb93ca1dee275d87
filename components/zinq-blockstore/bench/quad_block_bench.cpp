// Quad-block throughput over one million generated quads: encoding, parsing with a full walk,
// and per-subject decoding, each in pages of 5,400 quads and as one block of all of them; and
// the look-up of one subject's entries in a hub-sized block of 50,000 subjects, by binary
// search and by the scan that unsorted blocks fall back to.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/quad_block.hpp>

namespace {

using namespace zinq::blockstore;

// Also serves as a page size: with it, the paging loops run once and make a single block.
constexpr std::size_t kQuads = 1'000'000;

// Ten quads per subject: predicates from a small vocabulary, objects a mix of ids, plain and
// typed literals, in one of a few graphs.
const std::vector<EncodedQuad>& generated_quads() {
  // Built on the first call and shared by all later ones. The benchmarks reach it before their
  // timed loops, so generation is not measured.
  static const std::vector<EncodedQuad> quads = [] {
    // A fixed seed gives the same quads on every run, which keeps timings and block sizes
    // comparable.
    std::mt19937_64 rng(42);
    std::vector<TermId> predicates;
    for (int i = 0; i < 40; ++i) predicates.push_back(iri_id128("http://example.org/p" + std::to_string(i)));
    std::vector<TermId> graphs;
    for (int i = 0; i < 4; ++i) graphs.push_back(iri_id128("http://example.org/g" + std::to_string(i)));
    std::vector<EncodedQuad> out;
    out.reserve(kQuads);
    for (std::size_t i = 0; out.size() < kQuads; ++i) {
      const TermId subject = iri_id128("http://example.org/s" + std::to_string(i));
      // All quads of a subject share one graph, assigned in turn: subject 5 gets graph 5 % 4 = 1.
      const TermId& graph = graphs[i % graphs.size()];
      // The second condition stops inside a subject should kQuads not be a multiple of ten. With
      // one million quads there are 100,000 full subjects.
      for (int k = 0; k < 10 && out.size() < kQuads; ++k) {
        const TermId& predicate = predicates[rng() % predicates.size()];
        EncodedObject object;
        switch (rng() % 3) {
          // The range matches the 100,000 generated subjects, so these objects refer to subjects
          // that occur in the data.
          case 0: object = EncodedObject::id(iri_id128("http://example.org/s" + std::to_string(rng() % 100000))); break;
          case 1: object = EncodedObject::text("name " + std::to_string(rng() % 100000)); break;
          default: object = *encode_literal(std::to_string(rng() % 1000), "http://www.w3.org/2001/XMLSchema#integer");
        }
        out.push_back({subject, predicate, std::move(object), graph});
      }
    }
    return out;
  }();
  return quads;
}

// Encodes the quads in consecutive runs of at most `page`. With 5,400 per page there are 186
// blocks: 185 full ones hold 999,000 quads and the last holds 1,000. A page of zero would never
// advance.
std::vector<Bytes> encode_pages(std::size_t page) {
  const auto& quads = generated_quads();
  std::vector<Bytes> blocks;
  for (std::size_t at = 0; at < quads.size(); at += page) {
    const std::size_t n = std::min(page, quads.size() - at);
    blocks.push_back(*encode_block(std::span(quads).subspan(at, n)));
  }
  return blocks;
}

void BM_EncodeBlock(benchmark::State& state) {
  const std::size_t page = static_cast<std::size_t>(state.range(0));
  const auto& quads = generated_quads();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset on each pass, so that block_bytes reports the size of one encoding of the data and not
    // a sum over iterations.
    bytes = 0;
    for (std::size_t at = 0; at < quads.size(); at += page) {
      auto block = encode_block(std::span(quads).subspan(at, std::min(page, quads.size() - at)));
      bytes += block->size();
      benchmark::DoNotOptimize(block);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * quads.size()));
  state.counters["block_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeBlock)->Arg(5400)->Arg(kQuads)->Unit(benchmark::kMillisecond);

void BM_ParseAndIterate(benchmark::State& state) {
  // Encoding happens before the timed loop, so only parsing and walking are measured.
  const auto blocks = encode_pages(static_cast<std::size_t>(state.range(0)));
  std::size_t quads = 0;
  for (auto _ : state) {
    // Holds the count of one pass; multiplied by the iterations below, it gives the quads read in
    // total.
    quads = 0;
    for (const Bytes& bytes : blocks) {
      auto block = parse_block(bytes);
      auto iter = block_quads(*block);
      while (auto q = next_block_quad(iter)) ++quads;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * quads));
}
BENCHMARK(BM_ParseAndIterate)->Arg(5400)->Arg(kQuads)->Unit(benchmark::kMillisecond);

void BM_DecodeEverySubject(benchmark::State& state) {
  const auto blocks = encode_pages(5400);
  std::vector<ParsedBlock> parsed;
  for (const Bytes& bytes : blocks) parsed.push_back(*parse_block(bytes));
  std::size_t quads = 0;
  for (auto _ : state) {
    quads = 0;
    for (const ParsedBlock& block : parsed) {
      TermId last{};
      for (const SubjectEntry& entry : block.subject_entries) {
        const TermId& subject = block.terms[entry.subject];
        // Skips further entries of the subject just decoded, because the look-up returns all its
        // entries at once. This relies on a subject's entries being adjacent: if they were
        // scattered, its quads would be counted again.
        if (subject == last) continue;
        last = subject;
        quads += decode_block_quads(*subject_block_entries(block, subject)).size();
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * quads));
}
BENCHMARK(BM_DecodeEverySubject)->Unit(benchmark::kMillisecond);

void BM_SubjectLookUp(benchmark::State& state) {
  constexpr std::size_t kSubjects = 50'000;
  const bool search = state.range(0) != 0;
  // Built once for both arguments, so the scan and the binary search run over the same data.
  static const auto block = [] {
    std::vector<EncodedQuad> quads;
    const TermId predicate = iri_id128("http://example.org/p");
    const TermId graph = iri_id128("http://example.org/g");
    for (std::size_t i = 0; i < kSubjects; ++i) {
      const TermId subject = iri_id128("http://example.org/hub/" + std::to_string(i));
      quads.push_back({subject, predicate, EncodedObject::text(std::to_string(i)), graph});
    }
    return *parse_block(*encode_block(quads));
  }();
  ParsedBlock probe = block;
  // Overrides the flag on a copy, leaving the shared block as parsed. False forces the scan; true
  // is valid only while the entries really are in subject order.
  probe.subjects_sorted = search;
  std::mt19937_64 rng(7);
  // The ids are hashed before timing starts, and the fixed seed gives both variants the same 1,000
  // subjects. Each exists in the block, so no miss is measured.
  std::vector<TermId> wanted;
  for (int i = 0; i < 1000; ++i) {
    wanted.push_back(iri_id128("http://example.org/hub/" + std::to_string(rng() % kSubjects)));
  }
  for (auto _ : state) {
    for (const TermId& subject : wanted) benchmark::DoNotOptimize(subject_block_entries(probe, subject));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * wanted.size()));
  state.SetLabel(search ? "binary search" : "scan");
}
// The time shown covers one pass of 1,000 look-ups, so 500 microseconds means 0.5 per look-up.
BENCHMARK(BM_SubjectLookUp)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
