/*
 * Turns parsed RDF triples into encoded quads and loads quads into storage. One encoder serves a
 * whole batch: it interns each term in the dictionary it was given and keeps the last IRI subject
 * and the predicates already seen, so repeated terms skip the dictionary. Term failures travel
 * upwards as plain text, and the batch function wraps them in a storage error. Loading is a
 * separate step that hands finished quads to a bulk loader and commits once after the last one.
 */
#include <zinq/executor/quad_loader.hpp>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/storage/bulk_loader.hpp>

namespace zinq::executor {

namespace rm = rdf_model;
using blockstore::EncodedObject;

namespace {

// The encoder reports failures as bare strings, and this gives them their shared prefix and
// storage error kind.
core::SystemError import_error(std::string detail) {
  return core::StorageError(core::StorageError::Write{"cannot import triple: " + std::move(detail)});
}

}  // namespace

// The scope becomes part of every blank node's text, so the same label under the same scope gives
// the same text, even from another encoder.
TripleEncoder::TripleEncoder(storage::Dictionary& dictionary, std::string blank_scope)
    : dictionary_(dictionary), scope_(std::move(blank_scope)) {}

std::expected<TermId, std::string> TripleEncoder::iri(std::string_view text) {
  auto id = dictionary_.intern_term_id(text);
  if (!id) return std::unexpected("<" + std::string(text) + ">: " + iri::fmt_iri_parse_error(id.error()));
  return *id;
}

// Builds prefix, scope, colon and label in a member buffer that each call overwrites. Scope "s1"
// and label "b0" give the prefix followed by "s1:b0".
std::expected<TermId, std::string> TripleEncoder::blank(std::string_view label) {
  blank_text_.assign(blockstore::kBlankNodePrefix);
  blank_text_ += scope_;
  blank_text_ += ':';
  const std::size_t label_at = blank_text_.size();
  blank_text_ += label;
  if (auto id = dictionary_.intern_term_id(blank_text_)) return *id;
  // A label may hold characters that no IRI may (Turtle allows U+FFF0 to U+FFFD and the last
  // code points of every plane): such a label is kept percent-encoded behind "--", which no
  // label written in a document or made up by a reader begins with, so labels stay apart.
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Cuts back to just after the colon, so prefix and scope stay and only the label is written
  // again.
  blank_text_.resize(label_at);
  blank_text_ += "--";
  // Works byte by byte on the UTF-8 form: U+FFF0 is EF BF B0 and becomes "--%EF%BF%B0". A percent
  // sign is itself escaped as %25, so two different labels cannot end up with the same text. The
  // unsigned cast keeps bytes above 0x7F from giving a negative index into kHex.
  for (const char c : label) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
        b == '.') {
      blank_text_ += c;
    } else {
      blank_text_ += '%';
      blank_text_ += kHex[b >> 4];
      blank_text_ += kHex[b & 0xF];
    }
  }
  return iri(blank_text_);
}

// Reduces a quoted triple to ids. It calls subject and object, which call it again for a triple
// nested inside, so the recursion ends at the innermost terms.
std::expected<blockstore::TripleIds, std::string> TripleEncoder::triple_ids(const rm::RdfTriple& triple) {
  auto s = subject(triple.subject);
  if (!s) return std::unexpected(std::move(s.error()));
  auto p = iri(triple.predicate);
  if (!p) return std::unexpected(std::move(p.error()));
  auto o = object(triple.object);
  if (!o) return std::unexpected(std::move(o.error()));
  return blockstore::TripleIds{*s, *p, blockstore::term_id128(*o)};
}

std::expected<TermId, std::string> TripleEncoder::subject(const rm::RdfSubject& s) {
  if (const auto* i = std::get_if<rm::Iri>(&s)) return iri(i->text);
  if (const auto* b = std::get_if<rm::BlankNode>(&s)) return blank(b->label);
  auto parts = triple_ids(std::get<rm::Triple>(s).triple());
  if (!parts) return std::unexpected(std::move(parts.error()));
  // A quoted subject is stored in the dictionary as a triple term, and the id this returns stands
  // for it in the quad.
  return dictionary_.insert_triple_term(parts->subject, parts->predicate, parts->object);
}

