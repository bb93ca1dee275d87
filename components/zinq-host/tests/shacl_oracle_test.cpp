// The shape loader against an outside SHACL engine: the fixture's shapes (every constraint
// component, every path form) are read by the loader, written back as Turtle from the schema
// alone, and the npm package shacl-engine must validate the fixture's data against the written
// shapes exactly as against the originals. The written text also reads back to the same schema.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <zinq/rdf_turtle/turtle_writer.hpp>

#include "shacl_test_support.hpp"

namespace zinq::host::shacl_oracle_test {
namespace {

using namespace protocol;
using rdf_turtle::append_escaped_literal;
using rdf_turtle::append_iri_ref;

constexpr std::string_view kSh = "http://www.w3.org/ns/shacl#";

// A test-only writer of a schema as Turtle: only what the schema holds, in the vocabulary the
// loader reads, every structure (path, list) as a blank node or collection of its own.
class SchemaTurtle {
 public:
  std::string write(const Schema& schema) {
    for (const auto& s : schema.node_shapes) node_shape(s);
    for (const auto& s : schema.property_shapes) property_shape(s);
    for (const auto& k : schema.identity_keys) {
      iri(k.target_class.text());
      out_ += " <http://www.w3.org/2002/07/owl#hasKey> ";
      iri_list(k.properties);
      out_ += " .\n";
    }
    return std::move(out_);
  }

