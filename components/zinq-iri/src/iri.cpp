/*
 * Wraps the byte positions found by detail::parse_positions in borrowed and owned IRI values,
 * slices an authority by them, and renders errors and debug text. The parse functions run the
 * parser first and build a value only when it succeeds, so positions always travel with the text
 * they were computed from. The debug functions go through the accessors and print an absent
 * component as None and a present one, even if empty, as Some("...").
 */
#include <zinq/iri/iri.hpp>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "iri_parser.hpp"

namespace zinq::iri {
namespace {

// A text in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 sequences
    // pass through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (u >= 16) out += kHex[u >> 4];
      out += kHex[u & 15];
      out += '}';
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string optional_quoted(std::optional<std::string_view> s) {
  return s ? "Some(" + quoted(*s) + ")" : "None";
}

}  // namespace

std::string IriParseError::to_string() const {
  const char* what = kind == IriParseErrorKind::InvalidIpv6
                         ? "invalid IPv6 address at index "
                         : "unexpected character or end of input at index ";
  return what + std::to_string(index);
}

std::string fmt_iri_parse_error(const IriParseError& error) { return error.to_string(); }

std::string_view host_kind_name(HostKind kind) {
  switch (kind) {
    case HostKind::Ipv4: return "Ipv4";
    case HostKind::Ipv6: return "Ipv6";
    case HostKind::IpvFuture: return "IpvFuture";
    case HostKind::RegName: return "RegName";
    case HostKind::None: return "None";
  }
  return "None";
}

std::optional<std::string_view> Authority::userinfo() const {
  // Zero means there is no "@". An empty userinfo, as in "@h", puts the host at 1 and yields a
  // present but empty view.
  if (host_start_ == 0) return std::nullopt;
  return text_.substr(0, host_start_ - 1);
}

std::string_view Authority::host() const {
  return text_.substr(host_start_, host_end_ - host_start_);
}

std::optional<std::string_view> Authority::port() const {
  // The host reaching the end of the authority means no ":" follows. For "h:" the host ends at 1
  // of 2 bytes, which gives an empty port.
  if (host_end_ >= text_.size()) return std::nullopt;
  return text_.substr(host_end_ + 1);
}

ParsedHost Authority::host_parsed() const {
  ParsedHost parsed{kind_, {}};
  if (kind_ == HostKind::RegName) parsed.reg_name = host();
  return parsed;
}

std::string Authority::debug_string() const {
  std::string parsed(host_kind_name(kind_));
  if (kind_ == HostKind::RegName) parsed += "(" + quoted(host()) + ")";
  return "Authority { userinfo: " + optional_quoted(userinfo()) + ", host: " + quoted(host()) +
         ", host_parsed: " + parsed + ", port: " + optional_quoted(port()) + " }";
}

namespace detail {

std::string iri_debug_string(std::string_view scheme, const std::optional<Authority>& authority,
                             std::string_view path, std::optional<std::string_view> query,
                             std::optional<std::string_view> fragment) {
  return "Iri { scheme: " + quoted(scheme) + ", authority: " +
         (authority ? "Some(" + authority->debug_string() + ")" : std::string("None")) +
         ", path: " + quoted(path) + ", query: " + optional_quoted(query) +
         ", fragment: " + optional_quoted(fragment) + " }";
}

}  // namespace detail

std::expected<IriRef, IriParseError> iri_parse_borrowed(std::string_view text) {
  auto positions = detail::parse_positions(text);
  if (!positions) return std::unexpected(positions.error());
  return IriRef(text, *positions);
}

std::expected<Iri, IriParseFailure> iri_parse_owned(std::string text) {
  auto positions = detail::parse_positions(text);
  // The text is moved only after parsing. Positions are offsets, not pointers, so they still hold
  // once the characters have moved.
  if (!positions) return std::unexpected(IriParseFailure{positions.error(), std::move(text)});
  return Iri(std::move(text), *positions);
}

std::expected<Iri, IriParseError> Iri::parse(std::string_view text) {
  // Parsing the view first means a rejected text is never copied.
  auto positions = detail::parse_positions(text);
  if (!positions) return std::unexpected(positions.error());
  return Iri(std::string(text), *positions);
}

Iri Iri::known(std::string_view text) {
  auto iri = parse(text);
  if (!iri) {
    // The view need not end in a null byte, hence the explicit length.
    std::fprintf(stderr, "Iri::known called with invalid IRI %.*s: %s\n",
                 static_cast<int>(text.size()), text.data(), iri.error().to_string().c_str());
    std::abort();
  }
  return *std::move(iri);
}

// The copy has the same bytes, so the positions carry over without a second parse.
Iri IriRef::to_owned() const { return Iri(std::string(text_), positions_); }

}  // namespace zinq::iri
