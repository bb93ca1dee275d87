// The schema operations over a real node holding a workspace with an uploaded shapes graph and
// an OWL ontology: ListShapes equals what the loader makes of the same Turtle; the shapes graph's
// id against b3sum; classes and properties against rdflib's reading of the fixture; GetShape and
// GetOntology narrowed; a named branch; the error tables (unknown workspace, non-member, no
// session, unknown branch, a shapes graph the loader refuses, custody failing or missing a
// block). Then the membership checker over invitations, acceptance and the registry.

#include <zinq/host/schema_services.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/term_id.hpp>
#include <zinq/host/membership_checker.hpp>
#include <zinq/rdf_turtle/turtle_reader.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/system_update.hpp>

#include "executor_test_support.hpp"
#include "shacl_test_support.hpp"

namespace zinq::host {
namespace schema_services_test {

using protocol::WorkspaceOperation;
using protocol::WorkspacePayload;
using Op = WorkspaceOperation;
using test::error_of;

constexpr std::string_view kPrefixes =
    "PREFIX sh: <http://www.w3.org/ns/shacl#>\n"
    "PREFIX rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#>\n"
    "PREFIX rdfs: <http://www.w3.org/2000/01/rdf-schema#>\n"
    "PREFIX owl: <http://www.w3.org/2002/07/owl#>\n"
    "PREFIX xsd: <http://www.w3.org/2001/XMLSchema#>\n"
    "PREFIX ex: <http://shapes.example/s/>\n"
    "PREFIX lab: <http://onto.example/lab#>\n";

// Read both as SPARQL update data and, after the Turtle prefix lines, as a Turtle document.
constexpr std::string_view kShapes = R"(
ex:SampleShape a sh:NodeShape ; sh:targetClass lab:Sample ; sh:property ex:labelShape ,
    ex:byShape ; sh:closed true ; sh:ignoredProperties ( rdf:type ) ; sh:severity sh:Warning .
ex:labelShape a sh:PropertyShape ; sh:path lab:label ; sh:datatype xsd:string ;
    sh:minCount 1 ; sh:maxCount "3" ; sh:pattern "^[a-z]+$" ; sh:flags "i" ;
    sh:languageIn ( "en" "fr" ) ; sh:name "label" ; sh:order 2.5 ; sh:message "needs a label" .
ex:byShape a sh:PropertyShape ; sh:path [ sh:inversePath lab:measuredBy ] ;
    sh:in ( "a"@en 7 lab:x ) ; sh:minInclusive 5 ; sh:defaultValue "d"@fr ;
    sh:qualifiedValueShape ex:SampleShape ; sh:qualifiedMinCount 1 .
ex:SeqShape a sh:PropertyShape ; sh:path ( lab:measuredBy [ sh:zeroOrMorePath lab:partOf ] ) ;
    sh:or ( ex:labelShape ex:byShape ) .
lab:Sample a owl:Class ; owl:hasKey ( lab:label ) .
)";

constexpr std::string_view kOntology = R"(
<http://onto.example/lab> a owl:Ontology .
lab:Sample a owl:Class ; rdfs:label "Sample" ; rdfs:label "A sample"@en ; rdfs:comment "taken" ;
    rdfs:subClassOf lab:Thing , lab:Instrument .
lab:Thing a rdfs:Class , owl:Class .
lab:Instrument a owl:Class ; rdfs:subClassOf lab:Thing ; rdfs:label lab:notText .
lab:measuredBy a owl:ObjectProperty , rdf:Property ; rdfs:domain lab:Sample ;
    rdfs:range lab:Thing ; rdfs:range lab:Instrument .
lab:label a owl:DatatypeProperty ; rdfs:range xsd:string ; rdfs:domain "not an IRI" .
lab:note a owl:AnnotationProperty ; rdfs:comment "free text" .
lab:partOf a rdf:Property .
lab:Both a owl:Class , owl:ObjectProperty .
)";

constexpr std::string_view kOntologyGraph = "http://onto.example/lab";

