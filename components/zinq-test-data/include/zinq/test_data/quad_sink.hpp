// QuadSink: the TripleSink that keeps every statement in memory as an EncodedQuad of the graph
// "urn:zinq:test:lubm", with a term dictionary holding each distinct IRI text once (subjects,
// predicates, IRI objects and the graph). Literal objects are plain text objects of the
// literal codec and are not interned. It cannot fail, short of running out of memory.
//
// The sink owns its quads and dictionary; the caller takes them when generation ends. It
// belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/storage/dictionary.hpp>
#include <zinq/test_data/triple_sink.hpp>

namespace zinq::test_data {

inline constexpr std::string_view kLubmGraphIri = "urn:zinq:test:lubm";

class QuadSink final : public TripleSink {
 public:
  QuadSink();

  [[nodiscard]] SinkResult begin_section(LubmClass c, std::string_view subject) override;
  [[nodiscard]] SinkResult add_property(LubmProperty p, std::string_view value,
                                        bool value_is_iri) override;
  [[nodiscard]] SinkResult add_type(LubmClass c) override;
  void end_section() override { stack_.pop(); }
  [[nodiscard]] SinkResult add_triple(std::string_view subject, std::string_view predicate,
                                      std::string_view object, bool object_is_iri) override;
  [[nodiscard]] std::uint64_t count() const override { return count_; }

  [[nodiscard]] const std::vector<blockstore::EncodedQuad>& quads() const noexcept { return quads_; }
  [[nodiscard]] std::vector<blockstore::EncodedQuad>& quads() noexcept { return quads_; }
  [[nodiscard]] const storage::Dictionary& dictionary() const noexcept { return dictionary_; }
  [[nodiscard]] storage::Dictionary& dictionary() noexcept { return dictionary_; }
  [[nodiscard]] std::string_view graph_iri() const noexcept { return graph_iri_; }

 private:
  blockstore::TermId intern(std::string_view iri);
  blockstore::TermId class_id(LubmClass c);
  blockstore::TermId property_id(LubmProperty p);
  void add(const blockstore::TermId& subject, const blockstore::TermId& predicate,
           std::string_view object, bool object_is_iri);

  std::vector<blockstore::EncodedQuad> quads_;
  detail::SectionStack stack_;
  std::string graph_iri_{kLubmGraphIri};
  storage::Dictionary dictionary_;
  std::uint64_t count_ = 0;
  // Ids of the vocabulary, interned on first use so that the dictionary holds only the IRIs
  // that some quad names.
  blockstore::TermId graph_id_;
  std::optional<blockstore::TermId> type_id_;
  std::array<std::optional<blockstore::TermId>, kLubmClassCount> class_ids_;
  std::array<std::optional<blockstore::TermId>, kLubmPropertyCount> property_ids_;
};

// An empty sink.
[[nodiscard]] inline QuadSink new_quad_sink() { return QuadSink(); }

}  // namespace zinq::test_data