std::expected<EncodedObject, std::string> TripleEncoder::object(const rm::RdfObject& o) {
  if (const auto* i = std::get_if<rm::Iri>(&o)) {
    auto id = iri(i->text);
    if (!id) return std::unexpected(std::move(id.error()));
    return EncodedObject::id(*id);
  }
  if (const auto* b = std::get_if<rm::BlankNode>(&o)) {
    auto id = blank(b->label);
    if (!id) return std::unexpected(std::move(id.error()));
    return EncodedObject::id(*id);
  }
  if (const auto* t = std::get_if<rm::Triple>(&o)) {
    auto parts = triple_ids(t->triple());
    if (!parts) return std::unexpected(std::move(parts.error()));
    // The returned id is not needed here, because the encoded object carries the three ids itself;
    // the call is made so that the dictionary holds the triple term.
    dictionary_.insert_triple_term(parts->subject, parts->predicate, parts->object);
    return EncodedObject::triple(parts->subject, parts->predicate, parts->object);
  }
  // A starting value only: each of the three branches below replaces it.
  std::expected<EncodedObject, blockstore::LiteralError> encoded =
      std::unexpected(blockstore::LiteralError(blockstore::LiteralError::Kind::NotALiteral, ""));
  if (const auto* typed = std::get_if<rm::TypedLiteral>(&o)) {
    encoded = blockstore::encode_literal(typed->value, typed->datatype);
  } else if (const auto* tagged = std::get_if<rm::LangLiteral>(&o)) {
    encoded = blockstore::encode_literal(tagged->value, {}, tagged->lang);
  } else {
    encoded = blockstore::encode_literal(std::get<rm::Literal>(o).value);
  }
  if (!encoded) return std::unexpected(encoded.error().to_string());
  return std::move(*encoded);
}

std::expected<blockstore::EncodedQuad, std::string> TripleEncoder::quad(const rm::RdfTriple& triple,
                                                                         const TermId& graph) {
  TermId s{};
  const auto* subject_iri = std::get_if<rm::Iri>(&triple.subject);
  // Triples often arrive grouped by subject, so one remembered IRI is enough to help. Blank and
  // quoted subjects neither read nor replace it: for subjects A, _:b, A the third still finds A.
  // The flag tells an empty cache from a remembered empty text.
  if (subject_iri != nullptr && have_subject_ && subject_iri->text == last_subject_) {
    s = last_subject_id_;
  } else {
    auto id = subject(triple.subject);
    if (!id) return std::unexpected(std::move(id.error()));
    s = *id;
    if (subject_iri != nullptr) {
      last_subject_ = subject_iri->text;
      last_subject_id_ = s;
      have_subject_ = true;
    }
  }
  TermId p{};
  if (auto known = predicates_.find(triple.predicate); known != predicates_.end()) {
    p = known->second;
  } else {
    auto id = iri(triple.predicate);
    if (!id) return std::unexpected(std::move(id.error()));
    p = *id;
    // Stored only after interning succeeded, so a refused predicate is tried again, and fails
    // again, the next time it occurs.
    predicates_.emplace(triple.predicate, p);
  }
  auto o = object(triple.object);
  if (!o) return std::unexpected(std::move(o.error()));
  return blockstore::EncodedQuad{s, p, std::move(*o), graph};
}

// Gives one quad per triple in input order, duplicates included, or the first error and no quads.
// Terms interned before the error stay in the dictionary. The graph is interned first, so a bad
// graph IRI fails even for an empty batch; no graph means the default graph's IRI.
ExecResult<std::vector<blockstore::EncodedQuad>> encode_triples(
    std::span<const rm::RdfTriple> triples, storage::Dictionary& dictionary,
    std::string_view blank_scope, std::optional<std::string_view> graph) {
  TripleEncoder encoder(dictionary, std::string(blank_scope));
  auto graph_id = encoder.iri(graph ? *graph : blockstore::kDefaultGraphIri);
  if (!graph_id) return std::unexpected(import_error(std::move(graph_id.error())));
  std::vector<blockstore::EncodedQuad> quads;
  quads.reserve(triples.size());
  for (const rm::RdfTriple& triple : triples) {
    auto quad = encoder.quad(triple, *graph_id);
    if (!quad) return std::unexpected(import_error(std::move(quad.error())));
    quads.push_back(std::move(*quad));
  }
  return quads;
}

asio::awaitable<ExecResult<blockstore::Cid>> import_quads(storage::StorageContext& context,
                                                          std::vector<blockstore::EncodedQuad> quads,
                                                          std::string_view message,
                                                          storage::BulkLoadLimits limits) {
  // The loader builds each index list once at the end instead of checkpointing as it goes;
  // the context changes only when the load's commit succeeded.
  // Readers of the imported state find its lists in memory, as after any other write.
  limits.keep_index_lists = true;
  storage::BulkLoader loader(context, std::move(limits));
  for (blockstore::EncodedQuad& quad : quads) {
    // Each quad is moved out of the list, which this function owns. A failed write returns before
    // the commit below is reached.
    auto written = co_await loader.write_quad(std::move(quad));
    if (!written) {
      co_return std::unexpected(core::SystemError(core::StorageError::Write{written.error()}));
    }
  }
  // The commit consumes the loader, so nothing may be written through it afterwards. An empty list
  // of quads still gets here and commits.
  co_return co_await std::move(loader).commit(context, message);
}

}  // namespace zinq::executor
