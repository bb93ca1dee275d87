// Reference resolution (RFC 3986 section 5.2) on top of the validating parser: the reference is
// split into its components (RFC 3986 appendix B), the target is built from the base and the
// reference, and the recomposed text is parsed, so a result is always a valid IRI.

#include <zinq/iri/iri.hpp>

#include <optional>
#include <utility>

namespace zinq::iri {
namespace {

// The views point into the split text and last no longer than it does. An optional that is engaged
// but empty differs from an absent one: "s:?" has an empty query, "s:" has none, and recomposition
// writes the "?" only for the first.
struct Components {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Components split_reference(std::string_view r) {
  Components c;
  const std::size_t scheme_stop = r.find_first_of(":/?#");
  // A ":" ends a scheme only when no "/", "?" or "#" comes before it, so "g?y:z" has none. The
  // scheme's characters are left for the final parse to check.
  if (scheme_stop != std::string_view::npos && scheme_stop > 0 && r[scheme_stop] == ':') {
    c.scheme = r.substr(0, scheme_stop);
    r.remove_prefix(scheme_stop + 1);
  }
  if (r.starts_with("//")) {
    r.remove_prefix(2);
    const std::size_t end = r.find_first_of("/?#");
    c.authority = r.substr(0, end);
    r.remove_prefix(end == std::string_view::npos ? r.size() : end);
  }
  const std::size_t path_end = r.find_first_of("?#");
  c.path = r.substr(0, path_end);
  r.remove_prefix(path_end == std::string_view::npos ? r.size() : path_end);
  if (r.starts_with('?')) {
    const std::size_t end = r.find('#');
    // For "?y#s" end is 2, so one character is taken and the query is "y".
    c.query = r.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    r.remove_prefix(end == std::string_view::npos ? r.size() : end);
  }
  if (r.starts_with('#')) c.fragment = r.substr(1);
  return c;
}

// Replaces what follows the base path's last "/": "/b/c/d;p" and "g" give "/b/c/g". Dot segments
// are kept for the caller to remove.
std::string merge_paths(const IriRef& base, std::string_view reference_path) {
  if (base.authority() && base.path().empty()) return "/" + std::string(reference_path);
  const std::string_view base_path = base.path();
  const std::size_t slash = base_path.rfind('/');
  if (slash == std::string_view::npos) return std::string(reference_path);
  return std::string(base_path.substr(0, slash + 1)) + std::string(reference_path);
}

}  // namespace

// Moves one segment at a time from input to output: "/b/c/../g" builds "/b/c", then "/../" drops
// "/c" and leaves "/g", giving "/b/g". Surplus ".." segments find the output empty and change
// nothing.
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  // Drops the last segment of the output, with its leading "/".
  auto pop_segment = [&output] {
    const std::size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      // The last "/" of the match stays, as it opens the next segment.
      input.remove_prefix(3);
      pop_segment();
    } else if (input == "/..") {
      input = "/";
      pop_segment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // Searching past a leading "/" makes each step take at least one character, so the loop
      // ends.
      const std::size_t next = input.find('/', input.starts_with('/') ? 1 : 0);
      const std::size_t len = next == std::string_view::npos ? input.size() : next;
      output.append(input.substr(0, len));
      input.remove_prefix(len);
    }
  }
  return output;
}

std::expected<Iri, IriParseFailure> resolve_iri(const IriRef& base, std::string_view reference) {
  const Components r = split_reference(reference);
  Components t;
  std::string path;
  if (r.scheme) {
    t.scheme = r.scheme;
    t.authority = r.authority;
    path = remove_dot_segments(r.path);
    t.query = r.query;
  } else {
    if (r.authority) {
      t.authority = r.authority;
      path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        // The base path is taken as it stands, dot segments included. A query that is present but
        // empty, as in "?", still replaces the base's.
        path = std::string(base.path());
        t.query = r.query ? r.query : base.query();
      } else {
        path = remove_dot_segments(r.path.starts_with('/') ? std::string(r.path)
                                                           : merge_paths(base, r.path));
        t.query = r.query;
      }
      if (auto authority = base.authority()) t.authority = authority->text();
    }
    t.scheme = base.scheme();
  }
  // Comes from the reference alone; the base's fragment is dropped.
  t.fragment = r.fragment;

  std::string out;
  out.reserve(reference.size() + base.text().size());
  out.append(*t.scheme).push_back(':');
  if (t.authority) out.append("//").append(*t.authority);
  // A path starting with "//" without an authority would read back as one.
  if (!t.authority && path.starts_with("//")) out.append("/.");
  out.append(path);
  if (t.query) out.append("?").append(*t.query);
  if (t.fragment) out.append("#").append(*t.fragment);
  return iri_parse_owned(std::move(out));
}

}  // namespace zinq::iri