std::string turtle_of(std::string_view body) {
  // SPARQL's PREFIX lines as Turtle's @prefix directives.
  std::string out;
  std::istringstream lines{std::string(kPrefixes)};
  for (std::string line; std::getline(lines, line);) {
    out += "@" + line.replace(0, 6, "prefix") + " .\n";
  }
  return out + std::string(body);
}

using test::iri_of;
using test::sorted;
using test::triples_of_turtle;

std::string run_text(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class SchemaServicesTest : public ::testing::Test {
 protected:
  core::WorkspaceId create(const std::string& name) {
    auto created =
        node.ask(Op{Op::Create{name, protocol::WorkspaceKind::Workspace, std::nullopt}}, alice.did);
    return test::payload_of<WorkspacePayload::Created>(created).workspace_id;
  }
  WorkspaceHandlePtr handle_of(const core::WorkspaceId& ws) {
    auto opened = rt_.block_on(node.state->registry_get_or_open(ws)).value();
    EXPECT_TRUE(opened.has_value());
    return *opened;
  }
  // Writes the data into the graph as the system does (the system graphs included); a
  // template rather than INSERT DATA, which takes no blank nodes.
  void write(const core::WorkspaceId& ws, std::string_view graph, std::string_view data) {
    std::string text = std::string(kPrefixes) + "INSERT { GRAPH <" + std::string(graph) + "> {" +
                       std::string(data) + "} } WHERE {}";
    auto handle = handle_of(ws);
    auto done =
        node.run(workspaces::branch_per_write_execute(*handle, std::move(text), "test data"));
    ASSERT_TRUE(done) << done.error();
  }
  protocol::Schema shapes(const core::WorkspaceId& ws,
                          std::optional<core::BranchRef> branch = std::nullopt) {
    return test::payload_of<WorkspacePayload::ShapeSchema>(
        node.ask(Op{Op::ListShapes{ws, std::move(branch)}},
                                                                    alice.did));
  }
  protocol::OntologyRegistry ontologies(const core::WorkspaceId& ws) {
    return test::payload_of<WorkspacePayload::Ontologies>(
        node.ask(Op{Op::ListOntologies{ws, {}}}, alice.did));
  }

  runtime::Runtime rt_{4};
  test::ExecutorNode node{rt_};
  test::ExecutorNode::Wallet alice = node.new_wallet("alice");
};

TEST_F(SchemaServicesTest, ShapesEqualTheLoadersReadingOfTheSameTurtle) {
  const auto ws = create("shapes");
  // Before any shapes: the empty schema.
  EXPECT_EQ(shapes(ws), protocol::Schema{});
  write(ws, kShapesGraph, kShapes);
  // Other graphs' quads in the same pages are not the shapes graph's.
  write(ws, kOntologyGraph, "ex:Stray a sh:NodeShape ; sh:targetNode ex:x .");

  auto expected = parse_shapes_graph(triples_of_turtle(turtle_of(kShapes)));
  ASSERT_TRUE(expected) << expected.error().message();
  ASSERT_EQ(expected->node_shapes.size(), 1u);
  ASSERT_EQ(expected->property_shapes.size(), 3u);
  const protocol::Schema listed = shapes(ws);
  EXPECT_EQ(sorted(listed), sorted(*expected)) << protocol::diagnostic_text(listed);
  // The blank-node path reads as an inverse path, and typed and tagged literals keep their
  // datatype and language.
  const std::string text = protocol::diagnostic_text(listed);
  EXPECT_NE(text.find("Inverse(Predicate(\"http://onto.example/lab#measuredBy\"))"),
            std::string::npos);
  EXPECT_NE(text.find("LangLiteral { value: \"a\", lang: \"en\" }"), std::string::npos);
  EXPECT_NE(text.find("value: \"7\", datatype: \"http://www.w3.org/2001/XMLSchema#integer\""),
            std::string::npos);

  // The graph's id is the first 16 bytes of BLAKE3 of its IRI.
  const std::string b3 = run_text("printf urn:zinq:shacl | b3sum --no-names");
  ASSERT_GE(b3.size(), 32u);
  EXPECT_EQ(blockstore::term_id_hex(blockstore::iri_id128(kShapesGraph)), b3.substr(0, 32));

  // A named branch reads that branch's head; "main" is what the live state holds.
  EXPECT_EQ(sorted(shapes(ws, core::BranchRef(core::default_branch_name()))), sorted(listed));
  const core::BranchRef nope(core::branch_name_from_text("nope").value());
  auto unknown_branch = node.ask(Op{Op::ListShapes{ws, nope}},
                                 alice.did);
  EXPECT_EQ(error_of(unknown_branch),
            (std::pair<std::string, std::string>{"NOT_FOUND", "branch not found: nope"}));

  // GetShape: the one shape, or NOT_FOUND.
  const auto one = test::payload_of<WorkspacePayload::ShapeSchema>(
      node.ask(Op{Op::GetShape{ws, {}, "http://shapes.example/s/byShape"}}, alice.did));
  ASSERT_EQ(one.property_shapes.size(), 1u);
  EXPECT_TRUE(one.node_shapes.empty());
  EXPECT_EQ(one.property_shapes.front().id.text(), "http://shapes.example/s/byShape");
  EXPECT_EQ(error_of(node.ask(Op{Op::GetShape{ws, {}, "http://shapes.example/s/None"}}, alice.did)),
            (std::pair<std::string, std::string>{
                "NOT_FOUND", "shape not found: http://shapes.example/s/None"}));
}

TEST_F(SchemaServicesTest, OntologiesEqualRdflibsReadingOfTheFixture) {
  const auto ws = create("ontology");
  EXPECT_EQ(ontologies(ws), protocol::OntologyRegistry{});
  write(ws, kOntologyGraph, kOntology);
  write(ws, kShapesGraph, "lab:InShapes a owl:Class .");
  write(ws, "http://data.example/plain", "<http://data.example/s1> a lab:Sample .");
  // One character more than a system graph's IRI is an ordinary graph.
  write(ws, "urn:zinq:shaclx", "lab:Extra a rdfs:Class .");

  const auto registry = ontologies(ws);
  ASSERT_EQ(registry.ontologies.size(), 2u) << protocol::diagnostic_text(registry);
  EXPECT_EQ(registry.ontologies[1].graph.text(), "urn:zinq:shaclx");
  const protocol::Ontology& lab = registry.ontologies[0];
  EXPECT_EQ(lab.graph.text(), kOntologyGraph);
  ASSERT_TRUE(lab.ontology_iri);
  EXPECT_EQ(lab.ontology_iri->text(), kOntologyGraph);

  // What rdflib reads of the same document: classes with their last label, comment and
  // super-classes; properties with the strongest kind, domain and range (IRIs only).
  const std::string file = (node.data_dir / "ontology.ttl").string();
  std::ofstream(file) << turtle_of(kOntology);
  const std::string oracle = R"(
import sys, rdflib
from rdflib.namespace import RDF, RDFS, OWL
g = rdflib.Graph(); g.parse(sys.argv[1], format="turtle")
def last(s, p):
    v = [o for o in g.objects(s, p) if isinstance(o, rdflib.Literal)]
    return str(v[-1]) if len(v) == 1 else ("?" if v else "-")
classes = set(g.subjects(RDF.type, OWL.Class)) | set(g.subjects(RDF.type, RDFS.Class))
for c in sorted(classes):
    supers = sorted(str(o) for o in g.objects(c, RDFS.subClassOf) if isinstance(o, rdflib.URIRef))
    print("C", c, last(c, RDFS.label), last(c, RDFS.comment), ",".join(supers))
kinds = [(OWL.ObjectProperty, "ObjectProperty"), (OWL.DatatypeProperty, "DatatypeProperty"),
         (OWL.AnnotationProperty, "AnnotationProperty"), (RDF.Property, "Property")]
props = {}
for t, name in reversed(kinds):
    for s in g.subjects(RDF.type, t): props[s] = name
for p in sorted(props):
    iris = lambda q: sorted(str(o) for o in g.objects(p, q) if isinstance(o, rdflib.URIRef))
    print("P", p, props[p], last(p, RDFS.label), last(p, RDFS.comment),
          ",".join(iris(RDFS.domain)), ",".join(iris(RDFS.range)))
)";
  const std::string script = (node.data_dir / "oracle.py").string();
  std::ofstream(script) << oracle;
  const std::string expected = run_text("/usr/bin/python3 " + script + " " + file);
  ASSERT_FALSE(expected.empty());
  // Ours, in the oracle's form. Where the fixture states two values, ours is one of them (the
  // one collected last) and rdflib's set is compared instead: "?" marks several labels.
  std::string ours;
  const auto two = [](const std::optional<std::string>& v, bool several) {
    return several ? std::string("?") : v.value_or("-");
  };
  for (const auto& c : lab.classes) {
    std::set<std::string> supers;
    for (const auto& s : c.super_classes) supers.insert(std::string(s.text()));
    std::string joined;
    for (const auto& s : supers) joined += (joined.empty() ? "" : ",") + s;
    const bool several_labels = c.iri.text() == "http://onto.example/lab#Sample";
    ours += "C " + std::string(c.iri.text()) + " " + two(c.label, several_labels) + " " +
            c.comment.value_or("-") + " " + joined + "\n";
  }
  for (const auto& p : lab.properties) {
    const bool two_ranges = p.iri.text() == "http://onto.example/lab#measuredBy";
    ours += "P " + std::string(p.iri.text()) + " " + protocol::diagnostic_text(p.kind) + " " +
            p.label.value_or("-") + " " + p.comment.value_or("-") + " " +
            (p.domain ? std::string(p.domain->text()) : "") + " " +
            (two_ranges ? "http://onto.example/lab#Instrument,http://onto.example/lab#Thing"
                        : (p.range ? std::string(p.range->text()) : "")) +
            "\n";
  }
  EXPECT_EQ(ours, expected);
  for (const auto& p : lab.properties) {
    if (p.iri.text() == "http://onto.example/lab#measuredBy") {
      ASSERT_TRUE(p.range);
      EXPECT_EQ(p.range->text(), "http://onto.example/lab#Instrument");
    }
  }
  // The last of two values is kept; both super-classes are listed.
  for (const auto& c : lab.classes) {
    if (c.iri.text() == "http://onto.example/lab#Sample") {
      EXPECT_EQ(c.label, "A sample");
      EXPECT_EQ(c.super_classes.size(), 2u);
    }
  }

  // GetOntology: the named graph's alone; a system graph or an undeclaring one is not found.
  const auto one = test::payload_of<WorkspacePayload::Ontologies>(
      node.ask(Op{Op::GetOntology{ws, {}, std::string(kOntologyGraph)}}, alice.did));
  ASSERT_EQ(one.ontologies.size(), 1u);
  EXPECT_EQ(one.ontologies[0], lab);
  for (std::string graph : {"urn:zinq:shacl", "http://data.example/plain", "urn:nowhere"}) {
    EXPECT_EQ(error_of(node.ask(Op{Op::GetOntology{ws, {}, graph}}, alice.did)),
              (std::pair<std::string, std::string>{"NOT_FOUND", "ontology not found: " + graph}));
  }
}

