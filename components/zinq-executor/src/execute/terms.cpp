// Term ids of pattern terms and the terms of stored ids and objects.
#include <zinq/executor/execute.hpp>

#include <string>
#include <string_view>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/executor/values.hpp>

#include "execute/quad_matcher.hpp"

namespace zinq::executor {

using algebra::TermPattern;

namespace {

// Quoted triples nest through the dictionary; a chain deeper than this is not followed, so a
// damaged dictionary cannot recurse without end.
constexpr int kMaxTripleDepth = 64;
// Variables bound to variables are followed at most this far.
constexpr int kMaxBindingChain = 64;

// Decoding falls back to this prefix plus the id's hex digits, so an id that resolves to nothing
// still yields an IRI term instead of an error.
constexpr std::string_view kRhiPrefix = "urn:zinq:rhi:";

// No direction gives empty text. The two spellings are the ones decode_object_term recognises when
// it reads a literal back.
std::string_view direction_text(const std::optional<algebra::BaseDirection>& direction) {
  if (!direction) return {};
  return *direction == algebra::BaseDirection::Ltr ? "ltr" : "rtl";
}

// The stored encoding of a pattern literal, or none when storage could not hold it.
std::optional<blockstore::EncodedObject> encode_pattern_literal(
    const algebra::PatternLiteral& literal) {
  std::string_view datatype;
  if (literal.datatype) {
    // There is no prefix map here to resolve a prefixed datatype, so such a literal gets no
    // encoding and pattern_term_id gives it no id.
    if (!literal.datatype->is_full()) return std::nullopt;
    datatype = literal.datatype->full().text();
  }
  auto encoded = blockstore::encode_literal(literal.value, datatype,
                                            literal.lang ? std::string_view(*literal.lang) : "",
                                            direction_text(literal.direction));
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

// The IRI or blank node of a dictionary entry, if there is one.
std::optional<TermPattern> decode_entry(const iri::Iri* found) {
  if (found == nullptr) return std::nullopt;
  // Blank nodes share the dictionary with IRIs and are told apart only by this prefix. It is cut
  // off because pattern_term_id hashes the bare label.
  if (found->text().starts_with(blockstore::kBlankNodePrefix)) {
    return algebra::BlankNodeLabel{
        std::string(found->text().substr(blockstore::kBlankNodePrefix.size()))};
  }
  return algebra::IriRef{*found};
}

// The IRI or blank node the dictionary holds under the id, if it holds one.
std::optional<TermPattern> decode_named(const TermId& id, const storage::Dictionary& dictionary) {
  return decode_entry(storage::graph_entry_get(dictionary, id));
}

// What the dictionary does not name: a quoted triple's parts, else the id's own IRI.
TermPattern decode_unnamed(const TermId& id, const storage::Dictionary& dictionary, int depth);

// A dictionary name wins over a quoted triple's parts. Depth is passed on unchanged, since only
// stepping into a part of a triple nests.
TermPattern decode_id(const TermId& id, const storage::Dictionary& dictionary, int depth) {
  if (auto named = decode_named(id, dictionary)) return std::move(*named);
  return decode_unnamed(id, dictionary, depth);
}

TermPattern decode_unnamed(const TermId& id, const storage::Dictionary& dictionary, int depth) {
  // The outermost id has depth 0 and its parts depth 1, so triples open at depths 0 to 63. An id
  // without a name at depth 64 becomes a prefixed hex IRI, which ends the mutual recursion with
  // decode_id.
  if (depth < kMaxTripleDepth && dictionary.has_triple_terms()) {
    if (auto parts = dictionary.get_triple_term(id)) {
      return algebra::TripleTerm{decode_id(parts->subject, dictionary, depth + 1),
                                 decode_id(parts->predicate, dictionary, depth + 1),
                                 decode_id(parts->object, dictionary, depth + 1)};
    }
  }
  std::string text(kRhiPrefix);
  text += blockstore::term_id_hex(id);
  return algebra::IriRef{iri::Iri::known(text)};
}

// The datatype of a literal for comparison: empty for xsd:string and for the language-string
// types beside a tag, the IRI's text otherwise.
std::string_view comparable_datatype(const algebra::PatternLiteral& literal) {
  if (!literal.datatype) return {};
  // Empty also stands for xsd:string, so this result says nothing about a prefixed datatype.
  // same_literal must settle those before it calls this.
  if (!literal.datatype->is_full()) return {};
  const std::string_view text = literal.datatype->full().text();
  if (text == blockstore::kXsdString) return {};
  // Without a tag the language types keep their text, so such a literal stays different from a
  // plain string.
  if (literal.lang && (text == blockstore::kRdfLangString || text == blockstore::kRdfDirLangString)) {
    return {};
  }
  return text;
}

// Folds only A to Z, independent of locale, by adding 32: 'U' (85) becomes 'u' (117). Other bytes
// must match exactly. Language tags are compared this way, so "en-US" equals "en-us".
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Compares terms, not values: the lexical forms must match exactly, so "1" and "01" differ even
// when both are xsd:integer.
bool same_literal(const algebra::PatternLiteral& a, const algebra::PatternLiteral& b) {
  if (a.value != b.value) return false;
  if (a.lang.has_value() != b.lang.has_value()) return false;
  if (a.lang && !ascii_iequal(*a.lang, *b.lang)) return false;
  if (a.direction != b.direction) return false;
  const bool a_prefixed = a.datatype && !a.datatype->is_full();
  const bool b_prefixed = b.datatype && !b.datatype->is_full();
  // Prefixed names cannot be expanded here, so the datatypes are compared as written. A prefixed
  // datatype therefore does not equal an absent one, whatever it would expand to.
  if (a_prefixed || b_prefixed) return a.datatype == b.datatype;
  return comparable_datatype(a) == comparable_datatype(b);
}

}  // namespace

// Computes the id from the term and its bindings without consulting a dictionary, so getting an id
// does not mean that the term is stored. None means that a variable stayed unresolved or that some
// part has no id.
std::optional<TermId> pattern_term_id(const TermPattern& term, const Solution& solution) {
  const TermPattern* t = &term;
  // Follows pointers into the solution without copying terms. Steps 0 to 63 each make one lookup;
  // if the term is still a variable at step 64 the search gives up, so a cycle such as ?a to ?b to
  // ?a ends with no id.
  for (int step = 0; const auto* variable = std::get_if<algebra::PatternVariable>(t); ++step) {
    if (step == kMaxBindingChain || solution.empty()) return std::nullopt;
    t = solution.find(variable->name);
    if (t == nullptr) return std::nullopt;
  }
  return std::visit(
      [&](const auto& value) -> std::optional<TermId> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, algebra::IriRef>) {
          return blockstore::iri_id128(value.is_full() ? value.full().text() : std::string_view());
        } else if constexpr (std::is_same_v<T, algebra::RdfType>) {
          // Hashes the same text as the written-out IRI, so both spellings get one id, in line
          // with same_rdf_term.
          return blockstore::iri_id128(vocab::kRdfType);
        } else if constexpr (std::is_same_v<T, algebra::BlankNodeLabel>) {
          return blockstore::blank_node_id128(value.label);
        } else if constexpr (std::is_same_v<T, algebra::PatternLiteral>) {
          auto encoded = encode_pattern_literal(value);
          if (!encoded) return std::nullopt;
          return blockstore::term_id128(*encoded);
        } else if constexpr (std::is_same_v<T, algebra::TripleTerm>) {
          // The parts are resolved against the same solution, so variables inside a quoted triple
          // work too. One part without an id leaves the whole triple without one.
          auto s = pattern_term_id(*value.subject, solution);
          if (!s) return std::nullopt;
          auto p = pattern_term_id(*value.predicate, solution);
          if (!p) return std::nullopt;
          auto o = pattern_term_id(*value.object, solution);
          if (!o) return std::nullopt;
          return blockstore::triple_id128(*s, *p, *o);
        } else {
          return std::nullopt;
        }
      },
      static_cast<const TermPattern::variant&>(*t));
}

