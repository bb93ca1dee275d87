// The IRI parser: one forward pass over the text, no allocation. The authority's host and port
// are scanned a second time only when a userinfo is found.

#include "iri_parser.hpp"

#include <zinq/iri/utf8.hpp>

#include <cstdint>

namespace zinq::iri::detail {
namespace {

constexpr char32_t kInvalid = kUtf8Invalid;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ucschar(char32_t c) {
  if ((c >= 0xA0 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFEF)) {
    return true;
  }
  // Beyond the first plane, the last two code points of each plane are noncharacters, which the
  // low 16 bits reveal: U+1FFFE gives 0xFFFE and is refused.
  if (c < 0x10000 || c > 0xEFFFD) return false;
  if (c >= 0xE0000 && c <= 0xE0FFF) return false;
  const char32_t low = c & 0xFFFF;
  return low != 0xFFFE && low != 0xFFFF;
}

bool is_iprivate(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) ||
         (c >= 0x100000 && c <= 0x10FFFD);
}

bool is_unreserved(char32_t c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
         is_ucschar(c);
}

bool is_sub_delim(char32_t c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool is_scheme_char(char32_t c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}
bool is_userinfo_char(char32_t c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }
bool is_reg_name_char(char32_t c) { return is_unreserved(c) || is_sub_delim(c); }
bool is_path_char(char32_t c) {
  return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/';
}
// The query is the one component that admits private-use characters. "#" is in no class, so it
// ends the scan.
bool is_query_char(char32_t c) { return is_path_char(c) || c == '?' || is_iprivate(c); }
bool is_fragment_char(char32_t c) { return is_path_char(c) || c == '?'; }

// A malformed sequence decodes as kInvalid (== kUtf8Invalid) of length 1, which no character
// class contains.
char32_t decode(std::string_view t, std::size_t i, std::size_t& len) {
  return decode_utf8_char(t, i, len);
}

bool valid_ipv4_text(std::string_view s);

// h16: one to four hexadecimal digits.
bool valid_h16(std::string_view s) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s) {
    if (!is_hex_digit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Counts the 16-bit groups of a ":"-separated list; a dotted IPv4 address may only come last
// (and counts as two groups). Returns -1 when a part is malformed.
int count_groups(std::string_view s, bool ipv4_allowed_last) {
  // A side of "::" may be empty, as the head of "::1" is. An empty part inside a list is refused
  // by valid_h16 instead.
  if (s.empty()) return 0;
  int groups = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = s.find(':', start);
    const std::string_view part =
        s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const bool last = colon == std::string_view::npos;
    if (last && ipv4_allowed_last && part.find('.') != std::string_view::npos) {
      if (!valid_ipv4_text(part)) return -1;
      return groups + 2;
    }
    if (!valid_h16(part)) return -1;
    ++groups;
    if (last) return groups;
    start = colon + 1;
  }
}

// RFC 3986 rule IPv6address over a text made of hexadecimal digits, ":" and ".".
bool valid_ipv6_text(std::string_view s) {
  const std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) return count_groups(s, true) == 8;
  // Searching from gap + 1 also catches ":::", where the second match overlaps the first.
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  // An IPv4 address may stand only at the very end, so the head must not contain one.
  const int head = count_groups(s.substr(0, gap), false);
  const int tail = count_groups(s.substr(gap + 2), true);
  // "::" replaces at least one group, so at most 7 may be written out. The sign tests are needed
  // because a -1 could otherwise vanish in the sum.
  return head >= 0 && tail >= 0 && head + tail <= 7;
}

// A dotted IPv4 address: four decimal octets, each "0" or 1 to 3 digits without a leading
// zero and at most 255. Returns the number of bytes it spans from `i`, or 0 when there is none.
std::size_t scan_ipv4(std::string_view t, std::size_t i) {
  const std::size_t start = i;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= t.size() || t[i] != '.') return 0;
      ++i;
    }
    if (i >= t.size() || !is_ascii_digit(static_cast<unsigned char>(t[i]))) return 0;
    if (t[i] == '0') {
      ++i;
      continue;
    }
    int value = 0;
    std::size_t digits = 0;
    // Stops after three digits, so "1.2.3.1234" spans only 9 bytes. Callers must compare the span
    // with the full text or host.
    while (digits < 3 && i < t.size() && is_ascii_digit(static_cast<unsigned char>(t[i]))) {
      value = value * 10 + (t[i] - '0');
      ++i;
      ++digits;
    }
    if (value > 255) return 0;
  }
  return i - start;
}

