// The query texts are written here with LF line ends and the IRI placeholders {RDF}, {UB}, {UBS}
// and {U0}; `query` puts in the generator's IRIs and turns every line end into CR LF.

#include <zinq/bench/query_sets.hpp>

#include <string_view>

#include <zinq/test_data/lubm_vocabulary.hpp>

namespace zinq::bench {

// Any value other than `LubmStar` is named "lubm", so a new dataset would need its own case here.
std::string_view display_name(BenchDataset dataset) {
  return dataset == BenchDataset::LubmStar ? "lubm-star" : "lubm";
}

std::string_view display_name(BenchLanguage language) {
  return language == BenchLanguage::Cypher ? "cypher" : "sparql";
}

namespace {

// The RDF syntax namespace: rdf:type without its local name.
std::string_view rdf_namespace() {
  // The cut is made by length alone and relies on `kRdfType` ending in these four characters. The
  // returned view points into that constant, so no string is built.
  constexpr std::string_view kLocal = "type";
  return test_data::kRdfType.substr(0, test_data::kRdfType.size() - kLocal.size());
}

// Expands a layout in one pass from left to right. An inserted IRI is not scanned again, so braces
// inside it would not be taken for placeholders. For example, "<{U0}>\n" becomes "<", the base IRI
// of university 0, ">" and CR LF.
BenchQuery query(std::string_view name, std::string_view layout) {
  // Built once, on the first call, and kept because the table below holds only a view of it.
  static const std::string university0 = test_data::university_base_iri(0);
  // Each token includes its closing brace, so {UB} cannot match the start of {UBS}: the four
  // characters compared there are "{UBS". The order of the entries therefore does not matter.
  const struct {
    std::string_view token;
    std::string_view iri;
  } placeholders[] = {
      {"{RDF}", rdf_namespace()},
      {"{UBS}", test_data::kUnivBenchStarNamespace},
      {"{UB}", test_data::kUnivBenchNamespace},
      {"{U0}", university0},
  };
  std::string text;
  // The extra 256 bytes leave room for IRIs and added CRs. This is only an estimate; a longer text
  // still grows as needed.
  text.reserve(layout.size() + 256);
  std::size_t at = 0;
  while (at < layout.size()) {
    const char c = layout[at];
    // Every LF gains a CR without a look at the character before it. A layout that already had CR
    // LF would end up with two CRs, so the texts below must keep plain LF ends.
    if (c == '\n') {
      text += "\r\n";
      ++at;
      continue;
    }
    // Most braces in the queries belong to the query language. The one in "WHERE {" matches no
    // token, so `replaced` stays false and the brace is copied like any other character.
    if (c == '{') {
      bool replaced = false;
      for (const auto& p : placeholders) {
        // `substr` shortens its result near the end of the layout, so a brace close to the end
        // simply fails to match instead of reading past it.
        if (layout.substr(at, p.token.size()) == p.token) {
          text += p.iri;
          at += p.token.size();
          replaced = true;
          break;
        }
      }
      // `at` already stands behind the token. Falling through would copy the next character
      // unexamined, which could miss a line break or another placeholder, or read beyond the end
      // when the token comes last.
      if (replaced) continue;
    }
    text += c;
    ++at;
  }
  return BenchQuery{std::string(name), std::move(text)};
}

}  // namespace

// The fourteen SPARQL queries, Q1 to Q14. Q4 to Q10 and Q13 open with a `zinq-reasoner: rdfs`
// comment, which is part of the text that is sent and not a note for readers of this code. The raw
// literals start directly after the parenthesis so that this comment is the very first line; a
// line break there would push it down. Trailing blank lines, as in Q1, are also kept in the text.
std::vector<BenchQuery> lubm_sparql_queries() {
  return {
      query("Q1", R"q(PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X
WHERE {
    ?X rdf:type ub:GraduateStudent .
    ?X ub:takesCourse
            <{U0}/Department0/GraduateCourse0>
}


)q"),
      query("Q2", R"q(PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X ?Y ?Z
WHERE {
    ?X rdf:type ub:GraduateStudent .
    ?Y rdf:type ub:University .
    ?Z rdf:type ub:Department .
    ?X ub:memberOf ?Z .
    ?Z ub:subOrganizationOf ?Y .
    ?X ub:undergraduateDegreeFrom ?Y
}
)q"),
      query("Q3", R"q(PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X
WHERE {
    ?X rdf:type ub:Publication .
    ?X ub:publicationAuthor
            <{U0}/Department0/AssistantProfessor0>
}
)q"),
      query("Q4", R"q(# zinq-reasoner: rdfs
PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X ?Y1 ?Y2 ?Y3
WHERE {
    ?X rdf:type ub:Professor .
    ?X ub:worksFor <{U0}/Department0> .
    ?X ub:name ?Y1 .
    ?X ub:emailAddress ?Y2 .
    ?X ub:telephone ?Y3
}
)q"),
      query("Q5", R"q(# zinq-reasoner: rdfs
PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X
WHERE {
    ?X rdf:type ub:Person .
    ?X ub:memberOf <{U0}/Department0>
}
)q"),
      query("Q6", R"q(# zinq-reasoner: rdfs
PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X WHERE { ?X rdf:type ub:Student }

)q"),
      query("Q7", R"q(# zinq-reasoner: rdfs
PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X ?Y
WHERE {
    ?X rdf:type ub:Student .
    ?Y rdf:type ub:Course .
    ?X ub:takesCourse ?Y .
    <{U0}/Department0/AssociateProfessor0>
        ub:teacherOf ?Y
}
)q"),
      query("Q8", R"q(# zinq-reasoner: rdfs
PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X ?Y ?Z
WHERE {
    ?X rdf:type ub:Student .
    ?Y rdf:type ub:Department .
    ?X ub:memberOf ?Y .
    ?Y ub:subOrganizationOf <{U0}> .
    ?X ub:emailAddress ?Z
}
)q"),
      query("Q9", R"q(# zinq-reasoner: rdfs
PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X ?Y ?Z
WHERE {
    ?X rdf:type ub:Student .
    ?Y rdf:type ub:Faculty .
    ?Z rdf:type ub:Course .
    ?X ub:advisor ?Y .
    ?Y ub:teacherOf ?Z .
    ?X ub:takesCourse ?Z
}
)q"),
      query("Q10", R"q(# zinq-reasoner: rdfs
PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X
WHERE {
    ?X rdf:type ub:Student .
    ?X ub:takesCourse
            <{U0}/Department0/GraduateCourse0>
}
)q"),
      query("Q11", R"q(PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X
WHERE {
    ?X rdf:type ub:ResearchGroup . # (1)!
    ?X ub:subOrganizationOf <{U0}>
}
)q"),
      query("Q12", R"q(PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X ?Y
WHERE {
    ?X rdf:type ub:Chair .
    ?Y rdf:type ub:Department .
    ?X ub:worksFor ?Y .
    ?Y ub:subOrganizationOf <{U0}>
}
)q"),
      query("Q13", R"q(# zinq-reasoner: rdfs
PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X
WHERE {
    ?X rdf:type ub:Person .
    <{U0}> ub:hasAlumnus ?X
}
)q"),
      query("Q14", R"q(PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X
WHERE {
    ?X rdf:type ub:UndergraduateStudent
}
)q"),
  };
}

// Same names and order as the SPARQL list, so results can be matched by name, and the same queries
// carry the reasoner comment, here written with `//`. Labels and relationship types are bare local
// names without a namespace, which leaves {U0} as the only placeholder in use. Fixed resources are
// compared as quoted IRI strings. Q4 and Q8 read names, mail addresses and phone numbers as
// properties in RETURN, where the SPARQL versions use triple patterns.
std::vector<BenchQuery> lubm_cypher_queries() {
  return {
      query("Q1", R"q(// Q1: Graduate students taking a specific course.
MATCH (x:GraduateStudent)-[:takesCourse]->(c)
WHERE c = '{U0}/Department0/GraduateCourse0'
RETURN x
)q"),
      query("Q2", R"q(// Q2: Triangle -- graduate student, university, department.
MATCH (x:GraduateStudent)-[:memberOf]->(z:Department)-[:subOrganizationOf]->(y:University),
      (x)-[:undergraduateDegreeFrom]->(y)
RETURN x, y, z
)q"),
      query("Q3", R"q(// Q3: Publications by a specific author.
MATCH (x:Publication)-[:publicationAuthor]->(a)
WHERE a = '{U0}/Department0/AssistantProfessor0'
RETURN x
)q"),
      query("Q4", R"q(// zinq-reasoner: rdfs
// Q4: Professors at a department with contact info.
MATCH (x:Professor)-[:worksFor]->(d)
WHERE d = '{U0}/Department0'
RETURN x, x.name, x.emailAddress, x.telephone
)q"),
      query("Q5", R"q(// zinq-reasoner: rdfs
// Q5: Persons who are members of a department.
MATCH (x:Person)-[:memberOf]->(d)
WHERE d = '{U0}/Department0'
RETURN x
)q"),
      query("Q6", R"q(// zinq-reasoner: rdfs
// Q6: All students (requires RDFS -- Student is abstract).
MATCH (x:Student)
RETURN x
)q"),
      query("Q7", R"q(// zinq-reasoner: rdfs
// Q7: Students taking a course taught by a specific professor.
MATCH (x:Student)-[:takesCourse]->(y:Course)<-[:teacherOf]-(p)
WHERE p = '{U0}/Department0/AssociateProfessor0'
RETURN x, y
)q"),
      query("Q8", R"q(// zinq-reasoner: rdfs
// Q8: Students in departments of a university with email.
MATCH (x:Student)-[:memberOf]->(y:Department)-[:subOrganizationOf]->(u)
WHERE u = '{U0}'
RETURN x, y, x.emailAddress
)q"),
      query("Q9", R"q(// zinq-reasoner: rdfs
// Q9: Triangle -- student, faculty advisor, course.
MATCH (x:Student)-[:advisor]->(y:Faculty),
      (y)-[:teacherOf]->(z:Course),
      (x)-[:takesCourse]->(z)
RETURN x, y, z
)q"),
      query("Q10", R"q(// zinq-reasoner: rdfs
// Q10: Students taking a specific graduate course.
MATCH (x:Student)-[:takesCourse]->(c)
WHERE c = '{U0}/Department0/GraduateCourse0'
RETURN x
)q"),
      query("Q11", R"q(// Q11: Research groups in a university.
MATCH (x:ResearchGroup)-[:subOrganizationOf]->(u)
WHERE u = '{U0}'
RETURN x
)q"),
      query("Q12", R"q(// Q12: Chairs of departments in a university.
MATCH (x:Chair)-[:worksFor]->(y:Department)-[:subOrganizationOf]->(u)
WHERE u = '{U0}'
RETURN x, y
)q"),
      query("Q13", R"q(// zinq-reasoner: rdfs
// Q13: Alumni of a university.
MATCH (u)-[:hasAlumnus]->(x:Person)
WHERE u = '{U0}'
RETURN x
)q"),
      query("Q14", R"q(// Q14: All undergraduate students.
MATCH (x:UndergraduateStudent)
RETURN x
)q"),
  };
}

// These queries rely on the quads made by `annotate_lubm_star`: year on degree statements, since
// on advisor statements and grade on course statements. Against plain LUBM data the quoted
// patterns would find no such annotations. S-Q1 to S-Q4 each name one annotation predicate. S-Q5
// leaves both the quoted predicate and the annotation predicate as variables, so it covers all
// three kinds at once, and it declares no `ubs` prefix because it uses no name from that
// namespace.
std::vector<BenchQuery> lubm_star_queries() {
  return {
      query("S-Q1", R"q(# zinq-reasoner: rdfs
# Star-Q1: Graduate students with degree year from University0.
PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>
PREFIX ubs: <{UBS}>

SELECT ?X ?year
WHERE {
    ?X rdf:type ub:GraduateStudent .
    ?X ub:undergraduateDegreeFrom <{U0}> .
    << ?X ub:undergraduateDegreeFrom <{U0}> >>
        ubs:yearAwarded ?year
}
)q"),
      query("S-Q2", R"q(# zinq-reasoner: rdfs
# Star-Q2: Student-advisor-course triangle with advisor-since year.
PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>
PREFIX ubs: <{UBS}>

SELECT ?X ?Y ?Z ?since
WHERE {
    ?X rdf:type ub:Student .
    ?Y rdf:type ub:Faculty .
    ?Z rdf:type ub:Course .
    ?X ub:advisor ?Y .
    ?Y ub:teacherOf ?Z .
    ?X ub:takesCourse ?Z .
    << ?X ub:advisor ?Y >> ubs:since ?since
}
)q"),
      query("S-Q3", R"q(# zinq-reasoner: rdfs
# Star-Q3: Course enrollments with grade "A".
PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>
PREFIX ubs: <{UBS}>

SELECT ?X ?course
WHERE {
    ?X rdf:type ub:Student .
    ?X ub:takesCourse ?course .
    << ?X ub:takesCourse ?course >> ubs:grade "A"
}
)q"),
      query("S-Q4", R"q(# zinq-reasoner: rdfs
# Star-Q4: Faculty doctoral degree years.
PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>
PREFIX ubs: <{UBS}>

SELECT ?X ?univ ?year
WHERE {
    ?X rdf:type ub:Faculty .
    ?X ub:doctoralDegreeFrom ?univ .
    << ?X ub:doctoralDegreeFrom ?univ >> ubs:yearAwarded ?year
}
)q"),
      query("S-Q5", R"q(# zinq-reasoner: rdfs
# Star-Q5: All triple-term annotations on graduate students (variable
# predicate in triple term).
PREFIX rdf: <{RDF}>
PREFIX ub: <{UB}>

SELECT ?X ?p ?o ?annPred ?annVal
WHERE {
    ?X rdf:type ub:GraduateStudent .
    ?X ?p ?o .
    << ?X ?p ?o >> ?annPred ?annVal
}
)q"),
  };
}

// Picks the list for a dataset and language. Three of the four pairs have queries: plain LUBM
// gives fourteen in either language, and LUBM-star gives five in SPARQL.
std::expected<std::vector<BenchQuery>, std::string> bench_query_list(BenchDataset dataset,
                                                                     BenchLanguage language) {
  if (dataset == BenchDataset::LubmStar) {
    // Star data with Cypher is returned as an error, not an empty list, so a caller cannot take
    // the unsupported pair for a run with nothing to do.
    if (language != BenchLanguage::Sparql) {
      return std::unexpected(
          std::string("internal error: the lubm-star dataset has only SPARQL queries"));
    }
    return lubm_star_queries();
  }
  // Anything other than Cypher falls through to the SPARQL list, in line with how `display_name`
  // labels languages.
  if (language == BenchLanguage::Cypher) return lubm_cypher_queries();
  return lubm_sparql_queries();
}

}  // namespace zinq::bench
