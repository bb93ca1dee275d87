/*
 * Checks and converts the small pieces of text that RDF readers share: UTF-8 characters, IRI
 * schemes, language tags and IRI references. IriResolver keeps an optional base; set_base resolves
 * a new base against the current one before replacing it, and resolve rewrites relative references
 * in place.
 */
#include <zinq/rdf_model/lexical.hpp>

#include <zinq/iri/utf8.hpp>

namespace zinq::rdf_model {

// Needs p < end, since the first byte is read unchecked. Returns the length, or 0 for a malformed
// sequence, leaving `out` untouched. E2 82 AC gives 0x2, 0x82, then 0x20AC with length 3.
std::size_t decode_utf8(const char* p, const char* end, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(*p);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms: E0 80 80 decodes to 0, below 0x800. F4 90 80 80 passes the
  // lead-byte test but gives 0x110000, and ED A0 80 gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

void append_utf8(std::string& out, char32_t cp) { iri::append_utf8(out, cp); }

bool has_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool is_valid_language_tag(std::string_view tag) {
  std::size_t i = 0;
  while (i < tag.size() && is_ascii_alpha(static_cast<unsigned char>(tag[i]))) ++i;
  if (i == 0) return false;
  while (i < tag.size()) {
    if (tag[i] != '-') return false;
    const std::size_t start = ++i;
    while (i < tag.size() && (is_ascii_alpha(static_cast<unsigned char>(tag[i])) ||
                              is_ascii_digit(static_cast<unsigned char>(tag[i])))) {
      ++i;
    }
    // A hyphen must be followed by a letter or digit, so "en-" and "en--gb" both stop here.
    if (i == start) return false;
  }
  return true;
}

std::expected<void, std::string> IriResolver::set_base(std::string_view text) {
  std::string resolved(text);
  if (auto ok = resolve(resolved); !ok) return ok;
  auto parsed = iri::Iri::parse(resolved);
  if (!parsed) return std::unexpected("invalid base IRI <" + resolved + ">: " + parsed.error().to_string());
  base_ = std::move(*parsed);
  return {};
}

std::expected<void, std::string> IriResolver::resolve(std::string& reference) const {
  // Without a base a relative reference stays relative and still counts as success.
  if (!base_) return {};
  // An absolute reference is a term as written: a query names it by the same text, and IRIs are
  // compared character by character, so removing its dot segments would make the two differ.
  if (has_scheme(reference)) return {};
  auto resolved = iri::resolve_iri(*base_, reference);
  if (!resolved) {
    return std::unexpected("cannot resolve <" + reference + ">: " + resolved.error().error.to_string());
  }
  reference = std::move(*resolved).into_string();
  return {};
}

}  // namespace zinq::rdf_model
