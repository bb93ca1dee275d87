// Absolute IRIs (RFC 3987 rule IRI: scheme ":" ihier-part ["?" iquery] ["#" ifragment]).
//
// An `Iri` is a validated text together with the byte positions of its components, so scheme,
// authority, host, port, path, query and fragment are constant-time slices. Parsing validates
// and never normalises: the stored text equals the input byte for byte. Turning text into an
// `Iri` is fallible (`Iri::parse`, `iri_parse_owned`, `iri_parse_borrowed`); only `Iri::known`,
// meant for texts built into the program, treats a failure as fatal.
//
// `IriRef` is the borrowed form with the same positions: it does not own its text, which must
// outlive it. Accessors of both return `std::string_view`s into that text, valid while the text
// lives and is not modified (moving an `Iri` may move its characters: re-read the views after).
// Both are values; const use from several threads is safe.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zinq::iri {

// The kind of an authority's host; `None` when the IRI has no authority. The numeric values
// are the stable one-byte codes of the kinds.
enum class HostKind : std::uint8_t { Ipv4 = 0, Ipv6 = 1, IpvFuture = 2, RegName = 3, None = 4 };

enum class IriParseErrorKind : std::uint8_t {
  UnexpectedCharacter = 0,  // unexpected character or end of input
  InvalidIpv6 = 1,          // a bracketed literal that starts like an IPv6 address and is not one
};

// Why a text is not an IRI: the byte index at which parsing failed and what went wrong there.
struct IriParseError {
  std::size_t index = 0;
  IriParseErrorKind kind = IriParseErrorKind::UnexpectedCharacter;

  // "unexpected character or end of input at index {}" or "invalid IPv6 address at index {}".
  [[nodiscard]] std::string to_string() const;
  bool operator==(const IriParseError&) const = default;
};

[[nodiscard]] std::string fmt_iri_parse_error(const IriParseError& error);

// Byte positions of the components. `host_start` and `host_end` count from the start of the
// authority (just after "://"); every other position counts from the start of the text.
struct IriPositions {
  std::size_t scheme_end = 0;  // index of the ":" after the scheme
  std::size_t path_start = 0;  // also the end of the authority
  std::size_t path_end = 0;
  std::size_t query_end = 0;  // 0 when there is no query
  std::size_t host_start = 0;
  std::size_t host_end = 0;
  HostKind host_kind = HostKind::None;

  bool operator==(const IriPositions&) const = default;
};

// A parsed host: its kind, and for a registered name the name itself.
struct ParsedHost {
  HostKind kind = HostKind::RegName;
  std::string_view reg_name;  // empty unless kind is RegName

  bool operator==(const ParsedHost&) const = default;
};

// The authority of an IRI, as slices of the IRI's text.
class Authority {
 public:
  Authority(std::string_view text, std::size_t host_start, std::size_t host_end, HostKind kind)
      : text_(text), host_start_(host_start), host_end_(host_end), kind_(kind) {}

  [[nodiscard]] std::string_view text() const { return text_; }
  // The text before the "@", absent when there is none.
  [[nodiscard]] std::optional<std::string_view> userinfo() const;
  // For IP literals the brackets are part of the host.
  [[nodiscard]] std::string_view host() const;
  // The (possibly empty) digits after the ":" that follows the host; absent without a ":".
  [[nodiscard]] std::optional<std::string_view> port() const;
  [[nodiscard]] ParsedHost host_parsed() const;
  // Authority { userinfo: ..., host: ..., host_parsed: ..., port: ... }
  [[nodiscard]] std::string debug_string() const;

 private:
  std::string_view text_;
  std::size_t host_start_;
  std::size_t host_end_;
  HostKind kind_;
};

namespace detail {

// Component accessors shared by the owned and the borrowed form. `Derived` provides `text()`
// and `positions()`.
template <class Derived>
class IriAccessors {
 public:
  [[nodiscard]] std::string_view scheme() const { return all().substr(0, pos().scheme_end); }
  [[nodiscard]] std::optional<Authority> authority() const {
    const IriPositions& p = pos();
    if (p.host_kind == HostKind::None) return std::nullopt;
    const std::size_t start = p.scheme_end + 3;
    return Authority(all().substr(start, p.path_start - start), p.host_start, p.host_end,
                     p.host_kind);
  }
  [[nodiscard]] std::string_view path() const {
    return all().substr(pos().path_start, pos().path_end - pos().path_start);
  }
  [[nodiscard]] std::optional<std::string_view> query() const {
    const IriPositions& p = pos();
    if (p.query_end == 0) return std::nullopt;
    return all().substr(p.path_end + 1, p.query_end - p.path_end - 1);
  }
  [[nodiscard]] std::optional<std::string_view> fragment() const {
    const IriPositions& p = pos();
    const std::size_t e = p.query_end != 0 ? p.query_end : p.path_end;
    if (e == all().size()) return std::nullopt;
    return all().substr(e + 1);
  }
  [[nodiscard]] HostKind host_kind() const { return pos().host_kind; }
  // Iri { scheme: ..., authority: ..., path: ..., query: ..., fragment: ... }
  [[nodiscard]] std::string debug_string() const;