 private:
  void iri(std::string_view text) { append_iri_ref(out_, text); }
  void sh(std::string_view local) { iri(std::string(kSh) + std::string(local)); }
  void pred(std::string_view local) {
    out_ += " ;\n  ";
    sh(local);
    out_ += ' ';
  }
  void literal(std::string_view text, std::string_view datatype) {
    out_ += '"';
    append_escaped_literal(out_, text);
    out_ += "\"^^";
    iri(datatype);
  }
  void integer(std::uint64_t n) {
    literal(std::to_string(n), "http://www.w3.org/2001/XMLSchema#integer");
  }
  void boolean(bool b) {
    literal(b ? "true" : "false", "http://www.w3.org/2001/XMLSchema#boolean");
  }
  void text(std::string_view t) { literal(t, "http://www.w3.org/2001/XMLSchema#string"); }
  void term(const Term& t) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Term::Iri>) {
            iri(v.value.text());
          } else if constexpr (std::is_same_v<V, Term::BlankNode>) {
            out_ += "_:" + v.value;
          } else if constexpr (std::is_same_v<V, Term::Literal>) {
            literal(v.value.value, v.value.datatype.text());
          } else {
            out_ += '"';
            append_escaped_literal(out_, v.value.value);
            out_ += "\"@" + v.value.lang;
          }
        },
        t.value);
  }
  void iri_list(const std::vector<iri::Iri>& items) {
    out_ += '(';
    for (const auto& i : items) {
      out_ += ' ';
      iri(i.text());
    }
    out_ += " )";
  }
  void path(const ShaclPath& p) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          const auto wrapped = [&](std::string_view local, const ShaclPath& inner) {
            out_ += "[ ";
            sh(local);
            out_ += ' ';
            path(inner);
            out_ += " ]";
          };
          if constexpr (std::is_same_v<V, ShaclPath::Predicate>) {
            iri(v.value.text());
          } else if constexpr (std::is_same_v<V, ShaclPath::Sequence> ||
                               std::is_same_v<V, ShaclPath::Alternative>) {
            if constexpr (std::is_same_v<V, ShaclPath::Alternative>) {
              out_ += "[ ";
              sh("alternativePath");
              out_ += ' ';
            }
            out_ += '(';
            for (const auto& step : v.value) {
              out_ += ' ';
              path(step);
            }
            out_ += " )";
            if constexpr (std::is_same_v<V, ShaclPath::Alternative>) out_ += " ]";
          } else if constexpr (std::is_same_v<V, ShaclPath::Inverse>) {
            wrapped("inversePath", *v.value);
          } else if constexpr (std::is_same_v<V, ShaclPath::ZeroOrMore>) {
            wrapped("zeroOrMorePath", *v.value);
          } else if constexpr (std::is_same_v<V, ShaclPath::OneOrMore>) {
            wrapped("oneOrMorePath", *v.value);
          } else {
            wrapped("zeroOrOnePath", *v.value);
          }
        },
        p.value);
  }
  static std::string_view node_kind(ShaclNodeKind kind) {
    switch (kind) {
      case ShaclNodeKind::Iri: return "IRI";
      case ShaclNodeKind::BlankNode: return "BlankNode";
      case ShaclNodeKind::Literal: return "Literal";
      case ShaclNodeKind::BlankNodeOrIri: return "BlankNodeOrIRI";
      case ShaclNodeKind::BlankNodeOrLiteral: return "BlankNodeOrLiteral";
      case ShaclNodeKind::IriOrLiteral: return "IRIOrLiteral";
    }
    return "";
  }
  void component(const Component& c) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          const auto one = [&](std::string_view local) { pred(local); };
          if constexpr (std::is_same_v<V, Component::Class>) {
            one("class"), iri(v.value.text());
          } else if constexpr (std::is_same_v<V, Component::Datatype>) {
            one("datatype"), iri(v.value.text());
          } else if constexpr (std::is_same_v<V, Component::NodeKind>) {
            one("nodeKind"), sh(node_kind(v.value));
          } else if constexpr (std::is_same_v<V, Component::MinCount>) {
            one("minCount"), integer(v.value);
          } else if constexpr (std::is_same_v<V, Component::MaxCount>) {
            one("maxCount"), integer(v.value);
          } else if constexpr (std::is_same_v<V, Component::MinExclusive>) {
            one("minExclusive"), term(v.value);
          } else if constexpr (std::is_same_v<V, Component::MinInclusive>) {
            one("minInclusive"), term(v.value);
          } else if constexpr (std::is_same_v<V, Component::MaxExclusive>) {
            one("maxExclusive"), term(v.value);
          } else if constexpr (std::is_same_v<V, Component::MaxInclusive>) {
            one("maxInclusive"), term(v.value);
          } else if constexpr (std::is_same_v<V, Component::MinLength>) {
            one("minLength"), integer(v.value);
          } else if constexpr (std::is_same_v<V, Component::MaxLength>) {
            one("maxLength"), integer(v.value);
          } else if constexpr (std::is_same_v<V, Component::Pattern>) {
            one("pattern"), text(v.pattern);
            if (v.flags) one("flags"), text(*v.flags);
          } else if constexpr (std::is_same_v<V, Component::LanguageIn>) {
            one("languageIn");
            out_ += '(';
            for (const auto& tag : v.value) out_ += ' ', text(tag);
            out_ += " )";
          } else if constexpr (std::is_same_v<V, Component::UniqueLang>) {
            one("uniqueLang"), boolean(v.value);
          } else if constexpr (std::is_same_v<V, Component::Equals>) {
            one("equals"), path(v.value);
          } else if constexpr (std::is_same_v<V, Component::Disjoint>) {
            one("disjoint"), path(v.value);
          } else if constexpr (std::is_same_v<V, Component::LessThan>) {
            one("lessThan"), path(v.value);
          } else if constexpr (std::is_same_v<V, Component::LessThanOrEquals>) {
            one("lessThanOrEquals"), path(v.value);
          } else if constexpr (std::is_same_v<V, Component::And>) {
            one("and"), iri_list(v.value);
          } else if constexpr (std::is_same_v<V, Component::Or>) {
            one("or"), iri_list(v.value);
          } else if constexpr (std::is_same_v<V, Component::Xone>) {
            one("xone"), iri_list(v.value);
          } else if constexpr (std::is_same_v<V, Component::Not>) {
            one("not"), iri(v.value.text());
          } else if constexpr (std::is_same_v<V, Component::Node>) {
            one("node"), iri(v.value.text());
          } else if constexpr (std::is_same_v<V, Component::QualifiedValueShape>) {
            one("qualifiedValueShape"), iri(v.shape.text());
            if (v.min_count) one("qualifiedMinCount"), integer(*v.min_count);
            if (v.max_count) one("qualifiedMaxCount"), integer(*v.max_count);
            one("qualifiedValueShapesDisjoint"), boolean(v.disjoint);
          } else if constexpr (std::is_same_v<V, Component::HasValue>) {
            one("hasValue"), term(v.value);
          } else if constexpr (std::is_same_v<V, Component::In>) {
            one("in");
            out_ += '(';
            for (const auto& t : v.value) out_ += ' ', term(t);
            out_ += " )";
          } else {
            one("closed"), boolean(v.is_closed);
            one("ignoredProperties"), iri_list(v.ignored_properties);
          }
        },
        c.value);
  }
  template <class Shape>
  void common(const Shape& s) {
    for (const auto& c : s.components) component(c);
    for (const auto& p : s.property_shapes) pred("property"), iri(p.text());
    if (s.deactivated) pred("deactivated"), boolean(true);
    static constexpr std::string_view kSeverity[] = {"Violation", "Warning", "Info"};
    pred("severity"), sh(kSeverity[static_cast<int>(s.severity)]);
    for (const auto& m : s.messages) pred("message"), text(m);
    out_ += " .\n";
  }
  void node_shape(const NodeShape& s) {
    iri(s.id.text());
    out_ += " a ";
    sh("NodeShape");
    for (const auto& t : s.targets) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Target::Node>) pred("targetNode");
            if constexpr (std::is_same_v<V, Target::Class>) pred("targetClass");
            if constexpr (std::is_same_v<V, Target::SubjectsOf>) pred("targetSubjectsOf");
            if constexpr (std::is_same_v<V, Target::ObjectsOf>) pred("targetObjectsOf");
            if constexpr (std::is_same_v<V, Target::ImplicitClass>) {
              ADD_FAILURE() << "the loader made an implicit class target";
            }
            iri(v.value.text());
          },
          t.value);
    }
    common(s);
  }
  void property_shape(const PropertyShape& s) {
    iri(s.id.text());
    out_ += " a ";
    sh("PropertyShape");
    pred("path"), path(s.path);
    if (s.name) pred("name"), text(*s.name);
    if (s.description) pred("description"), text(*s.description);
    if (s.order) {
      std::ostringstream order;
      order.precision(17);
      order << *s.order;
      pred("order"), literal(order.str(), "http://www.w3.org/2001/XMLSchema#double");
    }
    if (s.default_value) pred("defaultValue"), term(*s.default_value);
    common(s);
  }

  std::string out_;
};

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string run_text(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  *status = ::pclose(pipe);
  return out;
}