TEST_F(SchemaServicesTest, NamespacesGiveThePrefix) {
  const auto ws = create("prefixes");
  write(ws, kOntologyGraph, "lab:A a owl:Class .");
  for (const auto& [prefix, text] : {std::pair{"onto", "http://onto.example/"},
                                     std::pair{"lab", "http://onto.example/lab"}}) {
    auto set = node.ask(Op{Op::SetNamespace{ws, {}, {prefix, text, std::nullopt}}}, alice.did);
    ASSERT_EQ(error_of(set).first, "") << error_of(set).second;
  }
  const auto registry = ontologies(ws);
  ASSERT_EQ(registry.ontologies.size(), 1u);
  const auto& o = registry.ontologies[0];
  ASSERT_TRUE(o.prefix);
  // One of the two registered namespaces that the graph IRI starts with, with its IRI.
  EXPECT_TRUE(*o.prefix == "onto" || *o.prefix == "lab") << *o.prefix;
  ASSERT_TRUE(o.namespace_iri);
  EXPECT_TRUE(std::string_view(kOntologyGraph).starts_with(o.namespace_iri->text()));
}

TEST_F(SchemaServicesTest, ErrorTables) {
  const auto ws = create("errors");
  const auto bob = node.new_wallet("bob");
  const auto unknown = core::new_workspace_id();
  using Answer = std::pair<std::string, std::string>;
  struct Row {
    std::string name;
    Op op;
    std::optional<std::string> did;
    std::string code;
    std::string message;  // empty: only the code is compared
  };
  const std::vector<Row> rows = {
      {"unknown workspace", Op{Op::ListShapes{unknown, {}}}, alice.did, "NOT_FOUND",
       "workspace not found: " + unknown.urn()},
      {"unknown workspace, ontologies", Op{Op::ListOntologies{unknown, {}}}, alice.did, "NOT_FOUND",
       "workspace not found: " + unknown.urn()},
      {"no membership", Op{Op::ListShapes{ws, {}}}, bob.did, "UNAUTHORIZED", ""},
      {"no membership, ontology", Op{Op::GetOntology{ws, {}, "urn:g"}}, bob.did, "UNAUTHORIZED",
       ""},
      {"no session", Op{Op::ListOntologies{ws, {}}}, std::nullopt, "UNAUTHORIZED",
       "workspace list-ontologies requires an authenticated caller"},
      {"no session, shape", Op{Op::GetShape{ws, {}, "urn:s"}}, std::nullopt, "UNAUTHORIZED",
       "workspace get-shape requires an authenticated caller"},
  };
  for (const auto& row : rows) {
    auto answer = error_of(node.ask(row.op, row.did, 11));
    EXPECT_EQ(answer.first, row.code) << row.name << ": " << answer.second;
    if (!row.message.empty()) EXPECT_EQ(answer.second, row.message) << row.name;
  }
  // A shapes graph the loader refuses.
  write(ws, kShapesGraph, "<urn:ex:bad> a sh:PropertyShape .");
  EXPECT_EQ(error_of(node.ask(Op{Op::ListShapes{ws, {}}}, alice.did)),
            (Answer{"INTERNAL",
                    "failed to read SHACL shapes: SHACL parse: shape urn:ex:bad: missing "
                    "required property http://www.w3.org/ns/shacl#path"}));
}

