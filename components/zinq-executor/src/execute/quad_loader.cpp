#include <zinq/executor/quad_loader.hpp>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/storage/bulk_loader.hpp>

namespace zinq::executor {

namespace rm = rdf_model;
using blockstore::EncodedObject;

namespace {

core::SystemError import_error(std::string detail) {
  return core::StorageError(core::StorageError::Write{"cannot import triple: " + std::move(detail)});
}

class TripleEncoder {
 public:
  TripleEncoder(storage::Dictionary& dictionary, std::string_view scope)
      : dictionary_(dictionary), scope_(scope) {}

  ExecResult<TermId> iri(std::string_view text) {
    auto id = dictionary_.intern_term_id(text);
    if (!id) return std::unexpected(import_error("<" + std::string(text) + ">: " + iri::fmt_iri_parse_error(id.error())));
    return *id;
  }
  ExecResult<TermId> blank(const std::string& label) {
    std::string text(blockstore::kBlankNodePrefix);
    text += scope_;
    text += ':';
    text += label;
    return iri(text);
  }
  ExecResult<TermId> triple_id(const rm::RdfTriple& triple) {
    auto parts = triple_ids(triple);
    if (!parts) return std::unexpected(std::move(parts.error()));
    return dictionary_.insert_triple_term(parts->subject, parts->predicate, parts->object);
  }
  ExecResult<TermId> subject(const rm::RdfSubject& s) {
    if (const auto* i = std::get_if<rm::Iri>(&s)) return iri(i->text);
    if (const auto* b = std::get_if<rm::BlankNode>(&s)) return blank(b->label);
    return triple_id(std::get<rm::Triple>(s).triple());
  }
  ExecResult<EncodedObject> object(const rm::RdfObject& o) {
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
      dictionary_.insert_triple_term(parts->subject, parts->predicate, parts->object);
      return EncodedObject::triple(parts->subject, parts->predicate, parts->object);
    }
    std::expected<EncodedObject, blockstore::LiteralError> encoded =
        std::unexpected(blockstore::LiteralError(blockstore::LiteralError::Kind::NotALiteral, ""));
    if (const auto* typed = std::get_if<rm::TypedLiteral>(&o)) {
      encoded = blockstore::encode_literal(typed->value, typed->datatype);
    } else if (const auto* tagged = std::get_if<rm::LangLiteral>(&o)) {
      encoded = blockstore::encode_literal(tagged->value, {}, tagged->lang);
    } else {
      encoded = blockstore::encode_literal(std::get<rm::Literal>(o).value);
    }
    if (!encoded) return std::unexpected(import_error(encoded.error().to_string()));
    return std::move(*encoded);
  }

 private:
  ExecResult<blockstore::TripleIds> triple_ids(const rm::RdfTriple& triple) {
    auto s = subject(triple.subject);
    if (!s) return std::unexpected(std::move(s.error()));
    auto p = iri(triple.predicate);
    if (!p) return std::unexpected(std::move(p.error()));
    auto o = object(triple.object);
    if (!o) return std::unexpected(std::move(o.error()));
    return blockstore::TripleIds{*s, *p, blockstore::term_id128(*o)};
  }

  storage::Dictionary& dictionary_;
  std::string_view scope_;
};

}  // namespace

ExecResult<std::vector<blockstore::EncodedQuad>> encode_triples(
    std::span<const rm::RdfTriple> triples, storage::Dictionary& dictionary,
    std::string_view blank_scope, std::optional<std::string_view> graph) {
  TripleEncoder encoder(dictionary, blank_scope);
  TermId graph_id = blockstore::graph_id_or_default(std::nullopt);
  {
    auto id = encoder.iri(graph ? *graph : blockstore::kDefaultGraphIri);
    if (!id) return std::unexpected(std::move(id.error()));
    graph_id = *id;
  }
  std::vector<blockstore::EncodedQuad> quads;
  quads.reserve(triples.size());
  for (const rm::RdfTriple& triple : triples) {
    auto s = encoder.subject(triple.subject);
    if (!s) return std::unexpected(std::move(s.error()));
    auto p = encoder.iri(triple.predicate);
    if (!p) return std::unexpected(std::move(p.error()));
    auto o = encoder.object(triple.object);
    if (!o) return std::unexpected(std::move(o.error()));
    quads.push_back({*s, *p, std::move(*o), graph_id});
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
    auto written = co_await loader.write_quad(std::move(quad));
    if (!written) {
      co_return std::unexpected(core::SystemError(core::StorageError::Write{written.error()}));
    }
  }
  co_return co_await std::move(loader).commit(context, message);
}

}  // namespace zinq::executor