TermPattern decode_term_id(const TermId& id, const storage::Dictionary& dictionary) {
  return decode_id(id, dictionary, 0);
}

// Looks up the entry itself; the overload below serves callers that already hold it.
TermPattern decode_named_term_id(const TermId& id, const storage::Dictionary& dictionary,
                                 bool& named) {
  return decode_named_term_id(id, storage::graph_entry_get(dictionary, id), dictionary, named);
}

// The entry must be the one stored under this id, or null: the id is used only when the entry is
// null. A quoted triple rebuilt from its parts still sets named to false, because it has no entry
// of its own.
TermPattern decode_named_term_id(const TermId& id, const iri::Iri* entry,
                                 const storage::Dictionary& dictionary, bool& named) {
  auto found = decode_entry(entry);
  named = found.has_value();
  return named ? std::move(*found) : decode_unnamed(id, dictionary, 0);
}

// Ids, triples and plain text are handled first and cannot return an error here; only the
// remaining literals go through the codec, whose failure is reported as a storage error.
ExecResult<TermPattern> decode_object_term(const blockstore::EncodedObject& object,
                                           const storage::Dictionary& dictionary) {
  if (const TermId* id = object.as_id()) return decode_term_id(*id, dictionary);
  if (const blockstore::TripleIds* triple = object.as_triple()) {
    return TermPattern(algebra::TripleTerm{decode_term_id(triple->subject, dictionary),
                                           decode_term_id(triple->predicate, dictionary),
                                           decode_term_id(triple->object, dictionary)});
  }
  if (const std::string* text = object.as_text()) {
    return TermPattern(algebra::PatternLiteral{*text, std::nullopt, std::nullopt, std::nullopt});
  }
  auto literal = blockstore::decode_literal(object);
  if (!literal) {
    return std::unexpected(core::SystemError(
        core::StorageError::Page{"malformed stored object: " + literal.error().to_string()}));
  }
  algebra::PatternLiteral out{std::move(literal->lexical_form), std::nullopt, std::nullopt,
                              std::nullopt};
  // A tagged literal leaves its datatype unset, which comparable_datatype treats the same as
  // naming the language-string type. An xsd:string datatype is likewise left out below.
  if (!literal->language.empty()) {
    out.lang = std::move(literal->language);
    if (literal->direction == "ltr") out.direction = algebra::BaseDirection::Ltr;
    if (literal->direction == "rtl") out.direction = algebra::BaseDirection::Rtl;
  } else if (literal->datatype != blockstore::kXsdString) {
    auto datatype = iri::Iri::parse(literal->datatype);
    if (!datatype) {
      return std::unexpected(core::SystemError(core::StorageError::Page{
          "malformed stored object: literal datatype is not an IRI: " + literal->datatype}));
    }
    out.datatype = algebra::IriRef{std::move(*datatype)};
  }
  return TermPattern(std::move(out));
}

