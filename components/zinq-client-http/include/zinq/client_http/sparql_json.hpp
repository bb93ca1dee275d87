#pragma once
// Reading a SPARQL 1.1 Query Results JSON answer as it arrives, without building the document.
//
// The head is found by a byte scan (strings and escapes tracked, braces and brackets counted):
// the "[" of a "bindings" member at brace depth 3 or less that opens the first bracket level
// ends it, a "boolean" member at that depth makes the answer a boolean. The variable list is
// read from the text before that "[". What follows is a sequence of binding objects; each is
// parsed on its own as soon as its closing "}" has arrived, and its bytes are dropped at once.
//
// Two limits bound memory: the caller stops collecting a head past kMaxHeadBytes, and at most
// kMaxPendingObjectBytes may wait without a complete binding object among them. Nothing is
// reserved from a length the server announces.
//
// The object scanner keeps its place between chunks: a chunk is scanned once however it splits
// an object, so an object of n bytes costs one pass whatever the chunk size.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zinq/client_http/client.hpp"
#include "zinq/client_quic/result_lines.hpp"
#include "zinq/http/body_stream.hpp"
#include "zinq/iri/iri.hpp"

namespace zinq::client_http {

using client_quic::ResultRow;
using client_quic::ResultTerm;

// The most bytes collected while the head is incomplete; one more is an error.
inline constexpr std::size_t kMaxHeadBytes = 4'194'304;
// The most pending bytes without a complete binding object; one more is an error.
inline constexpr std::size_t kMaxPendingObjectBytes = 16'777'216;

// One term of a binding as the answer writes it.
struct SparqlJsonTerm {
  std::string type;
  std::string value;
  std::optional<std::string> lang;  // "xml:lang"
  std::optional<iri::Iri> datatype;
  friend bool operator==(const SparqlJsonTerm&, const SparqlJsonTerm&) = default;
};

// A binding object: variable names (without "?") to terms; a name given twice keeps the later.
using SparqlJsonBinding = std::map<std::string, SparqlJsonTerm, std::less<>>;

struct ResponseHead {
  struct Bindings {
    std::vector<std::string> vars;  // possibly empty
    friend bool operator==(const Bindings&, const Bindings&) = default;
  };
  struct Boolean {
    bool value = false;
    friend bool operator==(const Boolean&, const Boolean&) = default;
  };
  std::variant<Bindings, Boolean> value;
  friend bool operator==(const ResponseHead&, const ResponseHead&) = default;
};

// The head scan with its place kept between calls: feed it the growing buffer again after each
// appended chunk and it scans only the new bytes.
//
// None while the head is incomplete. A boolean member whose value has not fully arrived is
// incomplete too, unless `body_complete` says no more bytes will come: then nothing after the
// colon is "Incomplete boolean value in response" and anything but true or false "Invalid
// boolean value in response". On `Bindings` the buffer is replaced by the bytes after the
// bindings "["; otherwise it is left as it is.
class ResponseHeadScanner {
 public:
  [[nodiscard]] std::expected<std::optional<ResponseHead>, HttpClientError> scan(
      std::string& buffer, bool body_complete);

 private:
  std::size_t pos_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  std::size_t braces_ = 0;
  std::size_t brackets_ = 0;
};

// One scan of `buffer` from its start (see ResponseHeadScanner).
[[nodiscard]] std::expected<std::optional<ResponseHead>, HttpClientError> parse_response_head(
    std::string& buffer, bool body_complete = true);

// Reads one binding object's text. Term members other than type, value, xml:lang and datatype
// are skipped; a member given twice is "duplicate field `{}`", a missing type or value
// "missing field `{}`"; xml:lang and datatype may be null; a datatype that is no IRI is
// "failed to parse as Iri: {}". Other messages are the JSON reader's.
[[nodiscard]] std::expected<SparqlJsonBinding, std::string> read_binding_object(
    std::string_view text);

// The row of a binding object of the common shape (terms of text members type, value, xml:lang
// and datatype, each once, that convert), read in one pass; none for anything else, which
// read_binding_object and convert_binding then read with their messages. Where it gives a row,
// it is theirs.
[[nodiscard]] std::optional<ResultRow> read_common_binding(std::string_view text);

// The IRI each variable was last bound to, so that an IRI repeated in the next row (a subject
// or predicate of consecutive rows) is not parsed again.
class IriMemo {
 public:
  // The IRI last remembered for `variable` when its text is `text`.
  [[nodiscard]] const iri::Iri* find(std::string_view variable, std::string_view text) const;
  void remember(std::string_view variable, const iri::Iri& value);

 private:
  std::vector<std::pair<std::string, iri::Iri>> last_;
};

// As read_common_binding, taking repeated IRIs from `memo` and remembering the new ones.
[[nodiscard]] std::optional<ResultRow> read_common_binding(std::string_view text, IriMemo& memo);

// "uri" to an IRI ("Invalid IRI: {}"), "literal" to a language literal when xml:lang is given
// (a datatype beside it is dropped) else a literal, "bnode" to a blank node, any other type
// "Unknown term type: {}".
[[nodiscard]] std::expected<ResultTerm, std::string> convert_json_term(const SparqlJsonTerm& term);
// The row of a binding, or the first term's error.
[[nodiscard]] std::expected<ResultRow, std::string> convert_binding(
    const SparqlJsonBinding& binding);

// The binding objects of a bindings array, fed chunk by chunk from memory or from a body.
class BindingReader {
 public:
  struct NeedMore {};
  struct End {};
  using Item = std::variant<ResultRow, HttpClientError, NeedMore, End>;

  // `pending`: the bytes after the bindings "[".
  explicit BindingReader(std::string pending = {});

  void feed(std::string_view chunk);
  // The same, taking the chunk's own buffer when nothing of the last one is pending.
  void feed_owned(std::string&& chunk);
  // The next row, a bad object's error (reading goes on after it), NeedMore, or End once the
  // array's "]" is met. Past kMaxPendingObjectBytes without an object's end: the error "Single
  // binding object exceeds maximum size", and End from then on.
  [[nodiscard]] Item next();
  // The body ended: End when the array's "]" was met, otherwise the error "Unexpected end of
  // response inside bindings array" (also when the body stops between two objects: an answer
  // cut short is never taken for a complete one). End from then on.
  [[nodiscard]] Item end_of_body();
  // The body failed: nothing more is read.
  void abandon() { finished_ = true; }

  [[nodiscard]] bool finished() const { return finished_; }
  // The bytes waiting (for tests and limits).
  [[nodiscard]] std::size_t pending_bytes() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // first byte of the object being scanned
  std::size_t pos_ = 0;    // next byte to scan
  bool in_string_ = false;
  bool escape_ = false;
  bool opened_ = false;  // a "{" was met in this object
  std::size_t depth_ = 0;
  bool finished_ = false;
  IriMemo memo_;
};

// The rows of an answer's bindings array, read from its body as they arrive.
class BindingStream {
 public:
  BindingStream(http::BodyStream body, std::string pending);

  // A row, an error (a bad object costs one error and reading goes on; a transport failure,
  // a cut answer or an oversized object end the stream), or none at the end.
  [[nodiscard]] asio::awaitable<std::optional<std::expected<ResultRow, HttpClientError>>> next();

 private:
  http::BodyStream body_;
  BindingReader reader_;
};

}  // namespace zinq::client_http
