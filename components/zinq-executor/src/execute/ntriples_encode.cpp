/*
 * Turns N-Triples text into encoded quads, either line by line through SequentialEncoder or in
 * chunks on the worker threads of ParallelEncoder. Workers cut the input into numbered chunks of
 * whole lines under one lock, encode them outside it, and next hands the batches back in input
 * order. Workers never touch the dictionary: a batch carries the IRIs its worker met for the first
 * time, and intern_batch_iris or a DictionaryFeeder stores them. Called for each batch in that
 * same order, batch_end keeps the running line count and words the error that ends the input.
 */
#include <zinq/executor/ntriples_encode.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <variant>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>
#include <zinq/storage/flat_key_set.hpp>

namespace zinq::executor {

namespace bs = blockstore;
namespace rdf = rdf_model;

namespace {

// One buffer per worker thread: the label's IRI is built for every blank-node term.
bs::TermId blank_node(const std::string& label) {
  thread_local std::string text;
  text.assign("urn:zinq:bnode:bulk:");
  text += label;
  return bs::blank_node_id128(text);
}

// The quad of a triple; `iri(text, why)` gives the id of an IRI text or fails.
template <class IriId>
std::optional<bs::EncodedQuad> encode_triple(const rdf::RdfTriple& t, TermCache& cache,
                                             IriId&& iri, std::string& why) {
  std::optional<bs::TermId> s;
  if (const auto* i = std::get_if<rdf::Iri>(&t.subject)) {
    // Consecutive triples with the same subject cost one string compare instead of a new id. The
    // cache changes only after `iri` succeeds, so a refused subject is never remembered.
    if (i->text != cache.last_subject || !cache.have_subject) {
      auto id = iri(i->text, why);
      if (!id) return std::nullopt;
      cache.last_subject = i->text;
      cache.last_subject_id = *id;
      cache.have_subject = true;
    }
    s = cache.last_subject_id;
  } else if (const auto* b = std::get_if<rdf::BlankNode>(&t.subject)) {
    s = blank_node(b->label);
  } else {
    why = "a quoted triple as subject";
    return std::nullopt;
  }
  std::optional<bs::TermId> p;
  if (auto known = cache.predicates.find(t.predicate); known != cache.predicates.end()) {
    p = known->second;
  } else {
    p = iri(t.predicate, why);
    if (!p) return std::nullopt;
    cache.predicates.emplace(t.predicate, *p);
  }
  bs::EncodedObject object;
  if (const auto* i = std::get_if<rdf::Iri>(&t.object)) {
    auto id = iri(i->text, why);
    if (!id) return std::nullopt;
    object = bs::EncodedObject::id(*id);
  } else if (const auto* b = std::get_if<rdf::BlankNode>(&t.object)) {
    object = bs::EncodedObject::id(blank_node(b->label));
  } else {
    // Two layers: an empty optional means the object is none of the three literal kinds, while an
    // error inside means the literal was recognised but could not be encoded.
    std::optional<std::expected<bs::EncodedObject, bs::LiteralError>> literal;
    if (const auto* l = std::get_if<rdf::Literal>(&t.object)) literal = bs::encode_literal(l->value);
    if (const auto* l = std::get_if<rdf::TypedLiteral>(&t.object)) {
      literal = bs::encode_literal(l->value, l->datatype);
    }
    if (const auto* l = std::get_if<rdf::LangLiteral>(&t.object)) {
      literal = bs::encode_literal(l->value, {}, l->lang);
    }
    if (!literal) return (why = "a quoted triple as object", std::nullopt);
    if (!*literal) return (why = literal->error().to_string(), std::nullopt);
    object = std::move(**literal);
  }
  return bs::EncodedQuad{*s, *p, std::move(object), bs::graph_id_or_default(std::nullopt)};
}

std::string iri_refusal(const std::string& text, const iri::IriParseError& error) {
  return "<" + text + ">: " + error.to_string();
}

// What one worker keeps from chunk to chunk.
struct WorkerState {
  // The cache and `seen` outlive a batch, so a later batch does not list an IRI this worker
  // already reported. The IRIs of each batch must therefore reach the dictionary, even if its
  // quads are not used.
  TermCache cache;
  // IRIs this worker has checked already.
  storage::detail::FlatKeySet seen;
  rdf::RdfTriple triple;
};

// Parses and encodes the lines of `text` into `out`, stopping at the first bad line.
void encode_chunk(std::string_view text, WorkerState& w, EncodedBatch& out) {
  std::string why;
  auto iri = [&](const std::string& t, std::string& reason) -> std::optional<bs::TermId> {
    const bs::TermId id = bs::iri_id128(t);
    // The id is computed from the text alone, so a repeated IRI skips the parse. Only IRIs that
    // parsed enter `seen`; a bad one is refused again each time.
    if (w.seen.contains(id)) return id;
    auto parsed = iri::Iri::parse(t);
    if (!parsed) {
      reason = iri_refusal(t, parsed.error());
      return std::nullopt;
    }
    w.seen.insert(id);
    // Added before the rest of the triple is known to be good: a line refused for its object can
    // still leave its subject's IRI here.
    out.new_iris.emplace_back(id, std::move(*parsed));
    return id;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t feed = text.find('\n', at);
    // The line keeps its line feed; the last line of the input may have none and then runs to the
    // end of the text.
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string_view line = text.substr(at, end - at);
    at = end;
    // Counted before parsing, so lines without a triple count too, and after a stop the count ends
    // on the bad line itself. batch_end relies on this for the line number.
    ++out.lines;
    // The line number only shapes an error's words; the consumer reports errors afresh.
    auto parsed = rdf_ntriples::parse_ntriples_line_into(line, out.lines, w.triple);
    if (!parsed) {
      out.bad_line.emplace(line);
      return;
    }
    if (!*parsed) continue;
    auto quad = encode_triple(w.triple, w.cache, iri, why);
    if (!quad) {
      out.bad_line.emplace(line);
      return;
    }
    out.quads.push_back(std::move(*quad));
  }
}

}  // namespace

std::optional<bs::EncodedQuad> SequentialEncoder::quad(const rdf::RdfTriple& t, std::string& why) {
  // Unlike a worker's lookup, this one interns straight into the dictionary, so there is no list
  // of new IRIs to hand on.
  auto iri = [&](const std::string& text, std::string& reason) -> std::optional<bs::TermId> {
    auto id = dictionary_.intern_term_id(text);
    if (!id) {
      reason = iri_refusal(text, id.error());
      return std::nullopt;
    }
    return *id;
  };
  return encode_triple(t, cache_, iri, why);
}

// Three outcomes: true with `out` set, false for a line that holds no triple, and nullopt with
// `why` naming the line. `out` is untouched unless the result is true.
std::optional<bool> SequentialEncoder::line(std::string_view text, std::uint64_t line_number,
                                            bs::EncodedQuad& out, std::string& why) {
  auto parsed = rdf_ntriples::parse_ntriples_line_into(text, line_number, triple_);
  if (!parsed) {
    why = "line " + std::to_string(line_number) + ": " + parsed.error().to_string();
    return std::nullopt;
  }
  if (!*parsed) return false;
  auto quad = this->quad(triple_, why);
  if (!quad) {
    why = "line " + std::to_string(line_number) + ": " + why;
    return std::nullopt;
  }
  out = std::move(*quad);
  return true;
}

namespace {

void intern_iris(std::vector<std::pair<bs::TermId, iri::Iri>>& iris,
                 storage::Dictionary& dictionary) {
  for (auto& [id, value] : iris) {
    // Workers do not share what they have seen, so two of them can report the same IRI; only the
    // first to arrive is inserted.
    if (dictionary.get_iri(id) == nullptr) dictionary.insert(id, std::move(value));
  }
  iris.clear();
}

}  // namespace

void intern_batch_iris(EncodedBatch& batch, storage::Dictionary& dictionary) {
  intern_iris(batch.new_iris, dictionary);
}

// The mutex guards `pending`, `busy` and `stopping`, but interning runs outside it. One condition
// variable serves the thread, feed and finish, which is why every change wakes all waiters.
struct DictionaryFeeder::Shared {
  storage::Dictionary& dictionary;
  std::size_t max_pending;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<std::pair<bs::TermId, iri::Iri>>> pending;
  bool busy = false;  // the thread holds a feed taken off `pending`
  bool stopping = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !pending.empty(); });
      // Reached with an empty queue only when stopping, so feeds queued before the destructor ran
      // are still interned.
      if (pending.empty()) return;
      auto iris = std::move(pending.front());
      pending.pop_front();
      busy = true;
      lock.unlock();
      changed.notify_all();
      intern_iris(iris, dictionary);
      lock.lock();
      busy = false;
      changed.notify_all();
    }
  }
};