 private:
  [[nodiscard]] std::string_view all() const {
    return static_cast<const Derived&>(*this).text();
  }
  [[nodiscard]] const IriPositions& pos() const {
    return static_cast<const Derived&>(*this).positions();
  }
};

std::string iri_debug_string(std::string_view scheme, const std::optional<Authority>& authority,
                             std::string_view path, std::optional<std::string_view> query,
                             std::optional<std::string_view> fragment);

template <class Derived>
std::string IriAccessors<Derived>::debug_string() const {
  return iri_debug_string(scheme(), authority(), path(), query(), fragment());
}

}  // namespace detail

class Iri;

// A validated IRI over a borrowed text.
class IriRef : public detail::IriAccessors<IriRef> {
 public:
  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] const IriPositions& positions() const { return positions_; }
  // An owned copy.
  [[nodiscard]] Iri to_owned() const;

  friend bool operator==(const IriRef& a, const IriRef& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const IriRef& a, const IriRef& b) {
    return a.text_ <=> b.text_;
  }

 private:
  friend std::expected<IriRef, IriParseError> iri_parse_borrowed(std::string_view text);
  friend class Iri;
  IriRef(std::string_view text, const IriPositions& positions)
      : text_(text), positions_(positions) {}

  std::string_view text_;
  IriPositions positions_;
};

// Parses `text` without copying it; the result borrows `text`.
[[nodiscard]] std::expected<IriRef, IriParseError> iri_parse_borrowed(std::string_view text);

// A failed owned parse: the error, and the text handed back to the caller.
struct IriParseFailure {
  IriParseError error;
  std::string text;
};

// A validated IRI owning its text. Equality, ordering and hashing are those of the text.
class Iri : public detail::IriAccessors<Iri> {
 public:
  // Parses a copy of `text`.
  [[nodiscard]] static std::expected<Iri, IriParseError> parse(std::string_view text);
  // For texts known to be valid (built-in vocabulary, texts validated before). A parse failure
  // is a programming error: it prints "Iri::known called with invalid IRI {}: {}" and aborts.
  [[nodiscard]] static Iri known(std::string_view text);

  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] const std::string& str() const { return text_; }
  [[nodiscard]] const IriPositions& positions() const { return positions_; }
  [[nodiscard]] IriRef as_ref() const { return IriRef(text_, positions_); }
  // Gives the text up, leaving this IRI empty (not valid until assigned again).
  [[nodiscard]] std::string into_string() && { return std::move(text_); }

  friend bool operator==(const Iri& a, const Iri& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const Iri& a, const Iri& b) {
    return a.text_ <=> b.text_;
  }

 private:
  friend std::expected<Iri, IriParseFailure> iri_parse_owned(std::string text);
  friend class IriRef;
  Iri(std::string text, const IriPositions& positions)
      : text_(std::move(text)), positions_(positions) {}

  std::string text_;
  IriPositions positions_;
};

// Parses `text`, keeping it as the IRI's text; on failure the text is handed back.
[[nodiscard]] std::expected<Iri, IriParseFailure> iri_parse_owned(std::string text);

// Resolves `reference` (an IRI or a relative reference) against `base` by RFC 3986 section 5.2:
// scheme detection, merge of paths and removal of dot segments. The result is validated like
// any parsed IRI; a failure's index then refers to the resolved text, which is returned as
// `IriParseFailure::text`. The fragment of `base` is ignored.
[[nodiscard]] std::expected<Iri, IriParseFailure> resolve_iri(const IriRef& base,
                                                              std::string_view reference);
[[nodiscard]] inline std::expected<Iri, IriParseFailure> resolve_iri(const Iri& base,
                                                                     std::string_view reference) {
  return resolve_iri(base.as_ref(), reference);
}

// Removes "." and ".." segments from a path (RFC 3986 section 5.2.4).
[[nodiscard]] std::string remove_dot_segments(std::string_view path);

[[nodiscard]] std::string_view host_kind_name(HostKind kind);

}  // namespace zinq::iri

template <>
struct std::hash<zinq::iri::Iri> {
  std::size_t operator()(const zinq::iri::Iri& iri) const noexcept {
    return std::hash<std::string_view>{}(iri.text());
  }
};

template <>
struct std::hash<zinq::iri::IriRef> {
  std::size_t operator()(const zinq::iri::IriRef& iri) const noexcept {
    return std::hash<std::string_view>{}(iri.text());
  }
};