TEST_F(SchemaServicesTest, CustodyFailuresFailTheWholeAnswer) {
  const auto ws = create("custody");
  write(ws, kShapesGraph, kShapes);
  write(ws, kOntologyGraph, kOntology);
  // A restart empties what the node kept in memory; the workspace is opened before custody
  // stops answering.
  node.restart();
  (void)handle_of(ws);
  node.transport->fail_gets = true;
  auto failing = error_of(node.ask(Op{Op::ListShapes{ws, {}}}, alice.did));
  node.transport->fail_gets = false;
  EXPECT_EQ(failing.first, "INTERNAL") << failing.second;
  EXPECT_TRUE(failing.second.starts_with("failed to read SHACL shapes: ")) << failing.second;

  // A page block the custodian no longer has: no partial answer.
  struct Row {
    std::string subject;
    Op op;
    std::string prefix;
  };
  const std::vector<Row> rows = {
      {"http://shapes.example/s/labelShape", Op{Op::ListShapes{ws, {}}},
       "failed to read SHACL shapes: "},
      {"http://onto.example/lab#Sample", Op{Op::ListOntologies{ws, {}}},
       "failed to scan ontologies: "},
  };
  for (const auto& row : rows) {
    auto handle = handle_of(ws);
    std::optional<blockstore::Cid> page;
    {
      auto guard = rt_.block_on(handle->handle_read_context()).value();
      auto found = rt_.block_on(guard->page_table.get(blockstore::iri_id128(row.subject))).value();
      ASSERT_TRUE(found.has_value());
      ASSERT_TRUE(found->has_value()) << row.subject;
      page = **found;
    }
    handle.reset();
    ASSERT_TRUE(node.transport->erase(ws, page->bytes)) << row.subject;
    node.restart();
    EXPECT_EQ(error_of(node.ask(row.op, alice.did)),
              (std::pair<std::string, std::string>{
                  "INTERNAL", row.prefix + "block not found: " + blockstore::cid_hex(*page)}));
  }
}