// At least one feed may be pending: with a limit of 0 the wait in feed could never end.
DictionaryFeeder::DictionaryFeeder(storage::Dictionary& dictionary, std::size_t max_pending)
    : shared_(new Shared{dictionary, std::max<std::size_t>(1, max_pending)}) {
  try {
    shared_->thread = std::thread([s = shared_.get()] { s->run(); });
  } catch (const std::system_error&) {
    // No thread: feed interns at once.
  }
}

DictionaryFeeder::~DictionaryFeeder() {
  {
    std::lock_guard lock(shared_->mutex);
    // Set under the mutex, so the thread cannot check its condition, miss the change and then
    // sleep through the notification.
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  if (shared_->thread.joinable()) shared_->thread.join();
}

void DictionaryFeeder::feed(EncodedBatch& batch) {
  Shared& s = *shared_;
  if (batch.new_iris.empty()) return;
  if (!s.thread.joinable()) {
    intern_batch_iris(batch, s.dictionary);
    return;
  }
  {
    std::unique_lock lock(s.mutex);
    // Holds the caller back when interning falls behind. With max_pending 2, two feeds can queue
    // while the thread works on a third; the next call waits until one is taken off.
    s.changed.wait(lock, [&] { return s.pending.size() < s.max_pending; });
    s.pending.push_back(std::move(batch.new_iris));
  }
  batch.new_iris.clear();
  s.changed.notify_all();
}

void DictionaryFeeder::finish() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  // An empty queue is not enough: the last feed leaves `pending` before it is interned, and `busy`
  // covers that gap. Without a thread both hold already and this returns at once.
  s.changed.wait(lock, [&] { return s.pending.empty() && !s.busy; });
}

