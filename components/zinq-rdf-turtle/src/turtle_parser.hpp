// The Turtle grammar over a TurtleInput: statements and directives (turtle_parser.cpp) and the
// terms beneath them (turtle_terms.cpp). One parser reads one document.
//
// Every rule returns true on success; on failure it records the first error and returns
// false, and every caller returns false at once, so the error is the one that ended the read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <zinq/rdf_model/lexical.hpp>
#include <zinq/rdf_model/rdf_parse_error.hpp>
#include <zinq/rdf_model/rdf_triple.hpp>
#include <zinq/rdf_model/triple_sink.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>

#include "turtle_input.hpp"

namespace zinq::rdf_turtle::detail {

class TurtleParser {
 public:
  TurtleParser(rdf_model::ByteSource& source, const rdf_model::TripleSink& sink,
               const TurtleOptions& options);

  [[nodiscard]] std::expected<std::uint64_t, rdf_model::RdfParseError> run();

 private:
  // Statements (turtle_parser.cpp).
  bool statement();
  bool prefix_directive(bool sparql_form);
  bool base_directive(bool sparql_form);
  // The IRI that ends a directive, and its "." in the "@" forms.
  bool directive_iri(bool sparql_form, std::string& iri);
  bool triples();
  bool subject(rdf_model::RdfSubject& out);
  bool predicate_object_list(const rdf_model::RdfSubject& subject);
  // `role` names the term in the message for a missing one ("an object", "a subject").
  bool object(rdf_model::RdfObject& out, std::string_view role = "an object");
  // After "[": an empty "[ ]" or a property list about a new node; `label` gets its label.
  bool bracketed_node(std::string& label, bool& had_properties);
  // After "(": the list's head node, or rdf:nil for "( )".
  bool collection(rdf_model::RdfObject& out);
  // After "<<".
  bool quoted_triple(rdf_model::RdfTriple& out);
  bool emit(const rdf_model::RdfSubject& subject, const std::string& predicate,
            rdf_model::RdfObject&& object);
  bool enter();
  void leave() { --depth_; }
  std::string new_label();

  // Terms (turtle_terms.cpp).
  void skip_ws();
  bool iri_ref(std::string& out);
  bool prefixed_name(std::string& out);
  // Dots held back inside a name belong to it after all: append them and drop the mark.
  void flush_dots(std::string& out, std::size_t& pending_dots);
  // A non-ASCII character that continues a name (PN_CHARS_U first, PN_CHARS after): appended
  // after any held-back dots. 1 when taken, 0 when it ends the name, -1 on bad UTF-8.
  int non_ascii_name_char(std::string& out, std::size_t& pending_dots, bool first);
  // `in_directive` picks the message for a missing ":": a prefix of a directive or of a name.
  bool prefix_namespace(std::string& prefix, bool in_directive);
  bool verb(std::string& out);
  bool blank_node_label(std::string& out);
  bool string_literal(rdf_model::RdfObject& out);
  bool string_body(std::string& value);
  bool escape(std::string& out);
  bool unicode_escape(std::size_t digits, char32_t& cp);
  bool utf8_char(std::string& out, char32_t* cp = nullptr);
  bool numeric_literal(rdf_model::RdfObject& out);
  bool starts_keyword(std::string_view word, bool any_case);
  bool keyword_ends(std::size_t length);
  bool expect_char(char c);

  bool fail(std::string message);
  bool fail_at(std::string message, std::uint64_t context_offset);

  TurtleInput in_;
  const rdf_model::TripleSink& sink_;
  const TurtleOptions& options_;
  rdf_model::IriResolver resolver_;
  std::unordered_map<std::string, std::string> prefixes_;
  std::uint64_t blank_counter_ = 0;
  std::uint64_t emitted_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  std::optional<rdf_model::RdfParseError> error_;
  rdf_model::RdfTriple out_;
  std::string scratch_;
};

}  // namespace zinq::rdf_turtle::detail