// The lines of one report that the other lacks, each marked with the report it came from.
std::string report_differences(const std::string& original, const std::string& ours) {
  const auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  const auto a = lines(original);
  const auto b = lines(ours);
  std::vector<std::string> only_a;
  std::vector<std::string> only_b;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
  std::string out;
  for (const auto& line : only_a) out += "only with the original shapes: " + line + "\n";
  for (const auto& line : only_b) out += "only with the written shapes: " + line + "\n";
  return out;
}

TEST(ShaclOracle, WrittenBackShapesValidateAsTheOriginalsUnderShaclEngine) {
  const std::string modules = std::string(ZINQ_TOOLS_DIR) + "/npm/node_modules";
  const std::string env = "NODE_PATH='" + modules + "' ";
  if (std::system(("test -f '" + modules + "/shacl-engine/index.js' && command -v node "
                   ">/dev/null")
                      .c_str()) != 0) {
    GTEST_SKIP() << "node with the npm package shacl-engine not found (scripts/install-deps.sh "
                    "installs it under tools/npm)";
  }
  const std::filesystem::path source = ZINQ_SOURCE_DIR_HOST "/tests";
  const auto shapes_file = source / "data/shacl/shapes.ttl";
  const auto data_file = source / "data/shacl/data.ttl";

  auto schema = parse_shapes_graph(test::triples_of_turtle(slurp(shapes_file)));
  ASSERT_TRUE(schema) << schema.error().message();
  const std::string written = SchemaTurtle{}.write(*schema);

  // The written text reads back to the same schema.
  auto reread = parse_shapes_graph(test::triples_of_turtle(written));
  ASSERT_TRUE(reread) << reread.error().message() << "\n" << written;
  EXPECT_EQ(test::sorted(*reread), test::sorted(*schema)) << written;

  const auto dir = std::filesystem::temp_directory_path() /
                   ("zinq-shacl-oracle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto written_file = dir / "written.ttl";
  std::ofstream(written_file, std::ios::binary) << written;

  const std::string script = (source / "oracle/shacl_report.mjs").string();
  const auto report = [&](const std::filesystem::path& shapes) {
    int status = -1;
    std::string out = run_text(env + "node '" + script + "' '" + shapes.string() + "' '" +
                                   data_file.string() + "'",
                               &status);
    EXPECT_EQ(status, 0) << "shacl-engine failed on " << shapes;
    return out;
  };
  const std::string original = report(shapes_file);
  const std::string ours = report(written_file);
  EXPECT_EQ(report_differences(original, ours), "");

  // The fixture's data reaches every one of the 27 components.
  for (std::string_view name :
       {"Class", "Datatype", "NodeKind", "MinCount", "MaxCount", "MinExclusive", "MinInclusive",
        "MaxExclusive", "MaxInclusive", "MinLength", "MaxLength", "Pattern", "LanguageIn",
        "UniqueLang", "Equals", "Disjoint", "LessThan", "LessThanOrEquals", "And", "Or", "Not",
        "Xone", "Node", "QualifiedMinCount", "QualifiedMaxCount", "HasValue", "In", "Closed"}) {
    const std::string component = "<" + std::string(kSh) + std::string(name) +
                                  "ConstraintComponent>";
    EXPECT_NE(original.find(component), std::string::npos) << name << " never reported";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zinq::host::shacl_oracle_test
