// N-Triples lines into encoded quads for the bulk loader, on the loading thread or on worker
// threads ahead of it: the bulk-load tool's reader, for any document that a ByteSource gives.
//
// Terms are encoded as a load does: IRIs by the id of their text (a text seen for the first
// time is checked to be an IRI), blank nodes scoped to the file, literals through the literal
// codec. A line is the bytes up to and including its line feed (the last one may lack it);
// lines are counted from 1.
//
// `SequentialEncoder` interns each IRI into the dictionary as it goes. `ParallelEncoder` reads
// the document (a file, or any ByteSource) in chunks cut at line ends, and its workers parse and encode whole chunks; the
// consumer gets the chunks back in file order as batches holding the quads and the IRIs the
// worker had not met before, and interns those before writing the quads. The dictionary and the
// quads come out the same as the sequential path's, whatever the number of workers. A worker
// stops a batch at its first bad line and hands the line over, so that the consumer reports it
// with its line number through the sequential path, and so with the sequential path's words.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/iri/iri.hpp>
#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/rdf_model/rdf_triple.hpp>
#include <zinq/storage/dictionary.hpp>

namespace zinq::executor {

// The remembered subject and predicates of one reader of lines.
struct TermCache {
  std::string last_subject;
  blockstore::TermId last_subject_id;
  bool have_subject = false;
  std::unordered_map<std::string, blockstore::TermId> predicates;
};

// Terms into ids through the dictionary, the last subject and every predicate remembered
// (lines of one subject follow each other and name few predicates).
class SequentialEncoder {
 public:
  explicit SequentialEncoder(storage::Dictionary& dictionary) : dictionary_(dictionary) {}

  // The quad of a triple, or why it has none.
  std::optional<blockstore::EncodedQuad> quad(const rdf_model::RdfTriple& t, std::string& why);

  // One line (with its line feed, if any): false for a line stating nothing; an error as
  // "line N: ..." in `why`.
  std::optional<bool> line(std::string_view text, std::uint64_t line_number,
                           blockstore::EncodedQuad& out, std::string& why);

 private:
  storage::Dictionary& dictionary_;
  rdf_model::RdfTriple triple_;
  TermCache cache_;
};

// The encoded lines of one chunk of the file.
struct EncodedBatch {
  std::vector<blockstore::EncodedQuad> quads;
  // IRIs of these quads that the worker had not met in earlier chunks, in the order met.
  std::vector<std::pair<blockstore::TermId, iri::Iri>> new_iris;
  // Lines covered: the whole chunk, or up to and including `bad_line`.
  std::uint64_t lines = 0;
  // The first line that failed, the batch's last; nothing after it was read.
  std::optional<std::string> bad_line;
  // A failed read of the file after this batch's lines.
  std::optional<std::string> read_error;
};

struct ParallelEncoderOptions {
  unsigned workers = 2;
  // Bytes read per chunk; a chunk ends at a line end (a longer line makes a longer chunk).
  std::size_t chunk_bytes = 4u << 20;
  // Chunks read and not yet taken, at most; 0 for twice the workers.
  std::size_t in_flight = 0;
};

class ParallelEncoder {
 public:
  // Reads `file` from where it stands; the file must stay open while this lives.
  ParallelEncoder(std::FILE* file, ParallelEncoderOptions options = {});
  // Reads the source to its end; the source must outlive this. Its failure text ends the
  // batches as a read error.
  ParallelEncoder(rdf_model::ByteSource& source, ParallelEncoderOptions options = {});
  ~ParallelEncoder();
  ParallelEncoder(const ParallelEncoder&) = delete;
  ParallelEncoder& operator=(const ParallelEncoder&) = delete;

  // The next chunk's batch in file order; none after the last one. Blocks until it is ready.
  std::optional<EncodedBatch> next();

 private:
  struct Shared;
  void start(rdf_model::ByteSource& source, ParallelEncoderOptions options);
  std::unique_ptr<Shared> shared_;
};

// Adds a batch's IRIs to the dictionary, an id already there kept as it is.
void intern_batch_iris(EncodedBatch& batch, storage::Dictionary& dictionary);

// Interns batches' IRIs into a dictionary on a thread of its own, in the order fed, so that
// the loading thread spends no time on the dictionary's look-ups. Nothing else may use the
// dictionary from the first feed until finish() returns. Without a thread, feeds intern at once.
class DictionaryFeeder {
 public:
  explicit DictionaryFeeder(storage::Dictionary& dictionary, std::size_t max_pending = 8);
  ~DictionaryFeeder();
  DictionaryFeeder(const DictionaryFeeder&) = delete;
  DictionaryFeeder& operator=(const DictionaryFeeder&) = delete;

  // Takes the batch's IRIs; waits while `max_pending` feeds are not interned yet.
  void feed(EncodedBatch& batch);
  // Returns once everything fed is in the dictionary; feeding may go on afterwards.
  void finish();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// After a batch's quads are written: counts its lines into `lines_before` and gives the error
// that ends the load, if the batch has one, worded as the sequential path words it (its
// encoder interns the bad line's IRIs that come before the fault, as the sequential path does).
[[nodiscard]] std::optional<std::string> batch_end(const EncodedBatch& batch,
                                                   std::uint64_t& lines_before,
                                                   SequentialEncoder& encoder);

}  // namespace zinq::executor