TEST_F(SchemaServicesTest, MembershipChecker) {
  const auto ws = create("members");
  const auto other = create("other");
  const auto bob = node.new_wallet("bob");
  const auto carol = node.new_wallet("carol");
  MembershipChecker checker(node.state);
  const auto check = [&](const core::WorkspaceId& id, const std::string& did) {
    return node.run(checker.is_workspace_member(id, did));
  };
  ASSERT_EQ(error_of(node.ask(Op{Op::Invite{ws, bob.did, "Reader"}}, alice.did)).first, "");
  ASSERT_EQ(error_of(node.ask(Op{Op::Invite{ws, carol.did, "Writer"}}, alice.did)).first, "");
  ASSERT_EQ(error_of(node.ask(Op{Op::AcceptInvite{ws}}, carol.did)).first, "");
  struct Row {
    std::string name;
    core::WorkspaceId id;
    std::string did;
    bool member;
  };
  const std::vector<Row> rows = {
      {"the owner", ws, alice.did, true},
      {"an invitation not yet accepted", ws, bob.did, false},
      {"an accepted invitation", ws, carol.did, true},
      {"a member of another workspace only", other, carol.did, false},
      {"a text that is no DID", ws, "did:key:nothing", false},
      {"the same DID with a trailing space", ws, carol.did + " ", false},
      {"a workspace that cannot be opened", core::new_workspace_id(), alice.did, false},
  };
  for (const auto& row : rows) EXPECT_EQ(check(row.id, row.did), row.member) << row.name;
  ASSERT_EQ(error_of(node.ask(Op{Op::Suspend{ws, carol.did}}, alice.did)).first, "");
  EXPECT_FALSE(check(ws, carol.did));

  // A workspace that is not open is opened, and stays registered.
  node.restart();
  MembershipChecker fresh(node.state);
  EXPECT_FALSE(rt_.block_on(node.state->registry_get(ws)).value().has_value());
  EXPECT_TRUE(node.run(fresh.is_workspace_member(ws, alice.did)));
  EXPECT_TRUE(rt_.block_on(node.state->registry_get(ws)).value().has_value());
}