std::optional<std::string> batch_end(const EncodedBatch& batch, std::uint64_t& lines_before,
                                     SequentialEncoder& encoder) {
  // Call once per batch, in order. After a batch of 100 lines, one that stops at its 40th line
  // moves the count from 100 to 140, the bad line's number in the whole input.
  lines_before += batch.lines;
  if (batch.bad_line) {
    bs::EncodedQuad quad;
    std::string why;
    // The line is encoded a second time to get its error with the right number. It is checked
    // before the read error because it stands earlier in the input.
    if (!encoder.line(*batch.bad_line, lines_before, quad, why)) return why;
    return "line " + std::to_string(lines_before) + ": refused by a worker only";
  }
  if (batch.read_error) return batch.read_error;
  return std::nullopt;
}

// A file read from where it stands, as a ByteSource.
class OpenFileSource final : public rdf::ByteSource {
 public:
  explicit OpenFileSource(std::FILE* file) : file_(file) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file_);
    // Bytes read before a failure are returned first; the stream's error flag stays set, so a
    // later call that gets nothing reports it. Zero without an error means the end.
    if (n == 0 && std::ferror(file_)) return std::unexpected(std::string("reading: ") + std::strerror(errno));
    return n;
  }

 private:
  std::FILE* file_;
};

struct ParallelEncoder::Shared {
  std::unique_ptr<OpenFileSource> own_source;  // for a file
  rdf::ByteSource* source = nullptr;
  ParallelEncoderOptions options;

  std::mutex mutex;
  std::condition_variable room;   // a worker may read another chunk
  std::condition_variable ready;  // the consumer's next batch may be there
  std::string carry;              // the start of a line the last chunk cut off
  bool file_done = false;         // the file is read to its end or failed
  std::uint64_t read_chunks = 0;  // chunks handed to workers so far
  // Also the number of the batch the consumer needs next, since batches are numbered from 0.
  std::uint64_t taken = 0;        // batches the consumer took
  std::uint64_t stop_after = std::numeric_limits<std::uint64_t>::max();  // a batch with a bad line
  bool stopping = false;
  std::map<std::uint64_t, EncodedBatch> done;
  std::vector<std::thread> workers;