// Decides kind by kind: once either side is a literal or a quoted triple, the other must be one
// too. Triples compare part by part through this same function.
bool same_rdf_term(const TermPattern& a, const TermPattern& b) {
  const auto* la = std::get_if<algebra::PatternLiteral>(&a);
  const auto* lb = std::get_if<algebra::PatternLiteral>(&b);
  if (la != nullptr || lb != nullptr) return la != nullptr && lb != nullptr && same_literal(*la, *lb);
  const auto* ta = std::get_if<algebra::TripleTerm>(&a);
  const auto* tb = std::get_if<algebra::TripleTerm>(&b);
  if (ta != nullptr || tb != nullptr) {
    return ta != nullptr && tb != nullptr && same_rdf_term(*ta->subject, *tb->subject) &&
           same_rdf_term(*ta->predicate, *tb->predicate) && same_rdf_term(*ta->object, *tb->object);
  }
  // The rdf:type shorthand equals the full IRI with that text. A prefixed IRI is not expanded, so
  // it does not match the shorthand.
  if (std::holds_alternative<algebra::RdfType>(a) || std::holds_alternative<algebra::RdfType>(b)) {
    auto is_type = [](const TermPattern& t) {
      if (std::holds_alternative<algebra::RdfType>(t)) return true;
      const auto* i = std::get_if<algebra::IriRef>(&t);
      return i != nullptr && i->is_full() && i->full().text() == vocab::kRdfType;
    };
    return is_type(a) && is_type(b);
  }
  return a == b;
}

}  // namespace zinq::executor
