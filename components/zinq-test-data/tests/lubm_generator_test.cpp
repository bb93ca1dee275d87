/*
 * Checks the LUBM generator from the outside, through the text and quads it produces. Small
 * helpers generate a data set, cut it into lines and split each line into its terms. The tests
 * then compare totals, exact text, determinism, error handling, agreement between the two output
 * paths, per-department structure and query answers. The helpers return views, so the generated
 * string has to outlive whatever is derived from it.
 */
#include <zinq/test_data/lubm_generator.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/blockstore/term_id.hpp>
#include <zinq/rdf_ntriples/ntriples_reader.hpp>

#include "run_command.hpp"

namespace zinq::test_data {
namespace {

namespace bs = zinq::blockstore;

// The check is an EXPECT because ASSERT cannot be used in a function that returns a value. On a
// write error the caller still gets the text written so far.
std::string generate(const LubmParams& params) {
  std::string out;
  StringWriter writer(out);
  auto lines = write_lubm_ntriples(params, writer);
  EXPECT_TRUE(lines.has_value());
  return out;
}

// The text has to end in a newline. Without a final one, end would be npos, end + 1 would wrap to
// 0 and the loop would never advance. The newline itself is not part of the view.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// One generated line split at its spaces: no generated IRI or literal holds one.
struct Statement {
  std::string_view subject;    // without the brackets
  std::string_view predicate;  // local name for univ-bench predicates, else the full IRI
  std::string_view object;     // without brackets or quotes
  bool object_is_iri;
};

Statement split(std::string_view line) {
  const std::size_t a = line.find(' ');
  const std::size_t b = line.find(' ', a + 1);
  const std::size_t c = line.rfind(' ');
  // The offsets step over the delimiters. For <a> <b> "c" . the spaces are at 3, 7 and 11, so the
  // subject is one character from 1, the predicate one from 5 and the object one from 9. The
  // character after the second space tells an IRI from a literal.
  Statement s{line.substr(1, a - 2), line.substr(a + 2, b - a - 3), line.substr(b + 2, c - b - 3),
              line[b + 1] == '<'};
  if (s.predicate.starts_with(kUnivBenchNamespace)) s.predicate.remove_prefix(kUnivBenchNamespace.size());
  // The subject is left whole, so a caller that needs the local name of a class there has to cut
  // it itself.
  if (s.object.starts_with(kUnivBenchNamespace)) s.object.remove_prefix(kUnivBenchNamespace.size());
  return s;
}

// Seed 0 against the figures of an independent re-implementation of the same generator.
TEST(LubmGenerator, SeedZeroLineCounts) {
  struct Case {
    std::uint32_t universities;
    std::uint64_t lines;
  };
  for (const Case c : {Case{1, 178'012}, Case{2, 364'460}}) {
    std::string out;
    StringWriter writer(out);
    // The three parameters are the seed, the number of universities and the index of the first
    // one.
    const auto lines = write_lubm_ntriples({0, c.universities, 0}, writer);
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, c.lines) << c.universities << " universities";
    // Counting newlines ties the returned number to the text, so the two cannot drift apart
    // together with the expected figure.
    EXPECT_EQ(static_cast<std::uint64_t>(std::count(out.begin(), out.end(), '\n')), *lines);
  }
}

TEST(LubmGenerator, SeedZeroOneUniversityLineMixAndDistinctLines) {
  const std::string out = generate({0, 1, 0});
  const auto lines = lines_of(out);
  // The generator may state the same fact twice. Here 178'012 lines hold 177'992 distinct ones, so
  // 20 are repeats, and a store with set semantics ends up with the smaller number.
  std::unordered_set<std::string_view> distinct(lines.begin(), lines.end());
  EXPECT_EQ(distinct.size(), 177'992U);

  std::map<std::string, std::uint64_t> mix;
  for (const auto line : lines) {
    std::string predicate(split(line).predicate);
    // Folds the undergraduate, masters and doctoral degree predicates into a single figure.
    if (predicate.ends_with("DegreeFrom")) predicate = "degree links";
    ++mix[predicate];
  }
  // These counts include repeated lines and add up to the 178'012 lines of the total test.
  const std::map<std::string, std::uint64_t> expected = {
      {std::string(kRdfType), 34'312}, {"takesCourse", 33'328}, {"name", 32'427},
      {"publicationAuthor", 24'579}, {"emailAddress", 12'957}, {"telephone", 12'957},
      {"memberOf", 12'123}, {"advisor", 4'802}, {"degree links", 5'466}, {"teacherOf", 2'461},
      {"worksFor", 834}, {"researchInterest", 698}, {"teachingAssistantOf", 651},
      {"subOrganizationOf", 381}, {"headOf", 23}, {"hasAlumnus", 2},
      {std::string(kRdfsSubClassOf), 11}};
  EXPECT_EQ(mix, expected);
}

TEST(LubmGenerator, NoUniversityGivesTheElevenSchemaLines) {
  const std::string ub(kUnivBenchNamespace);
  std::string expected;
  // The order matters because the whole text is compared. It follows the class order of the
  // superclass table, skipping classes without a parent.
  for (const auto& [sub, super] : std::vector<std::pair<const char*, const char*>>{
           {"Faculty", "Person"}, {"Professor", "Faculty"}, {"FullProfessor", "Professor"},
           {"AssociateProfessor", "Professor"}, {"AssistantProfessor", "Professor"},
           {"Lecturer", "Faculty"}, {"Student", "Person"}, {"UndergraduateStudent", "Student"},
           {"GraduateStudent", "Student"}, {"GraduateCourse", "Course"}, {"Chair", "Professor"}}) {
    expected += "<" + ub + sub + "> <http://www.w3.org/2000/01/rdf-schema#subClassOf> <" + ub + super + "> .\n";
  }
  // Two seeds show that the schema lines do not depend on the random stream.
  for (const std::uint64_t seed : {0ULL, 99ULL}) {
    std::string out;
    StringWriter writer(out);
    const auto lines = write_lubm_ntriples({seed, 0, 0}, writer);
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, 11U);
    EXPECT_EQ(out, expected);
  }
}

// Determinism: same parameters, same text; only the low 32 bits of the seed count; a
// university's lines do not depend on how many are generated, except its hasAlumnus lines.
TEST(LubmGenerator, OutputDependsOnlyOnLowSeedBitsAndOwnUniversity) {
  const std::string once = generate({7, 1, 0});
  EXPECT_EQ(generate({7, 1, 0}), once);
  // Bit 32 and the higher bits are set here while the low half stays 7, so the text has to be the
  // same. Seed 8 then shows that the low half does matter.
  EXPECT_EQ(generate({(1ULL << 32) | 7, 1, 0}), once);
  EXPECT_EQ(generate({0xabcd'0000'0000'0007ULL, 1, 0}), once);
  EXPECT_NE(generate({8, 1, 0}), once);

  // Keeps the lines about one university and the schema lines, in their original order. The prefix
  // ends in .edu, so University1 does not also match University10. The views point into the text
  // passed in, which is why the callers hold it in a named string.
  auto without_alumni = [](const std::string& text, std::string_view university) {
    std::vector<std::string_view> kept;
    for (const auto line : lines_of(text)) {
      const Statement s = split(line);
      if (s.predicate == "hasAlumnus") continue;
      if (s.subject.starts_with(university) || s.predicate == kRdfsSubClassOf) kept.push_back(line);
    }
    return kept;
  };
  const std::string two = generate({7, 2, 0});
  EXPECT_EQ(without_alumni(two, "http://www.University0.edu"),
            without_alumni(once, "http://www.University0.edu"));
  // One university starting at index 1, so University1 is made without University0 before it.
  // Equal lines show that its random stream does not continue from its neighbour's.
  const std::string second_alone = generate({7, 1, 1});
  EXPECT_EQ(without_alumni(two, "http://www.University1.edu"),
            without_alumni(second_alone, "http://www.University1.edu"));
  for (const auto line : lines_of(two)) {
    const Statement s = split(line);
    if (s.predicate != "hasAlumnus") continue;
    // The lines left out of the comparison above still have to belong to one of the two generated
    // universities.
    EXPECT_TRUE(s.subject == "http://www.University0.edu" || s.subject == "http://www.University1.edu") << line;
  }
}

// What rapper reads from the written file is what the generator says it wrote.
TEST(LubmGenerator, RapperCountsWhatTheGeneratorReturns) {
  // The tool is optional on a test machine, so its absence skips the test instead of failing it.
  if (!testing::have_tool("rapper")) GTEST_SKIP() << "rapper not installed (raptor2-utils)";
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "lubm_rapper_check.nt";
  auto file = FileWriter::create(path.string());
  ASSERT_TRUE(file.has_value());
  const auto lines = write_lubm_ntriples({3, 1, 0}, *file);
  ASSERT_TRUE(lines.has_value());
  // The file has to be closed before rapper opens it, or the last buffered lines could still be
  // missing.
  ASSERT_TRUE(file->close().has_value());
  // rapper reports its count on standard error, so that stream is merged into the captured output.
  const auto counted = testing::run_command("rapper -i ntriples -c " + path.string() + " 2>&1");
  // Removed before the result is checked, so a failing assertion does not leave the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(counted.has_value());
  // The words around the number anchor it, so a longer number that merely contains these digits
  // does not match.
  EXPECT_NE(counted->find("returned " + std::to_string(*lines) + " triples"), std::string::npos) << *counted;
}

TEST(LubmGenerator, FirstWriteErrorEndsTheRun) {
  // A full device: the 8 KiB buffer fills and its write fails with the system's reason.
  auto full = FileWriter::create("/dev/full");
  if (!full) GTEST_SKIP() << "no /dev/full";
  // One university is far more text than the buffer holds, so the failure shows up during the run
  // and not only at close.
  const auto failed = write_lubm_ntriples({0, 1, 0}, *full);
  ASSERT_FALSE(failed.has_value());
  // The exact text shows that both the path and the system's reason reach the caller.
  EXPECT_EQ(failed.error().to_string(), "write /dev/full: No space left on device");

  // A writer that stops taking bytes part-way: the lines before stay, whole.
  class Stopping final : public ByteWriter {
   public:
    std::expected<void, WriteError> write(std::string_view bytes) override {
      // Accepts 5000 calls and refuses the next one. The error carries code 0, and its text is
      // then just the message, as checked below.
      if (++calls > 5000) return std::unexpected(WriteError{0, "stopped"});
      out.append(bytes);
      return {};
    }
    int calls = 0;
    std::string out;
  } stopping;
  const auto stopped = write_lubm_ntriples({0, 1, 0}, stopping);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().to_string(), "stopped");
  // What was accepted has to be an exact prefix of a full run with the same parameters.
  EXPECT_EQ(stopping.out, generate({0, 1, 0}).substr(0, stopping.out.size()));
  // 5000 accepted calls leaving 5000 newlines, together with the prefix check, shows that a call
  // carries one line and that nothing is written after the refusal.
  EXPECT_EQ(std::count(stopping.out.begin(), stopping.out.end(), '\n'), 5000);
}

// The quad path states the same statements in the same order as the N-Triples path.
TEST(LubmGenerator, QuadsMatchTheNTriplesLines) {
  const LubmParams params{11, 1, 0};
  const std::string text = generate(params);
  const QuadSink sink = generate_lubm_quads(params);
  const auto lines = lines_of(text);
  // The sizes are asserted first because the loop indexes the quads by line number.
  ASSERT_EQ(sink.count(), lines.size());
  ASSERT_EQ(sink.quads().size(), lines.size());
  const bs::TermId graph = bs::iri_id128(kLubmGraphIri);
  // Starts with the graph IRI, which the sink interns on construction although no line of the text
  // mentions it.
  std::unordered_set<std::string> iris{std::string(kLubmGraphIri)};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The line is read with the N-Triples parser and not with split, so this also checks that the
    // text is well formed. Line numbers given to the parser start at 1.
    auto triple = rdf_ntriples::parse_ntriples_line(lines[i], i + 1);
    ASSERT_TRUE(triple.has_value()) << lines[i];
    const auto& subject = std::get<rdf_model::Iri>(triple->subject).text;
    const bs::EncodedQuad& q = sink.quads()[i];
    // ASSERT stops at the first mismatch, since one missing or extra statement would make all
    // later pairs differ too.
    ASSERT_EQ(q.subject, bs::iri_id128(subject)) << lines[i];
    ASSERT_EQ(q.predicate, bs::iri_id128(triple->predicate)) << lines[i];
    ASSERT_EQ(q.graph, graph);
    iris.insert(subject);
    iris.insert(triple->predicate);
    if (const auto* iri = std::get_if<rdf_model::Iri>(&triple->object)) {
      ASSERT_EQ(q.object, bs::EncodedObject::id(bs::iri_id128(iri->text))) << lines[i];
      iris.insert(iri->text);
    } else {
      ASSERT_EQ(q.object, *bs::encode_literal(std::get<rdf_model::Literal>(triple->object).value)) << lines[i];
    }
  }
  // The dictionary should hold exactly the IRIs that occur, each once. A cached class or property
  // interned without being used would make it larger.
  EXPECT_EQ(sink.dictionary().iris().size(), iris.size());
}

// Per-department counts stay within the profile over several seeds, with the structural rules
// of the data: one chair heading its department, courses numbered without gaps, an advisor for
// every graduate, one or two authors per graduate publication and one per faculty publication.
TEST(LubmGenerator, DepartmentsStayWithinTheProfile) {
  // A default profile supplies the bounds, so changing its ranges moves this test along with the
  // generator.
  const LubmProfile p;
  for (const std::uint64_t seed : {0ULL, 1ULL, 2ULL, 5ULL, 12345ULL}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string text = generate({seed, 1, 0});
    const std::string base = "http://www.University0.edu";

    // Gathered for one department while the lines are read once, then checked afterwards. Sets
    // hide repeats, so course_sections counts type lines separately to catch a course that is
    // declared twice.
    struct Department {
      std::map<std::string, std::set<std::uint32_t>> members;  // class -> numbers typed so
      std::set<std::string> chairs;
      std::set<std::string> heads;
      std::map<std::string, std::set<std::uint32_t>> taught;   // course class -> numbers
      std::map<std::string, int> course_sections;
      std::set<std::string> advised;
      std::map<std::string, int> authors;                      // publication -> author lines
      std::map<std::string, int> publications_of;              // author -> publications
    };
    std::map<std::uint32_t, Department> departments;
    int university_sections = 0;
    std::size_t first_department_line = 0;
    std::size_t university_line = 0;

    auto department_of = [&](std::string_view iri, std::string_view& rest) -> Department* {
      const std::string prefix = base + "/Department";
      if (!iri.starts_with(prefix)) return nullptr;
      iri.remove_prefix(prefix.size());
      std::uint32_t d = 0;
      const auto [end, ec] = std::from_chars(iri.data(), iri.data() + iri.size(), d);
      rest = iri.substr(static_cast<std::size_t>(end - iri.data()));
      return &departments[d];
    };
    // Splits GraduateCourse12 into GraduateCourse and 12. The name has to contain a digit, as the
    // position of the first one is used unchecked.
    auto class_and_number = [](std::string_view local) {
      const std::size_t digits = local.find_first_of("0123456789");
      std::uint32_t n = 0;
      std::from_chars(local.data() + digits, local.data() + local.size(), n);
      return std::pair{std::string(local.substr(0, digits)), n};
    };

    const auto lines = lines_of(text);
    for (std::size_t at = 0; at < lines.size(); ++at) {
      const Statement s = split(lines[at]);
      std::string_view rest;
      if (s.subject == base && s.predicate == kRdfType) {
        ++university_sections;
        university_line = at;
        continue;
      }
      Department* d = department_of(s.subject, rest);
      if (d == nullptr) continue;
      if (rest.empty()) {
        // The lookup just above has already created this department, so a size of 1 means it is
        // the first. A value of 0 stands for not seen yet.
        if (s.predicate == kRdfType && departments.size() == 1 && first_department_line == 0) first_department_line = at;
        continue;
      }
      rest.remove_prefix(1);  // "/"
      const std::size_t slash = rest.find('/');
      const std::string_view local = rest.substr(0, slash);
      // For a publication, local is its author's part of the path, so kind and number describe the
      // author.
      const auto [kind, number] = class_and_number(local);
      if (slash != std::string_view::npos) {  // a publication
        if (s.predicate == "publicationAuthor") ++d->authors[std::string(s.subject)];
        // One type line per publication is expected, so counting them gives the number of
        // publications under this author.
        if (s.predicate == kRdfType) ++d->publications_of[std::string(local)];
        continue;
      }
      if (s.predicate == kRdfType) {
        // The chair is kept apart because its number is the one it has as a full professor. Among
        // the members it would fail the check for gaps whenever that number is not 0.
        if (s.object == "Chair") {
          d->chairs.insert(std::string(local));
        } else {
          // For the two assistant classes the number is that of the graduate student who holds the
          // post.
          d->members[std::string(s.object)].insert(number);
          if (s.object == "Course" || s.object == "GraduateCourse") ++d->course_sections[std::string(local)];
        }
      } else if (s.predicate == "headOf") {
        d->heads.insert(std::string(local));
        std::string_view head_rest;
        // The head has to lead the department its own IRI lies in; equal pointers mean the same
        // department.
        EXPECT_EQ(department_of(s.object, head_rest), d);
      } else if (s.predicate == "teacherOf") {
        std::string_view course;
        department_of(s.object, course);
        // The remainder still begins with a slash, which substr(1) removes.
        const auto [course_kind, course_number] = class_and_number(course.substr(1));
        d->taught[course_kind].insert(course_number);
      } else if (s.predicate == "advisor") {
        d->advised.insert(std::string(local));
      } else if (s.predicate == "telephone") {
        std::string padded = std::to_string(number);
        // The number is the person's own, padded to ten digits: 7 becomes 0000000007. A 32-bit
        // number has at most ten digits, so the subtraction cannot wrap.
        padded.insert(0, 10 - padded.size(), '0');
        EXPECT_EQ(s.object, padded);
      } else if (s.predicate == "emailAddress") {
        EXPECT_EQ(s.object, std::string(local) + "@www.University0.edu");
      }
    }

    EXPECT_EQ(university_sections, 1);
    // The university has to be declared before its first department.
    EXPECT_LT(university_line, first_department_line);
    EXPECT_GE(departments.size(), p.departments_per_university.min);
    EXPECT_LE(departments.size(), p.departments_per_university.max);
    // The keys are distinct, so highest key plus one equals the size only if they run from 0
    // without gaps: 0, 1, 2 passes, while 0, 2 gives 3 against 2.
    EXPECT_EQ(departments.rbegin()->first + 1, departments.size());
    for (auto& [number, d] : departments) {
      SCOPED_TRACE("department " + std::to_string(number));
      // Looking up a missing class adds an empty set to members, which is why d is not const.
      auto count = [&](const char* kind) { return static_cast<std::uint32_t>(d.members[kind].size()); };
      auto within = [](std::uint32_t n, std::uint32_t lo, std::uint32_t hi) { return n >= lo && n <= hi; };
      // Has to run before the first call of count. Until then the sets are not empty, so rbegin is
      // valid; an empty set added by count would break that.
      for (const auto& [kind, numbers] : d.members) {
        if (kind == "TeachingAssistant" || kind == "ResearchAssistant") continue;  // chosen graduates
        EXPECT_EQ(*numbers.rbegin() + 1, numbers.size()) << kind << " numbered with gaps";
      }
      const std::uint32_t full = count("FullProfessor");
      // The chair is not added, as its IRI is that of a full professor already counted.
      const std::uint32_t faculty = full + count("AssociateProfessor") + count("AssistantProfessor") + count("Lecturer");
      const std::uint32_t graduates = count("GraduateStudent");
      EXPECT_TRUE(within(full, p.full_professors.min, p.full_professors.max));
      EXPECT_TRUE(within(count("AssociateProfessor"), p.associate_professors.min, p.associate_professors.max));
      EXPECT_TRUE(within(count("AssistantProfessor"), p.assistant_professors.min, p.assistant_professors.max));
      EXPECT_TRUE(within(count("Lecturer"), p.lecturers.min, p.lecturers.max));
      // Student bounds scale with the faculty actually generated, so a department with more
      // teachers is allowed more students.
      EXPECT_TRUE(within(count("UndergraduateStudent"), p.undergraduates_per_faculty.min * faculty,
                         p.undergraduates_per_faculty.max * faculty));
      EXPECT_TRUE(within(graduates, p.graduates_per_faculty.min * faculty, p.graduates_per_faculty.max * faculty));
      // The bounds use integer division. With 103 graduates, 20 to 25 teaching assistants and 25
      // to 34 research assistants are allowed.
      EXPECT_TRUE(within(count("TeachingAssistant"), graduates / 5, graduates / 4));
      for (const std::uint32_t a : d.members["TeachingAssistant"]) {
        // An assistant has to be an existing graduate, and nobody may hold both posts.
        EXPECT_TRUE(a < graduates && !d.members["ResearchAssistant"].contains(a)) << a;
      }
      for (const std::uint32_t a : d.members["ResearchAssistant"]) EXPECT_LT(a, graduates);
      EXPECT_TRUE(within(count("ResearchAssistant"), graduates / 4, graduates / 3));
      EXPECT_TRUE(within(count("ResearchGroup"), p.research_groups.min, p.research_groups.max));
      // Asserted, because the lines below dereference the first chair.
      ASSERT_EQ(d.chairs.size(), 1U);
      EXPECT_EQ(d.heads, d.chairs);
      EXPECT_TRUE(d.chairs.begin()->starts_with("FullProfessor"));
      for (const char* kind : {"Course", "GraduateCourse"}) {
        const auto& taught = d.taught[kind];
        // Equal sets mean that each declared course has a teacher and that nobody teaches an
        // undeclared one.
        EXPECT_EQ(taught, d.members[kind]) << kind;
        if (!taught.empty()) {
          EXPECT_EQ(*taught.rbegin() + 1, taught.size()) << kind << " numbered with gaps";
        }
      }
      for (const auto& [course, sections] : d.course_sections) EXPECT_EQ(sections, 1) << course;
      for (const std::uint32_t g : d.members["GraduateStudent"]) {
        // The IRI's last part is rebuilt from the number, matching the form in which advised
        // stores its names.
        EXPECT_TRUE(d.advised.contains("GraduateStudent" + std::to_string(g)));
      }
      for (const auto& [author, n] : d.publications_of) {
        const auto [kind, who] = class_and_number(author);
        const std::map<std::string, LubmRange> bounds = {
            {"FullProfessor", p.full_professor_publications},
            {"AssociateProfessor", p.associate_professor_publications},
            {"AssistantProfessor", p.assistant_professor_publications},
            {"Lecturer", p.lecturer_publications}, {"GraduateStudent", p.graduate_publications}};
        // Authors without publications have no entry here. An author of a class missing from
        // bounds makes at throw, which fails the test.
        EXPECT_TRUE(within(static_cast<std::uint32_t>(n), bounds.at(kind).min, bounds.at(kind).max)) << author;
      }
      for (const auto& [publication, authors] : d.authors) {
        // The author's name is part of the publication's IRI, so the path alone tells graduate
        // work from faculty work.
        if (publication.find("/GraduateStudent") != std::string::npos) {
          EXPECT_TRUE(authors == 1 || authors == 2) << publication;
        } else {
          EXPECT_EQ(authors, 1) << publication;
        }
      }
    }
  }
}

// The fourteen LUBM queries answered over the data and the rdf:type lines its subClassOf lines
// entail, by a brute-force evaluator of this test (nested loops over per-predicate indexes, set
// semantics), against the row counts of an independent re-implementation (kept in
// tests/data/lubm_seed0_one_university_rows.tsv): what a store loading this data plus that
// closure owes. Patterns are listed in a selective order; the answers do
// not depend on it.
TEST(LubmGenerator, SeedZeroOneUniversityQueryAnswersOverTheClosure) {
  const std::string out = generate({0, 1, 0});
  // A set, so repeated lines count once. The views point into out, which has to live as long as
  // the indexes built from them.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> triples;
  std::map<std::string_view, std::vector<std::string_view>> parents;
  for (const auto line : lines_of(out)) {
    const Statement s = split(line);
    // Schema lines go to parents and not into the triples. The subject is still a full IRI after
    // split, so its local name is cut out after the hash sign, while the object is already short.
    if (s.predicate == kRdfsSubClassOf) parents[s.subject.substr(s.subject.rfind('#') + 1)].push_back(s.object);
    else triples.emplace(s.subject, s.predicate == kRdfType ? "type" : s.predicate, s.object);
  }
  // Collected apart, so the loop does not also visit the triples it derives.
  std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> entailed;
  for (const auto& [s, p, o] : triples) {
    if (p != "type") continue;
    // Climbs from the stated class to its ancestors: FullProfessor yields Professor, Faculty and
    // Person. The walk ends because a class without a parent adds nothing and the schema has no
    // cycle.
    for (std::vector<std::string_view> todo{o}; !todo.empty();) {
      const std::string_view c = todo.back();
      todo.pop_back();
      for (const std::string_view up : parents[c]) entailed.emplace_back(s, "type", up), todo.push_back(up);
    }
  }
  // Types reached by more than one route collapse into one triple here.
  triples.insert(entailed.begin(), entailed.end());
  // predicate -> subject -> objects, and predicate -> object -> subjects.
  std::map<std::string_view, std::unordered_map<std::string_view, std::vector<std::string_view>>> by_subject;
  // The reverse index serves patterns in which only the object is known, such as all subjects of a
  // given type.
  std::map<std::string_view, std::unordered_map<std::string_view, std::vector<std::string_view>>> by_object;
  for (const auto& [s, p, o] : triples) {
    by_subject[p][s].push_back(o);
    by_object[p][o].push_back(s);
  }

  using Row = std::map<std::string, std::string_view>;
  // The predicate has to be a constant, because it is used directly as the index key.
  struct Pattern {
    std::string s, p, o;  // "?x" a variable, else a term as split() gives it
  };
  // Joins the patterns one after another and returns the number of solutions. Each row maps the
  // variables bound so far to their values. Rows keep all their bindings and the triples are
  // distinct, so no two rows are equal and none has to be removed.
  auto count = [&](const std::vector<Pattern>& patterns) {
    // Starts with a single empty row; with no row at all there would be nothing to extend and the
    // count would always be 0.
    std::vector<Row> rows{Row{}};
    for (const Pattern& t : patterns) {
      std::vector<Row> next;
      for (const Row& row : rows) {
        // Gives the value of a constant or of a variable already bound in this row, and nothing
        // for a variable still free.
        auto value = [&](const std::string& term) -> std::optional<std::string_view> {
          if (!term.starts_with('?')) return term;
          auto bound = row.find(term);
          return bound == row.end() ? std::nullopt : std::optional(bound->second);
        };
        const auto s = value(t.s);
        const auto o = value(t.o);
        // Drops a triple that contradicts a known object, or that gives two values to a variable
        // used on both sides. Otherwise it extends a copy of the row, leaving the original for the
        // other matches.
        auto add = [&](std::string_view subject, std::string_view object) {
          if (o && *o != object) return;
          if (t.s == t.o && subject != object) return;
          Row extended = row;
          if (!s) extended[t.s] = subject;
          if (!o) extended[t.o] = object;
          next.push_back(std::move(extended));
        };
        // The choice of index affects only the speed: a known subject first, then a known object,
        // else every triple with the predicate.
        if (s) {
          auto found = by_subject[t.p].find(*s);
          if (found != by_subject[t.p].end()) for (const auto object : found->second) add(*s, object);
        } else if (o) {
          auto found = by_object[t.p].find(*o);
          if (found != by_object[t.p].end()) for (const auto subject : found->second) add(subject, *o);
        } else {
          for (const auto& [subject, objects] : by_subject[t.p]) for (const auto object : objects) add(subject, object);
        }
      }
      // If no triple matched, the rows are now empty and stay so, giving a count of 0.
      rows = std::move(next);
    }
    return rows.size();
  };

  const std::string u0 = university_base_iri(0);
  const std::string d0 = u0 + "/Department0";
  // By the last pattern of Q2 both variables are bound, so it acts as a filter: the degree has to
  // come from the university the student's department belongs to. Q5 and Q6 ask for superclasses
  // and so depend on the types derived above.
  const struct {
    const char* name;
    std::vector<Pattern> patterns;
  } cases[] = {
      {"Q1", {{"?x", "takesCourse", d0 + "/GraduateCourse0"}, {"?x", "type", "GraduateStudent"}}},
      {"Q2", {{"?x", "type", "GraduateStudent"}, {"?x", "memberOf", "?z"}, {"?z", "type", "Department"},
              {"?z", "subOrganizationOf", "?y"}, {"?y", "type", "University"},
              {"?x", "undergraduateDegreeFrom", "?y"}}},
      {"Q3", {{"?x", "publicationAuthor", d0 + "/AssistantProfessor0"}, {"?x", "type", "Publication"}}},
      {"Q4", {{"?x", "worksFor", d0}, {"?x", "type", "Professor"}, {"?x", "name", "?y1"},
              {"?x", "emailAddress", "?y2"}, {"?x", "telephone", "?y3"}}},
      {"Q5", {{"?x", "memberOf", d0}, {"?x", "type", "Person"}}},
      {"Q6", {{"?x", "type", "Student"}}},
      {"Q7", {{d0 + "/AssociateProfessor0", "teacherOf", "?y"}, {"?y", "type", "Course"},
              {"?x", "takesCourse", "?y"}, {"?x", "type", "Student"}}},
      {"Q8", {{"?y", "subOrganizationOf", u0}, {"?y", "type", "Department"}, {"?x", "memberOf", "?y"},
              {"?x", "type", "Student"}, {"?x", "emailAddress", "?z"}}},
      {"Q9", {{"?x", "advisor", "?y"}, {"?x", "type", "Student"}, {"?y", "type", "Faculty"},
              {"?y", "teacherOf", "?z"}, {"?z", "type", "Course"}, {"?x", "takesCourse", "?z"}}},
      {"Q10", {{"?x", "takesCourse", d0 + "/GraduateCourse0"}, {"?x", "type", "Student"}}},
      {"Q11", {{"?x", "subOrganizationOf", u0}, {"?x", "type", "ResearchGroup"}}},
      {"Q12", {{"?y", "subOrganizationOf", u0}, {"?y", "type", "Department"}, {"?x", "worksFor", "?y"},
               {"?x", "type", "Chair"}}},
      {"Q13", {{u0, "hasAlumnus", "?x"}, {"?x", "type", "Person"}}},
      {"Q14", {{"?x", "type", "UndergraduateStudent"}}},
  };
  // The expected counts live in one file that end-to-end runs of the benchmark read as well.
  std::map<std::string, std::size_t> rows;
  // If the file cannot be opened, the loop reads nothing and the size check below fails.
  std::ifstream expected(std::string(ZINQ_TEST_DATA_DIR) + "/lubm_seed0_one_university_rows.tsv");
  for (std::string line; std::getline(expected, line);) {
    // Blank lines and lines starting with a hash sign are notes, not counts.
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    // A data line is the query name, a tab and the row count.
    rows[line.substr(0, tab)] = std::stoull(line.substr(tab + 1));
  }
  // Equal sizes, together with the lookup of each name below, mean that the file and the list hold
  // the same queries, so a row added to only one of them is noticed.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (const auto& c : cases) {
    ASSERT_TRUE(rows.contains(c.name)) << c.name;
    EXPECT_EQ(count(c.patterns), rows.at(c.name)) << c.name;
  }
}

}  // namespace
}  // namespace zinq::test_data
