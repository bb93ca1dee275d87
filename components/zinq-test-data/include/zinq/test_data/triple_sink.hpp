// TripleSink: the one interface through which the LUBM generator hands over its statements, so
// that the generator is written once and serves both the N-Triples text and the in-memory quads.
//
// A sink keeps a stack of open sections (subjects). The generator opens one section per
// described individual, adds its properties and closes it; `add_triple` states a statement from
// full IRI texts beside the stack. Every statement emitted adds 1 to `count()`. Calling
// `add_property` or `add_type` with no open section is a programming error: the process stops
// with "add_property called outside a section" / "add_type called outside a section".
//
// NTriplesSink writes each statement at once as one N-Triples line (subject, predicate, object,
// " .", LF; literals between double quotes, unescaped: the generated texts hold no quote,
// backslash or line break) to a ByteWriter that the caller lends for the sink's lifetime. It
// buffers nothing itself and builds each line in one reused buffer. A failed write is returned
// from the operation that caused it and is not counted.
//
// A sink belongs to one generation run on one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/test_data/byte_writer.hpp>
#include <zinq/test_data/lubm_vocabulary.hpp>

namespace zinq::test_data {

using SinkResult = std::expected<void, WriteError>;

class TripleSink {
 public:
  virtual ~TripleSink() = default;

  // Opens a section for `subject` and states (subject, rdf:type, class).
  [[nodiscard]] virtual SinkResult begin_section(LubmClass c, std::string_view subject) = 0;
  // States (open subject, property, value); the value is an IRI when `value_is_iri`, otherwise
  // a plain literal holding `value` as it is.
  [[nodiscard]] virtual SinkResult add_property(LubmProperty p, std::string_view value,
                                                bool value_is_iri) = 0;
  // States (open subject, rdf:type, class).
  [[nodiscard]] virtual SinkResult add_type(LubmClass c) = 0;
  // Closes the innermost section; nothing happens when none is open.
  virtual void end_section() = 0;
  // States one statement from full IRI texts, whatever sections are open.
  [[nodiscard]] virtual SinkResult add_triple(std::string_view subject, std::string_view predicate,
                                              std::string_view object, bool object_is_iri) = 0;
  // Statements emitted so far.
  [[nodiscard]] virtual std::uint64_t count() const = 0;
};

namespace detail {

// The stack of open subjects. Popped entries keep their storage for the next push, so a run
// that opens one section at a time allocates only for its longest subject.
class SectionStack {
 public:
  void push(std::string_view subject);
  void pop() noexcept {
    if (depth_ > 0) --depth_;
  }
  // The innermost subject; with none open the process stops with "<operation> called outside
  // a section".
  [[nodiscard]] std::string_view top(const char* operation) const;
  [[nodiscard]] std::size_t depth() const noexcept { return depth_; }

 private:
  std::vector<std::string> entries_;
  std::size_t depth_ = 0;
};

}  // namespace detail

class NTriplesSink final : public TripleSink {
 public:
  explicit NTriplesSink(ByteWriter& writer) : writer_(writer) {}

  [[nodiscard]] SinkResult begin_section(LubmClass c, std::string_view subject) override;
  [[nodiscard]] SinkResult add_property(LubmProperty p, std::string_view value,
                                        bool value_is_iri) override;
  [[nodiscard]] SinkResult add_type(LubmClass c) override;
  void end_section() override { stack_.pop(); }
  [[nodiscard]] SinkResult add_triple(std::string_view subject, std::string_view predicate,
                                      std::string_view object, bool object_is_iri) override;
  [[nodiscard]] std::uint64_t count() const override { return count_; }
  [[nodiscard]] std::size_t open_sections() const noexcept { return stack_.depth(); }

 private:
  SinkResult emit(std::string_view subject, std::string_view predicate, std::string_view object,
                  bool object_is_iri);

  ByteWriter& writer_;
  detail::SectionStack stack_;
  std::string line_;
  std::uint64_t count_ = 0;
};

}  // namespace zinq::test_data
