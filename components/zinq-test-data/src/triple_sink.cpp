/*
 * Writes generated statements as N-Triples text, one write per line, and keeps the stack of open
 * sections that supplies their subjects. Section methods look up the top subject and pass it to
 * emit, which add_triple reaches directly with a subject of its own.
 */
#include <zinq/test_data/triple_sink.hpp>

#include <cstdio>
#include <cstdlib>

namespace zinq::test_data {

namespace detail {

void SectionStack::push(std::string_view subject) {
  if (depth_ == entries_.size()) {
    entries_.emplace_back(subject);
  } else {
    // Reuses the string of a closed section, so its storage can serve again. Entries at depth_ and
    // beyond are leftovers.
    entries_[depth_].assign(subject);
  }
  ++depth_;
}

std::string_view SectionStack::top(const char* operation) const {
  if (depth_ == 0) {
    std::fprintf(stderr, "%s called outside a section\n", operation);
    std::abort();
  }
  return entries_[depth_ - 1];
}

}  // namespace detail

SinkResult NTriplesSink::emit(std::string_view subject, std::string_view predicate,
                              std::string_view object, bool object_is_iri) {
  // The object is copied in without escaping, so a literal must hold no quote, backslash or line
  // break.
  line_.clear();
  line_ += '<';
  line_ += subject;
  line_ += "> <";
  line_ += predicate;
  line_ += "> ";
  line_ += object_is_iri ? '<' : '"';
  line_ += object;
  line_ += object_is_iri ? '>' : '"';
  line_ += " .\n";
  if (auto written = writer_.write(line_); !written) return written;
  // Counts only lines the writer accepted; a failed write returns before this.
  ++count_;
  return {};
}

SinkResult NTriplesSink::begin_section(LubmClass c, std::string_view subject) {
  stack_.push(subject);
  return emit(stack_.top("begin_section"), kRdfType, lubm_iri(c), true);
}

SinkResult NTriplesSink::add_property(LubmProperty p, std::string_view value, bool value_is_iri) {
  return emit(stack_.top("add_property"), lubm_iri(p), value, value_is_iri);
}

SinkResult NTriplesSink::add_type(LubmClass c) {
  return emit(stack_.top("add_type"), kRdfType, lubm_iri(c), true);
}

SinkResult NTriplesSink::add_triple(std::string_view subject, std::string_view predicate,
                                    std::string_view object, bool object_is_iri) {
  return emit(subject, predicate, object, object_is_iri);
}

}  // namespace zinq::test_data
