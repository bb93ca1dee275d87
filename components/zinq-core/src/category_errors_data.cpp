// Display and debug texts of the category errors of SystemError.

#include <zinq/core/error/blob_error.hpp>
#include <zinq/core/error/branch_error.hpp>
#include <zinq/core/error/gsp_error.hpp>
#include <zinq/core/error/network_error.hpp>
#include <zinq/core/error/shacl_error.hpp>
#include <zinq/core/error/storage_error.hpp>

#include <string>

#include <zinq/core/name_error.hpp>

namespace zinq::core {
namespace {

// Merges several lambdas into one callable for std::visit. The type inherits from each closure,
// and the using line puts their call operators into one overload set; without it a call would be
// ambiguous between the bases. The visits below have no catch-all lambda, so an alternative that
// no handler accepts is a compile error.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets the visits write Overloaded{...} without spelling out closure types, which have no names.
// The closures are taken by value, so they live inside the temporary for the whole visit.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// StorageError

std::string StorageError::to_string() const {
  // Runs the lambda that matches the alternative held in value and returns a string that owns its
  // text. Each lambda states the same return type because std::visit needs one result type for all
  // alternatives. Field text is joined without quoting, so an empty detail leaves a message that
  // ends in a colon and a space. A variant left valueless by an exception makes std::visit throw
  // std::bad_variant_access.
  return std::visit(
      Overloaded{
          [](const Read& e) -> std::string {
            return std::string("block store read error: ") + e.detail;
          },
          [](const Write& e) -> std::string {
            return std::string("block store write error: ") + e.detail;
          },
          [](const CidMismatch& e) -> std::string {
            // Expected comes before actual: a and b give "CID mismatch: expected a, got b".
            // Swapping the two fields would still compile and would reverse the meaning.
            return std::string("CID mismatch: expected ") + e.expected + ", got " + e.actual;
          },
          [](const BlockNotFound& e) -> std::string {
            return std::string("block not found: ") + e.detail;
          },
          [](const Page& e) -> std::string { return std::string("page error: ") + e.detail; }},
      value);
}

// Dispatches like to_string, but shows the alternative's name and labelled fields, with strings
// passed through quote_text. The category is not part of the text, so Read here and CustodyError's
// Read give the same result for the same detail.
std::string StorageError::debug_string() const {
  return std::visit(
      Overloaded{[](const Read& e) -> std::string {
                   // The chain has to start from a std::string: the first two pieces are both
                   // literals, and C++ cannot add one char pointer to another.
                   return std::string("Read { ") + "detail: " + quote_text(e.detail) + " }";
                 },
                 [](const Write& e) -> std::string {
                   return std::string("Write { ") + "detail: " + quote_text(e.detail) + " }";
                 },
                 [](const CidMismatch& e) -> std::string {
                   return std::string("CidMismatch { ") + "expected: " + quote_text(e.expected) +
                          ", actual: " + quote_text(e.actual) + " }";
                 },
                 [](const BlockNotFound& e) -> std::string {
                   return std::string("BlockNotFound { ") + "detail: " + quote_text(e.detail) +
                          " }";
                 },
                 [](const Page& e) -> std::string {
                   return std::string("Page { ") + "detail: " + quote_text(e.detail) + " }";
                 }},
      value);
}

// NetworkError

std::string NetworkError::to_string() const {
  // Several alternatives carry nothing but a detail text, so the fixed lead words are what tells,
  // say, an Endpoint failure from a Protocol failure in a message.
  return std::visit(Overloaded{[](const FetchTimeout& e) -> std::string {
                                 // The number is printed as stored, so it must already be in
                                 // milliseconds when the error is built: cid x and 5000 give
                                 // "fetch timed out for CID x after 5000 ms".
                                 return std::string("fetch timed out for CID ") + e.cid +
                                        " after " + std::to_string(e.timeout_ms) + " ms";
                               },
                               [](const FetchRetriesExhausted& e) -> std::string {
                                 // The stored retries value is printed as the number of attempts,
                                 // with nothing added: cid x, retries 3 and reason r give "fetch
                                 // retries exhausted for CID x after 3 attempts: r".
                                 return std::string("fetch retries exhausted for CID ") + e.cid +
                                        " after " + std::to_string(e.retries) +
                                        " attempts: " + e.reason;
                               },
                               [](const CidVerificationFailed& e) -> std::string {
                                 // From "expected" onwards the wording equals that of
                                 // StorageError's CidMismatch, so the lead words alone show which
                                 // of the two was raised.
                                 return std::string("CID verification failed: expected ") +
                                        e.expected + ", got " + e.actual;
                               },
                               [](const Endpoint& e) -> std::string {
                                 return std::string("endpoint error: ") + e.detail;
                               },
                               [](const PeerConnection& e) -> std::string {
                                 return std::string("peer connection error: ") + e.detail;
                               },
                               [](const Protocol& e) -> std::string {
                                 return std::string("protocol error: ") + e.detail;
                               },
                               [](const Branch& e) -> std::string {
                                 return std::string("branch error: ") + e.detail;
                               },
                               [](const Delegation& e) -> std::string {
                                 return std::string("delegation error: ") + e.detail;
                               },
                               [](const PeerQuery& e) -> std::string {
                                 return std::string("peer query error: ") + e.detail;
                               },
                               [](const PeerDiscovery& e) -> std::string {
                                 return std::string("peer discovery error: ") + e.detail;
                               },
                               [](const ReplicationBackpressure& e) -> std::string {
                                 // Depth and limit are shown as a fraction: 80 and 100 give
                                 // "commit queue has 80/100 entries and is at high-water mark".
                                 // Nothing here compares the two numbers; the code that builds the
                                 // error decides when the mark counts as reached.
                                 return std::string("replication backpressure: commit queue has ") +
                                        std::to_string(e.depth) + "/" + std::to_string(e.max) +
                                        " entries and is at high-water mark";
                               },
                               [](const FinalizeQueueBackpressure& e) -> std::string {
                                 // Uses the same fraction, but reports a full queue: depth 8 and
                                 // max 8 give "queue has 8/8 waiting entries and is full".
                                 return std::string("finalize queue backpressure: queue has ") +
                                        std::to_string(e.depth) + "/" + std::to_string(e.max) +
                                        " waiting entries and is full";
                               }},
                    value);
}

std::string NetworkError::debug_string() const {
  // Two layouts are in use. An alternative with a lone detail is written as its name with the
  // quoted text in parentheses; one with several fields gets braces and labels. StorageError
  // labels even a lone detail, so code that compares debug texts cannot assume one layout for all
  // categories.
  return std::visit(
      Overloaded{
          [](const FetchTimeout& e) -> std::string {
            // The CID goes through quote_text and the timeout stays a bare number. The unit shows
            // only in the label, as in "timeout_ms: 5000".
            return std::string("FetchTimeout { ") + "cid: " + quote_text(e.cid) +
                   ", timeout_ms: " + std::to_string(e.timeout_ms) + " }";
          },
          [](const FetchRetriesExhausted& e) -> std::string {
            return std::string("FetchRetriesExhausted { ") + "cid: " + quote_text(e.cid) +
                   ", retries: " + std::to_string(e.retries) + ", reason: " + quote_text(e.reason) +
                   " }";
          },
          [](const CidVerificationFailed& e) -> std::string {
            return std::string("CidVerificationFailed { ") + "expected: " + quote_text(e.expected) +
                   ", actual: " + quote_text(e.actual) + " }";
          },
          [](const Endpoint& e) -> std::string {
            return std::string("Endpoint(") + quote_text(e.detail) + ")";
          },
          [](const PeerConnection& e) -> std::string {
            return std::string("PeerConnection(") + quote_text(e.detail) + ")";
          },
          [](const Protocol& e) -> std::string {
            return std::string("Protocol(") + quote_text(e.detail) + ")";
          },
          [](const Branch& e) -> std::string {
            return std::string("Branch(") + quote_text(e.detail) + ")";
          },
          [](const Delegation& e) -> std::string {
            return std::string("Delegation(") + quote_text(e.detail) + ")";
          },
          [](const PeerQuery& e) -> std::string {
            return std::string("PeerQuery(") + quote_text(e.detail) + ")";
          },
          [](const PeerDiscovery& e) -> std::string {
            return std::string("PeerDiscovery(") + quote_text(e.detail) + ")";
          },
          [](const ReplicationBackpressure& e) -> std::string {
            // The counts are separate fields here, not a fraction: 80 and 100 give
            // "ReplicationBackpressure { depth: 80, max: 100 }".
            return std::string("ReplicationBackpressure { ") + "depth: " + std::to_string(e.depth) +
                   ", max: " + std::to_string(e.max) + " }";
          },
          [](const FinalizeQueueBackpressure& e) -> std::string {
            return std::string("FinalizeQueueBackpressure { ") +
                   "depth: " + std::to_string(e.depth) + ", max: " + std::to_string(e.max) + " }";
          }},
      value);
}

// BlobError

std::string BlobError::to_string() const {
  return std::visit(Overloaded{[](const NotFound& e) -> std::string {
                                 // NotFound is BlobError's own nested type with a cid field.
                                 // BranchError has a NotFound too, with ref_str; inside a member
                                 // function the unqualified name finds the type of its own class
                                 // first.
                                 return std::string("blob not found: ") + e.cid;
                               },
                               [](const Unauthorized&) -> std::string {
                                 // The alternative brings no fields, so one text covers both a
                                 // missing key and a wrong one.
                                 return std::string("unauthorized: missing or invalid API key");
                               },
                               [](const InvalidCid& e) -> std::string {
                                 return std::string("invalid CID: ") + e.detail;
                               },
                               [](const StoreError& e) -> std::string {
                                 return std::string("blob store error: ") + e.detail;
                               }},
                    value);
}

std::string BlobError::debug_string() const {
  // Unauthorized has nothing to show, so its lambda returns the bare name without braces. The
  // declared return type turns that literal into a std::string and keeps all lambdas on one result
  // type.
  return std::visit(
      Overloaded{[](const NotFound& e) -> std::string {
                   // The label helps tell this apart from other NotFound texts: it is cid here,
                   // ref_str in BranchError, id in TaskError and query in WalletStoreError.
                   return std::string("NotFound { ") + "cid: " + quote_text(e.cid) + " }";
                 },
                 [](const Unauthorized&) -> std::string { return "Unauthorized"; },
                 [](const InvalidCid& e) -> std::string {
                   return std::string("InvalidCid { ") + "detail: " + quote_text(e.detail) + " }";
                 },
                 [](const StoreError& e) -> std::string {
                   return std::string("StoreError { ") + "detail: " + quote_text(e.detail) + " }";
                 }},
      value);
}

// BranchError

std::string BranchError::to_string() const {
  return std::visit(Overloaded{[](const NotFound& e) -> std::string {
                                 // GspError's BranchNotFound uses the same lead words, so the two
                                 // display texts are equal for the same branch. Their debug texts
                                 // differ in both name and label.
                                 return std::string("branch not found: ") + e.ref_str;
                               },
                               [](const AlreadyExists& e) -> std::string {
                                 return std::string("branch already exists: ") + e.name;
                               },
                               [](const CannotDeleteMain&) -> std::string {
                                 return std::string("cannot delete the main branch");
                               },
                               [](const MergeConflict& e) -> std::string {
                                 return std::string("merge conflict: ") + e.detail;
                               },
                               [](const NoHead& e) -> std::string {
                                 return std::string("branch has no head: ") + e.name;
                               },
                               [](const InvalidTransition& e) -> std::string {
                                 // The states are joined with an arrow: from a and to b end the
                                 // message with "a -> b". TaskError words its own
                                 // InvalidTransition as "from a to b" instead.
                                 return std::string("invalid branch state transition: ") + e.from +
                                        " -> " + e.to;
                               }},
                    value);
}

std::string BranchError::debug_string() const {
  return std::visit(
      Overloaded{[](const NotFound& e) -> std::string {
                   return std::string("NotFound { ") + "ref_str: " + quote_text(e.ref_str) + " }";
                 },
                 [](const AlreadyExists& e) -> std::string {
                   return std::string("AlreadyExists { ") + "name: " + quote_text(e.name) + " }";
                 },
                 [](const CannotDeleteMain&) -> std::string { return "CannotDeleteMain"; },
                 [](const MergeConflict& e) -> std::string {
                   return std::string("MergeConflict { ") + "detail: " + quote_text(e.detail) +
                          " }";
                 },
                 [](const NoHead& e) -> std::string {
                   return std::string("NoHead { ") + "name: " + quote_text(e.name) + " }";
                 },
                 [](const InvalidTransition& e) -> std::string {
                   // TaskError's InvalidTransition has exactly this layout, so with equal states
                   // the two debug texts match and the category has to be known from elsewhere.
                   return std::string("InvalidTransition { ") + "from: " + quote_text(e.from) +
                          ", to: " + quote_text(e.to) + " }";
                 }},
      value);
}

// GspError

std::string GspError::to_string() const {
  return std::visit(
      Overloaded{[](const MissingGraphIdentifier&) -> std::string {
                   // This case and the next are the two ways to get the choice wrong: no selector,
                   // or both. Each message repeats the accepted forms, so a change to the query
                   // parameters has to be made in both.
                   return std::string("missing graph identifier: supply ?default or ?graph=<iri>");
                 },
                 [](const AmbiguousGraphIdentifier&) -> std::string {
                   return std::string(
                       "ambiguous graph identifier: supply ?default or ?graph=<iri>, not both");
                 },
                 [](const InvalidGraphIri& e) -> std::string {
                   // The IRI is shown unquoted, so trailing blanks in it are hard to see;
                   // debug_string passes the same field through quote_text.
                   return std::string("invalid graph IRI: ") + e.iri;
                 },
                 [](const InvalidGraphTarget& e) -> std::string {
                   return std::string("invalid graph target: ") + e.detail;
                 },
                 [](const GraphNotFound& e) -> std::string {
                   return std::string("graph not found: ") + e.iri;
                 },
                 [](const BranchNotFound& e) -> std::string {
                   return std::string("branch not found: ") + e.name;
                 },
                 [](const MissingRequiredHeader& e) -> std::string {
                   return std::string("missing required header: ") + e.name;
                 },
                 [](const RdfParseError& e) -> std::string {
                   return std::string("RDF parse error: ") + e.detail;
                 },
                 [](const UnsupportedMediaType& e) -> std::string {
                   return std::string("unsupported media type: ") + e.content_type;
                 }},
      value);
}

std::string GspError::debug_string() const {
  // Cases without fields return just their name. The others use braces and a label even for a
  // single field, unlike the parentheses in NetworkError.
  return std::visit(
      Overloaded{
          [](const MissingGraphIdentifier&) -> std::string { return "MissingGraphIdentifier"; },
          [](const AmbiguousGraphIdentifier&) -> std::string { return "AmbiguousGraphIdentifier"; },
          [](const InvalidGraphIri& e) -> std::string {
            return std::string("InvalidGraphIri { ") + "iri: " + quote_text(e.iri) + " }";
          },
          [](const InvalidGraphTarget& e) -> std::string {
            return std::string("InvalidGraphTarget { ") + "detail: " + quote_text(e.detail) + " }";
          },
          [](const GraphNotFound& e) -> std::string {
            return std::string("GraphNotFound { ") + "iri: " + quote_text(e.iri) + " }";
          },
          [](const BranchNotFound& e) -> std::string {
            return std::string("BranchNotFound { ") + "name: " + quote_text(e.name) + " }";
          },
          [](const MissingRequiredHeader& e) -> std::string {
            return std::string("MissingRequiredHeader { ") + "name: " + quote_text(e.name) + " }";
          },
          [](const RdfParseError& e) -> std::string {
            return std::string("RdfParseError { ") + "detail: " + quote_text(e.detail) + " }";
          },
          [](const UnsupportedMediaType& e) -> std::string {
            return std::string("UnsupportedMediaType { ") +
                   "content_type: " + quote_text(e.content_type) + " }";
          }},
      value);
}

// ShaclError

std::string ShaclError::to_string() const {
  return std::visit(
      Overloaded{
          [](const MissingProperty& e) -> std::string {
            // The shape leads and the property ends the text: shape s and property p give "shape
            // s: missing required property p".
            return std::string("shape ") + e.shape + ": missing required property " + e.property;
          },
          [](const InvalidPropertyValue& e) -> std::string {
            // Shape s, property p, expected a and found b give "shape s: property p expected a,
            // found b". The order carries the meaning, since four plain strings could be swapped
            // without a compile error.
            return std::string("shape ") + e.shape + ": property " + e.property + " expected " +
                   e.expected + ", found " + e.found;
          },
          [](const InvalidIri& e) -> std::string { return std::string("invalid IRI: ") + e.iri; },
          [](const ShapeNotFound& e) -> std::string {
            return std::string("shape not found: ") + e.shape;
          },
          [](const MalformedList& e) -> std::string {
            // The node locates the broken list and the detail says what is wrong with it: n and d
            // give "malformed RDF list at node n: d".
            return std::string("malformed RDF list at node ") + e.node + ": " + e.detail;
          },
          [](const UnknownNodeKind& e) -> std::string {
            // This case and the next differ only in the SHACL term they name, sh:nodeKind or
            // sh:severity. The rejected value itself follows unchanged.
            return std::string("unknown sh:nodeKind value: ") + e.value;
          },
          [](const UnknownSeverity& e) -> std::string {
            return std::string("unknown sh:severity value: ") + e.value;
          }},
      value);
}

std::string ShaclError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const MissingProperty& e) -> std::string {
            return std::string("MissingProperty { ") + "shape: " + quote_text(e.shape) +
                   ", property: " + quote_text(e.property) + " }";
          },
          [](const InvalidPropertyValue& e) -> std::string {
            // The labels keep the same order as the display text: shape, property, expected,
            // found.
            return std::string("InvalidPropertyValue { ") + "shape: " + quote_text(e.shape) +
                   ", property: " + quote_text(e.property) +
                   ", expected: " + quote_text(e.expected) + ", found: " + quote_text(e.found) +
                   " }";
          },
          [](const InvalidIri& e) -> std::string {
            return std::string("InvalidIri { ") + "iri: " + quote_text(e.iri) + " }";
          },
          [](const ShapeNotFound& e) -> std::string {
            return std::string("ShapeNotFound { ") + "shape: " + quote_text(e.shape) + " }";
          },
          [](const MalformedList& e) -> std::string {
            return std::string("MalformedList { ") + "node: " + quote_text(e.node) +
                   ", detail: " + quote_text(e.detail) + " }";
          },
          [](const UnknownNodeKind& e) -> std::string {
            // UnknownNodeKind and UnknownSeverity share the label value, so the name in front is
            // all that separates them here.
            return std::string("UnknownNodeKind { ") + "value: " + quote_text(e.value) + " }";
          },
          [](const UnknownSeverity& e) -> std::string {
            return std::string("UnknownSeverity { ") + "value: " + quote_text(e.value) + " }";
          }},
      value);
}

}  // namespace zinq::core
