/*
 * Builds the single Turtle document uploaded for a story.ttl: the story, then the .ttl parts of
 * the impl directory beside it, then the text of the queries it refers to. collect_story_queries
 * runs first and groups query texts by story path; build_story_document looks its story up in that
 * map and hands the merged text to append_story_queries. References and subjects are found by
 * scanning lines, not by parsing Turtle. An unreadable query is skipped with a warning, while an
 * unreadable story or part fails the document.
 */
#include <algorithm>
#include <system_error>

#include "upload/text_files.hpp"
#include "zinq/cli/upload.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::cli {

using upload_detail::read_utf8_file;
using upload_detail::trim_end_unicode;
using upload_detail::trim_unicode;

namespace {

// For messages only; map keys use the native path, which loses nothing.
std::string display(const std::filesystem::path& path) { return upload_detail::lossy_utf8(path.native()); }

// Lines ended by LF or CR LF; a last line without an end counts, no empty line follows a
// final end.
std::vector<std::string_view> story_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// The subject of the story resource that names a query on line `at`: the nearest line above
// it that starts with "<" and holds a ">".
std::optional<std::string_view> subject_above(const std::vector<std::string_view>& lines,
                                              std::size_t at) {
  for (std::size_t i = at; i-- > 0;) {
    const std::string_view line = trim_unicode(lines[i]);
    if (line.starts_with('<')) {
      const std::size_t close = line.find('>');
      if (close != std::string_view::npos) return line.substr(1, close - 1);
    }
  }
  return std::nullopt;
}

}  // namespace

// Turns a\b"c into a\\b\"c. Line breaks stay as they are, since a long literal in triple quotes
// may hold them.
std::string escape_story_query(std::string_view query) {
  std::string out;
  out.reserve(query.size() + query.size() / 8);
  for (char c : query) {
    // A quote is escaped wherever it stands: a query ending in one or two quotes, or holding
    // four in a row, would otherwise end the long literal early.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string append_story_queries(std::string_view text, const StoryQueries& queries) {
  const auto lines = story_lines(text);
  // In name order, so that one story always gives one document.
  std::vector<const StoryQueries::value_type*> ordered;
  for (const auto& entry : queries) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->first < b->first; });

  std::vector<std::string> formed;
  for (const auto* entry : ordered) {
    // The quotes are part of the search, so a reference to "data.rq" is not taken for one to a.rq.
    const std::string quoted = "\"" + entry->first + "\"";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(kStoryReferenceMarker) == std::string_view::npos ||
          lines[i].find(quoted) == std::string_view::npos) {
        continue;
      }
      auto subject = subject_above(lines, i);
      // With no subject above this line, a later reference to the same query may still have one.
      if (!subject) continue;
      formed.push_back("<" + std::string(*subject) + "> <" + std::string(kStoryQueryPropertyIri) +
                       "> \"\"\"" + escape_story_query(entry->second) + "\"\"\" .");
      // One statement per query, from the first reference that has a subject. A query with no such
      // reference is left out.
      break;
    }
  }
  // With nothing to add, the text comes back unchanged, trailing white space included.
  if (formed.empty()) return std::string(text);
  std::string out(trim_end_unicode(text));
  out += "\n\n";
  for (std::size_t i = 0; i < formed.size(); ++i) {
    if (i > 0) out += '\n';
    out += formed[i];
  }
  out += '\n';
  return out;
}

StoryQueryMap collect_story_queries(std::span<const std::filesystem::path> query_files) {
  StoryQueryMap map;
  for (const auto& file : query_files) {
    // A bare file name has no directory part in which to look for a story.
    if (!file.has_parent_path()) continue;
    const std::filesystem::path story = file.parent_path() / "story.ttl";
    std::error_code ec;
    (void)std::filesystem::symlink_status(story, ec);
    if (ec || !std::filesystem::exists(story, ec)) continue;
    const std::string name = file.filename().native();
    // The name is later searched for in story text read as UTF-8, so one in another encoding could
    // not be matched.
    if (name.empty() || !upload_detail::is_utf8(name)) continue;
    auto text = read_utf8_file(file);
    if (!text) {
      ZINQ_WARN("zinq_cli", "skipping unreadable .rq file", field("path", display(file)),
                field("error", text.error()));
      continue;
    }
    // The key is the exact path text. build_story_document must be given the same spelling of the
    // path, as "./s/story.ttl" does not find "s/story.ttl".
    map[story.native()][name] = std::move(*text);
  }
  return map;
}

std::expected<std::string, std::string> build_story_document(const std::filesystem::path& story_file,
                                                             const StoryQueryMap& queries) {
  auto story = read_utf8_file(story_file);
  if (!story) return std::unexpected("cannot read " + display(story_file) + ": " + story.error());
  if (!story_file.has_parent_path()) {
    return std::unexpected("story.ttl has no parent directory: " + display(story_file));
  }
  // The story comes first so that prefixes it declares are in force for the parts after it.
  // Trimming each piece gives even spacing: story "A" and part "B" become "A\n\nB\n".
  std::string document(trim_end_unicode(*story));
  document += '\n';

  const std::filesystem::path impl = story_file.parent_path() / "impl";
  std::error_code ec;
  if (std::filesystem::is_directory(impl, ec)) {
    std::vector<std::filesystem::path> parts;
    std::filesystem::directory_iterator it(impl, ec);
    if (ec) return std::unexpected("cannot read impl dir " + display(impl) + ": " + ec.message());
    // Only files directly in impl are taken; its subdirectories are not searched.
    for (const auto& entry : it) {
      const auto& p = entry.path();
      if (p.extension() == ".ttl") parts.push_back(p);
    }
    // Sorted by the bytes of the name, so "10.ttl" comes before "2.ttl". Part order is document
    // order, and a prefix declared in one part reaches the later ones.
    std::sort(parts.begin(), parts.end(),
              [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
    for (const auto& part : parts) {
      auto text = read_utf8_file(part);
      if (!text) return std::unexpected("cannot read " + display(part) + ": " + text.error());
      document += '\n';
      document += trim_end_unicode(*text);
      document += '\n';
    }
  }

  // Done last, on the merged document, so that references made in the impl parts are found as well
  // as those in the story itself.
  if (auto found = queries.find(story_file.native()); found != queries.end() && !found->second.empty()) {
    document = append_story_queries(document, found->second);
  }
  return document;
}

}  // namespace zinq::cli
