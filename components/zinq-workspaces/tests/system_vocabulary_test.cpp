// The system vocabulary: individuals map to their enumerations both ways and nothing else maps
// (letter case included); the graph lists are the executor's; binding readers take what the
// pipeline binds.

#include <zinq/workspaces/system_vocabulary.hpp>

#include <algorithm>

#include <gtest/gtest.h>

#include <zinq/algebra/term.hpp>

namespace zinq::workspaces::sys {
namespace {

// Each individual is written as an IRI and read back. The loops cast plain integers to the
// enumerations, so the bounds 4, 5 and 6 are kept by hand: an enumerator added beyond one is not
// exercised until its bound is raised.
TEST(SystemVocabularyTest, IndividualsMapToTheirEnumerationsAndNothingElseDoes) {
  EXPECT_TRUE(kSysNamespace.starts_with("https://"));
  EXPECT_TRUE(kSysNamespace.ends_with("/vocab/sys#"));
  for (std::uint8_t i = 0; i < 4; ++i) {
    const auto role = static_cast<MemberRole>(i);
    EXPECT_EQ(member_role_from_iri(individual_iri(role)), role);
  }
  for (std::uint8_t i = 0; i < 5; ++i) {
    const auto state = static_cast<MemberState>(i);
    EXPECT_EQ(member_state_from_iri(individual_iri(state)), state);
  }
  for (std::uint8_t i = 0; i < 6; ++i) {
    const auto type = static_cast<MountType>(i);
    EXPECT_EQ(mount_type_from_iri(individual_iri(type)), type);
  }
  EXPECT_EQ(retention_kind_from_iri(individual_iri(RetentionKind::OnDemand)),
            RetentionKind::OnDemand);
  // The round trips would also pass if writer and reader agreed on a different spelling, so these
  // lines pin the exact text after the namespace.
  EXPECT_EQ(individual_iri(MemberRole::Owner), std::string(kSysNamespace) + "role/Owner");
  EXPECT_EQ(individual_iri(MountType::ReferenceData),
            std::string(kSysNamespace) + "mountType/ReferenceData");
  EXPECT_EQ(member_state_name(MemberState::PendingInvitation), "PendingInvitation");
  // Only the kind of the policy is taken; the 60 it carries plays no part.
  EXPECT_EQ(retention_kind(protocol::RetentionPolicy{protocol::RetentionPolicy::OnDemand{60}}),
            RetentionKind::OnDemand);

  // Near misses: wrong letter case in the name or the path, a trailing space, http for https, an
  // extra path segment, and no namespace at all. Each goes to all three readers, so a prefix match
  // or a trimmed comparison in one of them would show here.
  for (const std::string& other : std::vector<std::string>
       {std::string(kSysNamespace) + "role/owner", std::string(kSysNamespace) + "Role/Owner",
        std::string(kSysNamespace) + "state/Active ", std::string("http://zinq.dev/vocab/sys#role/Owner"),
        std::string(kSysNamespace) + "mountType/Ontology/x", std::string("role/Owner")}) {
    EXPECT_FALSE(member_role_from_iri(other)) << other;
    EXPECT_FALSE(member_state_from_iri(other)) << other;
    EXPECT_FALSE(mount_type_from_iri(other)) << other;
  }
}

// Sizes and membership together pin both lists: ten names are looked up in a reserved list of ten,
// and hidden is a subset that lacks three of them, 10 - 3 = 7.
TEST(SystemVocabularyTest, GraphLists) {
  const auto hidden = hidden_system_graphs();
  const auto reserved = reserved_system_graphs();
  EXPECT_EQ(hidden.size(), 7u);
  EXPECT_EQ(reserved.size(), 10u);
  for (const std::string_view g : hidden) {
    EXPECT_NE(std::find(reserved.begin(), reserved.end(), g), reserved.end()) << g;
  }
  for (const std::string_view g : {kWorkspacesGraph, kHostWorkspacesGraph, kKeyringGraph,
                                   kNamespacesGraph, kShaclGraph, kAuthGraph, kProfileGraph,
                                   kNodeConfigGraph, kTopologyGraph, kReservedDefaultGraph}) {
    EXPECT_NE(std::find(reserved.begin(), reserved.end(), g), reserved.end()) << g;
  }
  // Two different default graph names exist, and only kReservedDefaultGraph is on the reserved
  // list.
  EXPECT_EQ(std::find(reserved.begin(), reserved.end(), kStoreDefaultGraph), reserved.end());
  // Reserved yet not hidden.
  for (const std::string_view g : {kShaclGraph, kTopologyGraph, kReservedDefaultGraph}) {
    EXPECT_EQ(std::find(hidden.begin(), hidden.end(), g), hidden.end()) << g;
  }
}

TEST(SystemVocabularyTest, BindingReaders) {
  // One variable for each form a term can take here, so each reader meets both the forms it
  // accepts and those it must refuse.
  const Solution row{
      {"full", algebra::iri_term("urn:zinq:workspaces")},
      {"prefixed", algebra::IriRef(algebra::PrefixedName{"sys", "name"})},
      {"type", algebra::RdfType{}},
      {"plain", algebra::PatternLiteral{"7", {}, {}, {}}},
      {"typed", algebra::PatternLiteral{
                    "7", {}, {}, algebra::IriRef(iri::Iri::known(kXsdInteger))}},
      {"blank", algebra::BlankNodeLabel{"b0"}},
  };
  EXPECT_EQ(binding_as_iri(row, "full"), "urn:zinq:workspaces");
  // A prefixed name comes back as prefix, colon and local name; it is not expanded to a full IRI.
  EXPECT_EQ(binding_as_iri(row, "prefixed"), "sys:name");
  EXPECT_EQ(binding_as_iri(row, "type"), std::string(kRdfType));
  EXPECT_FALSE(binding_as_iri(row, "plain"));
  EXPECT_FALSE(binding_as_iri(row, "blank"));
  // An unbound variable gives the same empty result as a term of the wrong kind, so a caller
  // cannot tell the two apart.
  EXPECT_FALSE(binding_as_iri(row, "unbound"));
  EXPECT_EQ(binding_as_string(row, "plain"), "7");
  // The datatype is dropped: a typed integer reads as the same text as the plain literal.
  EXPECT_EQ(binding_as_string(row, "typed"), "7");
  EXPECT_FALSE(binding_as_string(row, "full"));
  EXPECT_FALSE(binding_as_string(row, "blank"));
  EXPECT_FALSE(binding_as_string(row, "unbound"));
}

}  // namespace
}  // namespace zinq::workspaces::sys
