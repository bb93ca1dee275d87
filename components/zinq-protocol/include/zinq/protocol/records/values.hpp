#pragma once
// Value kinds of the protocol records that come from the layers below: workspace ids, node
// ids, branch ids and names, workspace and node names and IRIs, each travelling as its text and checked by its own parser on
// read; plus two helpers for declaring records: `Box` (a recursive member held by value) and
// `Newtype` (a variant alternative carrying one value, declared in one line).
//
// A record member of a validated kind needs a value before one is read; `unset_*` give the
// placeholder such a member starts from (a decoder never returns it: a required field that
// is missing fails the record).
//
// Plain values and stateless codecs; safe to share between threads.

#include <algorithm>
#include <memory>

#include "zinq/core/branch_id.hpp"
#include "zinq/core/name.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/iri/iri.hpp"
#include "zinq/protocol/record.hpp"

namespace zinq::protocol {

// "urn:zinq:workspace:00000000-0000-0000-0000-000000000000".
[[nodiscard]] core::WorkspaceId unset_workspace_id();
// "urn:zinq:unset".
[[nodiscard]] iri::Iri unset_iri();

namespace detail {
// Reads a text and hands it to `parse`, whose error's display text becomes the message.
template <class Parse>
auto read_parsed_text(CborReader& r, Parse&& parse) -> decltype(parse(std::string{})) {
  auto text = r.read_text();
  if (!text) return std::unexpected(std::move(text.error()));
  return parse(std::move(*text));
}
}  // namespace detail

// One value of T read at the reader's position (tags in front skipped); the reader is left
// after it. The `decode_*` functions of the records are this, under their own names.
template <class T>
[[nodiscard]] Decoded<T> decode_at(CborReader& reader) {
  T out{};
  if (auto e = read_value(reader, out); !e) return std::unexpected(std::move(e.error()));
  return out;
}

// A record's codec compiled once, in the protocol library, rather than in every file that
// reads, writes or shows one: its header names it with ZINQ_PROTOCOL_EXTERN_CODEC(T), so the
// files that include the header call the entry points below without compiling them, and one
// library source (src/record_codecs*.cpp) compiles them with ZINQ_PROTOCOL_INSTANTIATE_CODEC(T).
// Both stand inside namespace zinq::protocol. A value kind's own WireCodec members are still
// there to call directly.
#define ZINQ_PROTOCOL_CODEC_ENTRY_POINTS_(kw, T)                      \
  kw template void write_value<T>(CborWriter&, const T&, WriteStyle); \
  kw template Decoded<void> read_value<T>(CborReader&, T&);           \
  kw template void append_diagnostic<T>(std::string&, const T&);      \
  kw template std::vector<std::uint8_t> encode<T>(const T&);          \
  kw template Decoded<T> decode<T>(std::span<const std::uint8_t>);    \
  kw template std::string diagnostic_text<T>(const T&);               \
  kw template Decoded<T> decode_at<T>(CborReader&)
#define ZINQ_PROTOCOL_EXTERN_CODEC(T) ZINQ_PROTOCOL_CODEC_ENTRY_POINTS_(extern, T)
#define ZINQ_PROTOCOL_INSTANTIATE_CODEC(T) ZINQ_PROTOCOL_CODEC_ENTRY_POINTS_(, T)

// A workspace id as "urn:zinq:<kind>:<uuid>"; the parser's text is the decode message
// ("invalid workspace_id: invalid UUID after prefix (got: ...)").
template <>
struct WireCodec<core::WorkspaceId> {
  static constexpr std::string_view expecting = "string";
  static void write(CborWriter& w, const core::WorkspaceId& v, WriteStyle) { w.text(v.urn()); }
  static Decoded<core::WorkspaceId> take(CborReader& r) {
    return detail::read_parsed_text(r, [](std::string text) -> Decoded<core::WorkspaceId> {
      auto id = core::parse_workspace_id(text);
      if (!id) return std::unexpected(RecordError::semantic(id.error().to_string()));
      return std::move(*id);
    });
  }
  static Decoded<void> read(CborReader& r, core::WorkspaceId& out) { return detail::store(take(r), out); }
  static void diagnose(std::string& out, const core::WorkspaceId& v) { append_quoted(out, v.urn()); }
};

// A node id: read from its did:key text or its 64 hexadecimal digits, written as the digits
// (as its did:key text in a field declared `.did_text()`).
template <>
struct WireCodec<core::NodeId> {
  static constexpr std::string_view expecting = "string";
  static void write(CborWriter& w, const core::NodeId& v, WriteStyle style) {
    if (style.node_id_did) {
      w.text(v.did());
      return;
    }
    w.text(core::node_id_to_hex(v));
  }
  static Decoded<core::NodeId> take(CborReader& r) {
    return detail::read_parsed_text(r, [](std::string text) -> Decoded<core::NodeId> {
      auto id = core::parse_node_id_text(text);
      if (!id) return std::unexpected(RecordError::semantic(id.error().to_string()));
      return std::move(*id);
    });
  }
  static Decoded<void> read(CborReader& r, core::NodeId& out) { return detail::store(take(r), out); }
  static void diagnose(std::string& out, const core::NodeId& v) {
    append_quoted(out, core::node_id_to_hex(v));
  }
};

// A node id that travels as its did:key text: read from did:key or 64 hexadecimal digits (both
// spellings of one node give the same value), written back as did:key.
struct NodeDid {
  core::NodeId id = core::zero_node_id();
  friend bool operator==(const NodeDid&, const NodeDid&) = default;
};

template <>
struct WireCodec<NodeDid> {
  static constexpr std::string_view expecting = "string";
  static void write(CborWriter& w, const NodeDid& v, WriteStyle) { w.text(v.id.did()); }
  static Decoded<NodeDid> take(CborReader& r) {
    return detail::read_parsed_text(r, [](std::string text) -> Decoded<NodeDid> {
      auto id = core::parse_node_id_text(text);
      if (!id) return std::unexpected(RecordError::semantic(id.error().to_string()));
      return NodeDid{std::move(*id)};
    });
  }
  static Decoded<void> read(CborReader& r, NodeDid& out) { return detail::store(take(r), out); }
  static void diagnose(std::string& out, const NodeDid& v) { append_quoted(out, v.id.did()); }
};

// A branch named by id ("urn:zinq:branch:<uuid>") or by name, as one text. A name's ASCII
// capitals are lower-cased before it is checked; the text written back is the id's or the
// lower-cased name's. A text that does not parse fails the record with the parser's text.
template <>
struct WireCodec<core::BranchRef> {
  static constexpr std::string_view expecting = "string";
  static const std::string& text_of(const core::BranchRef& v) {
    if (const auto* id = std::get_if<core::BranchId>(&v)) return id->urn();
    return std::get<core::BranchName>(v).str();
  }
  static void write(CborWriter& w, const core::BranchRef& v, WriteStyle) { w.text(text_of(v)); }
  static Decoded<core::BranchRef> take(CborReader& r) {
    return detail::read_parsed_text(r, [](std::string text) -> Decoded<core::BranchRef> {
      auto ref = core::parse_branch_ref(text);
      if (!ref) return std::unexpected(RecordError::semantic(ref.error().to_string()));
      return std::move(*ref);
    });
  }
  static Decoded<void> read(CborReader& r, core::BranchRef& out) { return detail::store(take(r), out); }
  static void diagnose(std::string& out, const core::BranchRef& v) { append_quoted(out, text_of(v)); }
};

// A branch id "urn:zinq:branch:<uuid>": "expected urn:zinq:branch:<uuid>" or "invalid UUID
// after prefix" fails the record.
template <>
struct WireCodec<core::BranchId> {
  static constexpr std::string_view expecting = "string";
  static void write(CborWriter& w, const core::BranchId& v, WriteStyle) { w.text(v.urn()); }
  static Decoded<core::BranchId> take(CborReader& r) {
    return detail::read_parsed_text(r, [](std::string text) -> Decoded<core::BranchId> {
      auto id = core::parse_branch_id(text);
      if (!id) return std::unexpected(RecordError::semantic(id.error().to_string()));
      return std::move(*id);
    });
  }
  static Decoded<void> read(CborReader& r, core::BranchId& out) { return detail::store(take(r), out); }
  static void diagnose(std::string& out, const core::BranchId& v) { append_quoted(out, v.urn()); }
};

// A branch name: its ASCII capitals lower-cased, then validated; the validator's text fails
// the record. An empty text is not "no name": it fails as empty.
template <>
struct WireCodec<core::BranchName> {
  static constexpr std::string_view expecting = "string";
  static void write(CborWriter& w, const core::BranchName& v, WriteStyle) { w.text(v.as_str()); }
  static Decoded<core::BranchName> take(CborReader& r) {
    return detail::read_parsed_text(r, [](std::string text) -> Decoded<core::BranchName> {
      auto name = core::parse_branch_name(std::move(text));
      if (!name) return std::unexpected(RecordError::semantic(name.error().to_string()));
      return std::move(*name);
    });
  }
  static Decoded<void> read(CborReader& r, core::BranchName& out) { return detail::store(take(r), out); }
  static void diagnose(std::string& out, const core::BranchName& v) { append_quoted(out, v.as_str()); }
};

// A workspace name: an empty text is the default name "unnamed"; any other text is made into
// its slug, which must then be a valid name (the name error's text fails the record).
template <>
struct WireCodec<core::WorkspaceName> {
  static constexpr std::string_view expecting = "string";
  static void write(CborWriter& w, const core::WorkspaceName& v, WriteStyle) { w.text(v.as_str()); }
  static Decoded<core::WorkspaceName> take(CborReader& r) {
    return detail::read_parsed_text(r, [](std::string text) -> Decoded<core::WorkspaceName> {
      if (text.empty()) return core::default_workspace_name();
      auto name = core::workspace_name_from_text(text);
      if (!name) return std::unexpected(RecordError::semantic(name.error().to_string()));
      return std::move(*name);
    });
  }
  static Decoded<void> read(CborReader& r, core::WorkspaceName& out) {
    return detail::store(take(r), out);
  }
  static void diagnose(std::string& out, const core::WorkspaceName& v) {
    append_quoted(out, v.as_str());
  }
};

// A node name: the text received is made into its slug, which must then be a valid name.
template <>
struct WireCodec<core::NodeName> {
  static constexpr std::string_view expecting = "string";
  static void write(CborWriter& w, const core::NodeName& v, WriteStyle) { w.text(v.as_str()); }
  static Decoded<core::NodeName> take(CborReader& r) {
    return detail::read_parsed_text(r, [](std::string text) -> Decoded<core::NodeName> {
      auto name = core::node_name_from_string(std::move(text));
      if (!name) return std::unexpected(RecordError::semantic(name.error().to_string()));
      return std::move(*name);
    });
  }
  static Decoded<void> read(CborReader& r, core::NodeName& out) { return detail::store(take(r), out); }
  static void diagnose(std::string& out, const core::NodeName& v) { append_quoted(out, v.as_str()); }
};

// An IRI: "failed to parse as Iri: {}" around the parser's text.
template <>
struct WireCodec<iri::Iri> {
  static constexpr std::string_view expecting = "string";
  static void write(CborWriter& w, const iri::Iri& v, WriteStyle) { w.text(v.text()); }
  static Decoded<iri::Iri> take(CborReader& r) {
    return detail::read_parsed_text(r, [](std::string text) -> Decoded<iri::Iri> {
      auto parsed = iri::iri_parse_owned(std::move(text));
      if (!parsed) {
        return std::unexpected(
            RecordError::semantic("failed to parse as Iri: " + parsed.error().error.to_string()));
      }
      return std::move(*parsed);
    });
  }
  static Decoded<void> read(CborReader& r, iri::Iri& out) { return detail::store(take(r), out); }
  static void diagnose(std::string& out, const iri::Iri& v) { append_quoted(out, v.text()); }
};

// A value of T on the heap, with value semantics (copies are deep, equality compares the
// values): the way a recursive type holds one of itself. Never empty.
template <class T>
class Box {
 public:
  Box() : value_(std::make_unique<T>()) {}
  Box(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
  Box(Box&& other) noexcept : value_(std::make_unique<T>()) { value_.swap(other.value_); }
  Box& operator=(const Box& other) {
    if (this != &other) *value_ = *other.value_;
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    value_.swap(other.value_);
    return *this;
  }
  ~Box() = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

 private:
  std::unique_ptr<T> value_;
};

template <class T>
struct WireCodec<Box<T>> {
  static constexpr std::string_view expecting = "enum";
  static void write(CborWriter& w, const Box<T>& v, WriteStyle style) { write_value(w, *v, style); }
  static Decoded<void> read(CborReader& r, Box<T>& out) { return read_value(r, *out); }
  static void diagnose(std::string& out, const Box<T>& v) { append_diagnostic(out, *v); }
};

// A variant name as a template argument: Newtype<"Class", iri::Iri>.
template <std::size_t N>
struct VariantName {
  char text[N]{};
  constexpr VariantName(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {
template <class V>
V initial_value() {
  if constexpr (std::is_same_v<V, iri::Iri>) {
    return unset_iri();
  } else if constexpr (std::is_same_v<V, core::WorkspaceId>) {
    return unset_workspace_id();
  } else {
    return V{};
  }
}
}  // namespace detail

// An alternative of an enumeration that carries one value of kind V under the name `Name`,
// written {"Name": value}. Declared outside the enumeration, it may hold kinds without a
// default value of their own (an IRI starts as `unset_iri()`).
template <VariantName Name, class V>
struct Newtype {
  V value = detail::initial_value<V>();

  friend bool operator==(const Newtype&, const Newtype&) = default;
  static constexpr auto wire() { return newtype_variant(Name.view(), &Newtype::value); }
};

}  // namespace zinq::protocol
