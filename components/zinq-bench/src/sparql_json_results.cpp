/*
 * Parses a SPARQL JSON results body into either a boolean or a variable list with rows of RDF
 * terms. It works in two passes: read_response checks the shape and copies the document into plain
 * structs, then json_term_to_term converts the terms one by one. Shape faults travel as a thrown
 * ShapeError, which parse_sparql_json_results catches along with the JSON library's exceptions and
 * returns as error text. Conversion faults are returned directly, and the first one ends the
 * parse.
 */
#include <zinq/bench/sparql_json_results.hpp>

#include <fmt/format.h>
#include <optional>

#include <nlohmann/json.hpp>
#include <zinq/iri/iri.hpp>

namespace zinq::bench {
namespace {

using nlohmann::json;

// A term as the document gives it, before conversion.
struct JsonTerm {
  std::string type;
  std::string value;
  std::optional<std::string> lang;
  std::optional<std::string> datatype;
};

using JsonBinding = std::vector<std::pair<std::string, JsonTerm>>;

// The document read into its shape; nothing converted yet.
struct JsonResponse {
  std::vector<std::string> vars;
  std::vector<JsonBinding> bindings;
  std::optional<bool> boolean;
};

// The reader's complaint about a document that parses as JSON but is not of the results shape.
struct ShapeError {
  std::string description;
};

// An explicit null counts as an absent key, so "results": null reads like a document without
// results. The pointer leads into the object and is valid only while that object lives unchanged.
const json* member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text_member(const json& object, std::string_view key, std::string_view where) {
  const json* value = member(object, key);
  if (value == nullptr) throw ShapeError{fmt::format("missing field `{}` in {}", key, where)};
  if (!value->is_string()) {
    throw ShapeError{fmt::format("field `{}` in {} is not a string", key, where)};
  }
  return value->get<std::string>();
}

// Only an absent or null member gives nullopt; one that is present but not a string still throws
// from text_member.
std::optional<std::string> optional_text_member(const json& object, std::string_view key,
                                                std::string_view where) {
  if (member(object, key) == nullptr) return std::nullopt;
  return text_member(object, key, where);
}

JsonTerm read_term(const json& value) {
  if (!value.is_object()) throw ShapeError{"a binding's term is not an object"};
  // Braced initialisers are evaluated left to right, so a term lacking both fields is reported as
  // missing its type.
  return JsonTerm{text_member(value, "type", "a term"), text_member(value, "value", "a term"),
                  optional_text_member(value, "xml:lang", "a term"),
                  optional_text_member(value, "datatype", "a term")};
}

// Only head is required. A document of just {"head":{}} passes and ends up as a select result with
// no variables and no rows.
JsonResponse read_response(const json& document) {
  if (!document.is_object()) throw ShapeError{"the document is not an object"};
  JsonResponse response;
  const json* head = member(document, "head");
  if (head == nullptr) throw ShapeError{"missing field `head`"};
  if (!head->is_object()) throw ShapeError{"field `head` is not an object"};
  if (const json* vars = member(*head, "vars")) {
    if (!vars->is_array()) throw ShapeError{"field `vars` is not a list"};
    for (const json& v : *vars) {
      if (!v.is_string()) throw ShapeError{"an entry of `vars` is not a string"};
      response.vars.push_back(v.get<std::string>());
    }
  }
  if (const json* results = member(document, "results")) {
    if (!results->is_object()) throw ShapeError{"field `results` is not an object"};
    const json* bindings = member(*results, "bindings");
    if (bindings == nullptr) throw ShapeError{"missing field `bindings` in `results`"};
    if (!bindings->is_array()) throw ShapeError{"field `bindings` is not a list"};
    response.bindings.reserve(bindings->size());
    for (const json& b : *bindings) {
      if (!b.is_object()) throw ShapeError{"a binding is not an object"};
      JsonBinding binding;
      binding.reserve(b.size());
      for (const auto& [name, term] : b.items()) binding.emplace_back(name, read_term(term));
      response.bindings.push_back(std::move(binding));
    }
  }
  if (const json* boolean = member(document, "boolean")) {
    if (!boolean->is_boolean()) throw ShapeError{"field `boolean` is not a boolean"};
    response.boolean = boolean->get<bool>();
  }
  return response;
}

std::expected<rdf_model::RdfObject, std::string> json_term_to_term(JsonTerm term) {
  if (term.type == "uri") {
    if (!iri::iri_parse_borrowed(term.value)) return std::unexpected("Invalid IRI: " + term.value);
    return rdf_model::Iri{std::move(term.value)};
  }
  if (term.type == "literal") {
    // The language tag is tested first, so a literal carrying both a tag and a datatype becomes a
    // LangLiteral and its datatype is dropped.
    if (term.lang) return rdf_model::LangLiteral{std::move(term.value), std::move(*term.lang)};
    if (term.datatype) {
      return rdf_model::TypedLiteral{std::move(term.value), std::move(*term.datatype)};
    }
    return rdf_model::Literal{std::move(term.value)};
  }
  if (term.type == "bnode") return rdf_model::BlankNode{std::move(term.value)};
  // Type names are matched exactly, so "URI" in capitals ends up here as an error.
  return std::unexpected("Unknown term type: " + term.type);
}

}  // namespace

std::expected<SparqlJsonResult, std::string> parse_sparql_json_results(std::string_view body) {
  JsonResponse response;
  try {
    // The parsed document is a temporary that is gone after this statement; the response holds
    // copies of its strings, so they can be moved from later.
    response = read_response(json::parse(body));
  } catch (const json::exception& e) {
    return std::unexpected(std::string("Invalid JSON response: ") + e.what());
  } catch (const ShapeError& e) {
    return std::unexpected("Invalid JSON response: " + e.description);
  }
  // The boolean wins: when it is present, any bindings in the same document are ignored and their
  // terms are never converted.
  if (response.boolean) return *response.boolean;

  SparqlSelectResult result;
  result.variables = std::move(response.vars);
  result.rows.reserve(response.bindings.size());
  for (JsonBinding& binding : response.bindings) {
    // A row holds only the variables its binding names. One listed in variables but unbound here
    // has no entry, so readers must look it up instead of assuming it exists.
    SparqlJsonRow row;
    for (auto& [name, term] : binding) {
      auto converted = json_term_to_term(std::move(term));
      // A single bad term fails the whole parse; the rows converted so far are discarded.
      if (!converted) return std::unexpected(std::move(converted.error()));
      row.insert_or_assign(std::move(name), std::move(*converted));
    }
    result.rows.push_back(std::move(row));
  }
  return result;
}

}  // namespace zinq::bench