// The scan returns 0 for an empty text, which equals its size, so emptiness needs its own test.
bool valid_ipv4_text(std::string_view s) { return scan_ipv4(s, 0) == s.size() && !s.empty(); }

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  std::expected<IriPositions, IriParseError> run() {
    IriPositions p;
    // Scheme.
    std::size_t i = 0;
    while (i < t_.size() && is_scheme_char(static_cast<unsigned char>(t_[i]))) ++i;
    // The missing colon is reported before a bad first character: "1a" fails at 2, but "1a:" fails
    // at 0.
    if (i >= t_.size() || t_[i] != ':') return fail(i);
    if (i == 0 || !is_ascii_alpha(static_cast<unsigned char>(t_[0]))) return fail(0);
    p.scheme_end = i;
    ++i;

    // Authority.
    const bool has_authority = t_.substr(i, 2) == "//";
    if (has_authority) {
      const std::size_t a = i + 2;
      auto host = host_and_port(a);
      if (!host) return std::unexpected(host.error());
      std::size_t host_start = a;
      // A userinfo looks like a host until its "@" appears. In "user:pw@h" the first pass stops
      // after "user:", this scan goes on to the "@", and the host is then read again behind it. A
      // bracketed literal cannot begin a userinfo, so it skips this.
      if (host->kind == HostKind::Ipv4 || host->kind == HostKind::RegName) {
        auto stop = scan(host->end, is_userinfo_char);
        if (!stop) return std::unexpected(stop.error());
        if (*stop < t_.size() && t_[*stop] == '@') {
          host_start = *stop + 1;
          host = host_and_port(host_start);
          if (!host) return std::unexpected(host.error());
        } else if (*stop > host->end) {
          // Without an "@" nothing may follow the port: "h:8x" fails just after the "x".
          return fail(*stop);
        }
      }
      // Stored relative to the authority, as Authority slices its own text; the walk itself
      // continues behind the port.
      p.host_start = host_start - a;
      p.host_end = host->host_end - a;
      p.host_kind = host->kind;
      i = host->end;
    }

    // Path.
    p.path_start = i;
    auto path_end = scan(i, is_path_char);
    if (!path_end) return std::unexpected(path_end.error());
    // After an authority the path is empty or starts with "/". This catches the "x" in "u@h:8x" or
    // "[::1]x", which is a path character in its own right.
    if (has_authority && *path_end > i && t_[i] != '/') return fail(i);
    i = *path_end;
    p.path_end = i;

    // Query.
    if (i < t_.size() && t_[i] == '?') {
      auto query_end = scan(i + 1, is_query_char);
      if (!query_end) return std::unexpected(query_end.error());
      i = *query_end;
      // Even an empty query ends past its "?", so this is never 0 and 0 can mean that there is no
      // query.
      p.query_end = i;
    }

    // Fragment.
    if (i < t_.size() && t_[i] == '#') {
      auto fragment_end = scan(i + 1, is_fragment_char);
      if (!fragment_end) return std::unexpected(fragment_end.error());
      i = *fragment_end;
    }

    // Whatever no component accepted is left here: "a:b c" fails at 3, the space.
    if (i != t_.size()) return fail(i);
    return p;
  }

 private:
  // The two ends differ by the port with its colon, and are equal when there is none.
  struct Host {
    HostKind kind;
    std::size_t host_end;  // absolute
    std::size_t end;       // after the port, absolute
  };

  // The unexpected value converts to an expected of any value type, so all the parsing methods can
  // return it.
  std::unexpected<IriParseError> fail(std::size_t index,
                                      IriParseErrorKind kind = IriParseErrorKind::UnexpectedCharacter) const {
    return std::unexpected(IriParseError{index, kind});
  }

  // Scans the characters of one class from `i`, checking percent-encodings, and returns where
  // the scan stopped.
  template <class Pred>
  std::expected<std::size_t, IriParseError> scan(std::size_t i, Pred in_class) const {
    while (i < t_.size()) {
      if (t_[i] == '%') {
        for (std::size_t k = 1; k <= 2; ++k) {
          // A cut-off escape is reported at the end of the text, and a wrong digit at its own
          // position: "a:%4" and "a:%4g" both fail at 4.
          if (i + k >= t_.size()) return fail(t_.size());
          if (!is_hex_digit(static_cast<unsigned char>(t_[i + k]))) return fail(i + k);
        }
        i += 3;
        continue;
      }
      std::size_t len = 0;
      const char32_t c = decode(t_, i, len);
      // Not an error here: the caller decides whether the character at the stop may follow.
      if (c == kInvalid || !in_class(c)) break;
      i += len;
    }
    return i;
  }

  std::expected<Host, IriParseError> host_and_port(std::size_t a) const {
    Host h{HostKind::RegName, a, a};
    if (a < t_.size() && t_[a] == '[') {
      auto literal = ip_literal(a);
      if (!literal) return std::unexpected(literal.error());
      h = *literal;
    } else {
      const std::size_t ipv4 = scan_ipv4(t_, a);
      auto stop = scan(a + ipv4, is_reg_name_char);
      if (!stop) return std::unexpected(stop.error());
      // The address must fill the whole host. "1.2.3.4.com" starts with one but the scan runs on,
      // so it is a registered name.
      h.kind = (ipv4 > 0 && *stop == a + ipv4) ? HostKind::Ipv4 : HostKind::RegName;
      h.host_end = *stop;
    }
    h.end = h.host_end;
    if (h.end < t_.size() && t_[h.end] == ':') {
      // The colon alone is enough; the digits may be missing, and their value is not limited.
      ++h.end;
      while (h.end < t_.size() && is_ascii_digit(static_cast<unsigned char>(t_[h.end]))) ++h.end;
    }
    return h;
  }

  // An IP literal starting with the "[" at `a`.
  std::expected<Host, IriParseError> ip_literal(std::size_t a) const {
    const std::size_t start = a + 1;
    std::size_t i = start;
    while (i < t_.size() && (is_hex_digit(static_cast<unsigned char>(t_[i])) || t_[i] == ':' ||
                             t_[i] == '.')) {
      ++i;
    }
    // One such character after the "[" commits to IPv6. Malformed groups are reported at the start
    // of the address, while "[::g]" has a valid "::" and fails at the "g" as an unexpected
    // character.
    if (i > start) {
      if (!valid_ipv6_text(t_.substr(start, i - start))) {
        return fail(start, IriParseErrorKind::InvalidIpv6);
      }
      if (i >= t_.size() || t_[i] != ']') return fail(i);
      return Host{HostKind::Ipv6, i + 1, i + 1};
    }
    // IPvFuture: "v" 1*HEXDIG "." 1*( userinfo characters ) "]".
    if (i >= t_.size() || (t_[i] != 'v' && t_[i] != 'V')) return fail(i);
    ++i;
    const std::size_t digits = i;
    while (i < t_.size() && is_hex_digit(static_cast<unsigned char>(t_[i]))) ++i;
    // At least one hexadecimal digit must stand between the "v" and the ".".
    if (i == digits || i >= t_.size() || t_[i] != '.') return fail(i);
    ++i;
    auto stop = scan(i, is_userinfo_char);
    if (!stop) return std::unexpected(stop.error());
    // Something must stand between the "." and the "]", so "[v1.a]" passes and "[v1.]" fails at
    // the bracket.
    if (*stop == i || *stop >= t_.size() || t_[*stop] != ']') return fail(*stop);
    return Host{HostKind::IpvFuture, *stop + 1, *stop + 1};
  }

  std::string_view t_;
};

}  // namespace

std::expected<IriPositions, IriParseError> parse_positions(std::string_view text) {
  return Parser(text).run();
}

}  // namespace zinq::iri::detail