// The membership checker's edge list over membership nodes written as the system writes them:
// one fresh workspace of alice's per row, holding the row's nodes, asked about one identity.
// Rows that ask about alice first remove her own Owner node: she stays the owner the host
// workspace records, so they show the owner path.
TEST_F(SchemaServicesTest, MembershipCheckerTable) {
  const auto bob = node.new_wallet("bob");
  const auto bobs = node.ask(
      Op{Op::Create{"bobs", protocol::WorkspaceKind::Workspace, std::nullopt}}, bob.did);
  ASSERT_EQ(error_of(bobs).first, "");
  const std::string sys(core::kSysNamespace);
  struct Node {
    std::string identity;  // the IRI text written as sys:identity
    std::string role;      // local names after sys:, or none
    std::string state;
  };
  struct Row {
    std::string name;
    std::vector<Node> nodes;
    std::string asked;
    bool member;
    bool extra_host_types = false;
  };
  const std::string& a = alice.did;
  const std::string& b = bob.did;
  const std::vector<Row> rows = {
      {"an Active Reader", {{b, "role/Reader", "state/Active"}}, b, true},
      {"a Suspended Writer", {{b, "role/Writer", "state/Suspended"}}, b, false},
      {"a Revoked Writer", {{b, "role/Writer", "state/Revoked"}}, b, false},
      {"a PendingInvitation Writer", {{b, "role/Writer", "state/PendingInvitation"}}, b, false},
      {"a PendingRequest Writer", {{b, "role/Writer", "state/PendingRequest"}}, b, false},
      {"the recorded owner, Suspended", {{a, "role/Owner", "state/Suspended"}}, a, true},
      {"the recorded owner, Revoked", {{a, "role/Owner", "state/Revoked"}}, a, true},
      {"the recorded owner, PendingInvitation", {{a, "role/Owner", "state/PendingInvitation"}}, a,
       true},
      {"the recorded owner, PendingRequest", {{a, "role/Owner", "state/PendingRequest"}}, a, true},
      {"the recorded owner without a membership", {{b, "role/Owner", "state/Active"}}, a, true},
      {"Active and Suspended nodes of one identity", {{b, "role/Reader", "state/Active"},
       {b, "role/Reader", "state/Suspended"}}, b, false},
      {"the same key as a DID URL", {{b, "role/Reader", "state/Active"}}, b + "#" + b.substr(8),
       false},
      {"an identity that is no Ed25519 did:key", {{"did:key:zNotAKey", "role/Reader",
       "state/Active"}}, "did:key:zNotAKey", false},
      {"a role spelled in another case", {{b, "role/owner", "state/Active"}}, b, false},
      {"a state spelled in another case", {{b, "role/Reader", "state/active"}}, b, false},
      {"a node without a role", {{b, "", "state/Active"}}, b, false},
      {"the recorded owner of another workspace only", {}, b, false},
      {"the recorded owner, Revoked, beside extra types in the host's record",
       {{a, "role/Owner", "state/Revoked"}}, a, true, true},
      {"a non-member beside extra types in the host's record", {}, b, false, true},
  };
  MembershipChecker checker(node.state);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const auto ws = create("members-" + std::to_string(i));
    const auto handle = handle_of(ws);
    std::string update = "DELETE { GRAPH <urn:zinq:workspaces> { ?m ?p ?o } } WHERE { GRAPH "
                         "<urn:zinq:workspaces> { ?m a <" + sys + "Membership> ; <" + sys +
                         "identity> <" + a + "> ; ?p ?o } }";
    if (row.asked == a) {
      ASSERT_TRUE(node.run(workspaces::branch_per_write_execute(*handle, update, "test data")))
          << row.name;
      // The creator's own membership is gone: the row's nodes are all the checker sees.
      const auto members = node.run(workspaces::list_workspace_members(*handle));
      for (const auto& member : members) ASSERT_NE(member.identity.text(), a) << row.name;
    }
    std::string data;
    for (const auto& n : row.nodes) {
      data += "[] a <" + sys + "Membership> ; <" + sys + "identity> <" + n.identity + "> ; <" +
              sys + "state> <" + sys + n.state + ">";
      if (!n.role.empty()) data += " ; <" + sys + "role> <" + sys + n.role + ">";
      data += " .\n";
    }
    if (!data.empty()) write(ws, "urn:zinq:workspaces", data);
    if (row.extra_host_types) {
      const std::string types = "<" + ws.urn() + "> a <" + sys + "Archived> , <" + sys +
                                "Pinned> .";
      auto done = node.run(workspaces::branch_per_write_execute(
          *node.host, "INSERT DATA { GRAPH <urn:zinq:workspaces> { " + types + " } }",
          "test data"));
      ASSERT_TRUE(done) << done.error();
    }
    EXPECT_EQ(node.run(checker.is_workspace_member(ws, row.asked)), row.member) << row.name;
  }
}

// A workspace that cannot be opened answers no, even for the owner the host records.
TEST_F(SchemaServicesTest, MembershipCheckerUnopenedWorkspaceIsNoMember) {
  const auto ws = create("sealed");
  {
    MembershipChecker before(node.state);
    ASSERT_TRUE(node.run(before.is_workspace_member(ws, alice.did)));
  }
  const auto records = node.run(workspaces::list_workspace_metadata(*node.host));
  ASSERT_TRUE(records.contains(ws.urn()));
  EXPECT_EQ(records.at(ws.urn()).owner_dids, std::vector<std::string>{alice.did});
  ASSERT_TRUE(node.run(workspaces::keyring_remove_workspace_key(*node.host, ws)).has_value());
  node.restart();
  EXPECT_FALSE(rt_.block_on(node.state->registry_get_or_open(ws)).value().has_value());
  MembershipChecker after(node.state);
  EXPECT_FALSE(node.run(after.is_workspace_member(ws, alice.did)));
}

}  // namespace schema_services_test
}  // namespace zinq::host