  // The next chunk into `chunk`, under the lock. Fails (the text of why) on a read error.
  std::optional<std::string> read_chunk(std::string& chunk) {
    // With chunk_bytes 8 and the input "aaaa\nbbbb\ncc\n", the first call reads "aaaa\nbbb", gives
    // "aaaa\n" and carries "bbb". The second adds the 5 bytes left and gives "bbbb\ncc\n".
    chunk.assign(carry);
    carry.clear();
    for (;;) {
      const std::size_t old = chunk.size();
      chunk.resize(old + options.chunk_bytes);
      // A source may give fewer bytes than asked before its end: read until the chunk is full.
      std::size_t n = 0;
      while (n < options.chunk_bytes) {
        auto got = source->read(std::span<char>(chunk.data() + old + n, options.chunk_bytes - n));
        if (!got) {
          chunk.resize(old + n);
          file_done = true;
          return std::move(got.error());
        }
        if (*got == 0) break;
        n += *got;
      }
      chunk.resize(old + n);
      // A short read means the end, so the rest goes out even without a closing line feed. If the
      // input ends exactly on a full chunk, one more call finds this out and may give an empty
      // chunk.
      if (n < options.chunk_bytes) {
        file_done = true;
        return std::nullopt;
      }
      // The carried part holds no line feed: only the bytes just read are searched.
      if (const void* feed = ::memrchr(chunk.data() + old, '\n', n)) {
        const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - chunk.data()) + 1;
        carry.assign(chunk, end);
        chunk.resize(end);
        return std::nullopt;
      }
    }
  }

  void work() {
    WorkerState state;
    std::string chunk;
    for (;;) {
      std::uint64_t seq = 0;
      EncodedBatch batch;
      {
        std::unique_lock lock(mutex);
        // in_flight bounds the chunks read but not yet taken, and so the memory held. With
        // in_flight 4 and 2 batches taken, chunks up to number 5 may be read; number 6 waits for
        // the next take.
        room.wait(lock, [&] {
          return stopping || file_done || read_chunks > stop_after ||
                 read_chunks < taken + options.in_flight;
        });
        if (stopping || file_done || read_chunks > stop_after) return;
        // Numbered under the same lock as the read, so the numbers follow the input's order
        // whichever worker finishes first.
        seq = read_chunks++;
        batch.read_error = read_chunk(chunk);
        // Another worker may wait for the file's end, and no chunk follows a failed read.
        if (file_done) room.notify_all();
      }
      encode_chunk(chunk, state, batch);
      {
        std::lock_guard lock(mutex);
        // Several workers may each meet a bad line; the lowest number wins, as the consumer must
        // stop at the first in the input.
        if (batch.bad_line) stop_after = std::min(stop_after, seq);
        done.emplace(seq, std::move(batch));
      }
      ready.notify_all();
    }
  }
};

ParallelEncoder::ParallelEncoder(std::FILE* file, ParallelEncoderOptions options)
    : shared_(std::make_unique<Shared>()) {
  shared_->own_source = std::make_unique<OpenFileSource>(file);
  start(*shared_->own_source, options);
}

ParallelEncoder::ParallelEncoder(rdf::ByteSource& source, ParallelEncoderOptions options)
    : shared_(std::make_unique<Shared>()) {
  start(source, options);
}

void ParallelEncoder::start(rdf::ByteSource& source, ParallelEncoderOptions options) {
  shared_->source = &source;
  if (options.workers == 0) options.workers = 1;
  // With 0 bytes per chunk, read_chunk would loop without ever reading or ending.
  if (options.chunk_bytes == 0) options.chunk_bytes = 1;
  // Twice the workers, so 4 workers get 8, which lets each have a chunk waiting while it encodes
  // another.
  if (options.in_flight == 0) options.in_flight = 2 * static_cast<std::size_t>(options.workers);
  shared_->options = options;
  shared_->workers.reserve(options.workers);
  for (unsigned i = 0; i < options.workers; ++i) {
    shared_->workers.emplace_back([s = shared_.get()] { s->work(); });
  }
}

ParallelEncoder::~ParallelEncoder() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->room.notify_all();
  // A worker finishes the chunk it is encoding before it sees `stopping`. The join must come
  // before the shared state goes, and a source passed by reference must live until then.
  for (std::thread& worker : shared_->workers) worker.join();
  shared_->workers.clear();
}

std::optional<EncodedBatch> ParallelEncoder::next() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  // If batch 3 has the bad line, batches 0 to 3 are still given out; then `taken` is 4 and the
  // input counts as ended.
  if (s.taken > s.stop_after) return std::nullopt;
  s.ready.wait(lock, [&] {
    // The second case is the end: nothing more will be read and each chunk read has been taken.
    // Otherwise a worker still owes the batch, so waiting is right.
    return s.done.contains(s.taken) || (s.file_done && s.taken >= s.read_chunks);
  });
  auto found = s.done.find(s.taken);
  if (found == s.done.end()) return std::nullopt;
  EncodedBatch batch = std::move(found->second);
  s.done.erase(found);
  ++s.taken;
  // `taken` has already moved on, so taken - 1 is this batch's own number.
  if (batch.read_error) s.stop_after = std::min(s.stop_after, s.taken - 1);
  lock.unlock();
  s.room.notify_all();
  return batch;
}

}  // namespace zinq::executor
