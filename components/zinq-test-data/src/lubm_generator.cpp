/*
 * Builds the statements of each university by drawing sizes and choices from one random source and
 * passing the results to a sink as they arise. A department is sized first, then its faculty,
 * students and groups are written, and last its publications, courses and assistants, which depend
 * on lists filled by the earlier steps. Degrees from generated universities collect across
 * departments and are written at the university's end. Since all draws share one sequence, adding,
 * removing or reordering one changes the data that follows. The first sink error ends the run.
 */
#include <zinq/test_data/lubm_generator.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zinq/test_data/lubm_random.hpp>
#include <zinq/test_data/lubm_vocabulary.hpp>

namespace zinq::test_data {

namespace {

// Stops the current operation with the sink's error.
#define LUBM_TRY(expr)                    \
  do {                                    \
    if (auto done_ = (expr); !done_) {    \
      return done_;                       \
    }                                     \
  } while (false)

// Degree universities are drawn from this many, whatever the number generated.
constexpr std::uint32_t kDegreeUniversities = 1000;
// Research topics a professor's interest is drawn from, per department.
constexpr std::uint32_t kResearchTopics = 30;
// Ten digits hold the largest 32-bit number, 4294967295, so padding to this width gives every
// member's number the same length.
constexpr std::size_t kTelephoneDigits = 10;

void append_number(std::string& out, std::uint32_t n) {
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Pads with zeros on the left: 42 at width 10 gives 0000000042. A number longer than the width is
// written whole.
void append_padded(std::string& out, std::uint32_t n, std::size_t width) {
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  const auto length = static_cast<std::size_t>(end - digits);
  if (length < width) out.append(width - length, '0');
  out.append(digits, end);
}

void append_base_iri(std::string& out, std::uint32_t university) {
  out += "http://www.University";
  append_number(out, university);
  out += ".edu";
}

// A member of a department, named by class and number: enough to spell its IRI again later
// without keeping the text.
struct Member {
  // Numbers start at 0 for each kind in each department, so a Member names one individual only
  // together with a department.
  LubmClass kind;
  std::uint32_t number;
};

// A publication of the current department: owner.number's publication `index`, with at most
// one co-author.
struct PublicationRecord {
  Member owner;
  // Counted from 0 for each owner; it ends the publication's IRI, so it must not repeat for one
  // owner.
  std::uint32_t index;
  bool has_coauthor;
  // Meaningful only when has_coauthor is set.
  Member coauthor;
};

// A degree from a generated university: (that university, hasAlumnus, person).
struct AlumnusRecord {
  std::uint32_t university;
  // The department where the person was generated, in the generating university; `university`
  // above is the one that gave the degree.
  std::uint32_t department;
  Member person;
};

// Course numbers handed out in ascending order. A take from a pool of more than one number
// still spends a draw over the pool's size, whose result is not used: the data depends on that
// draw being made.
struct CoursePool {
  // The next number to hand out. next + left stays equal to the pool's size, so no number is given
  // twice.
  std::uint32_t next = 0;
  std::uint32_t left = 0;
};

// Holds the random source and working state of one university. generate_university runs once per
// object: it does not reset the random source or the alumni list. The department fields are
// refilled by begin_department, and the members generated later read them.
class UniversityGenerator {
 public:
  UniversityGenerator(std::uint64_t seed, std::uint32_t university, std::uint32_t universities,
                      TripleSink& sink)
      : university_(university),
        universities_(universities),
        random_(seed_lubm_random(seed * (std::uint64_t{1} << 32) + university)),
        sink_(sink) {
    append_base_iri(base_, university);
    mail_domain_ = university_mail_domain(university);
  }

  SinkResult generate_university();

 private:
  // Lecturers count here, so they raise the student numbers, but they are left out of
  // professors(), from which advisors are drawn.
  [[nodiscard]] std::uint32_t faculty() const { return full_ + associate_ + assistant_ + lecturers_; }
  [[nodiscard]] std::uint32_t professors() const { return full_ + associate_ + assistant_; }

  void begin_department();
  SinkResult generate_members(LubmClass kind);
  SinkResult generate_professor(LubmClass kind, std::uint32_t i, LubmRange publications, bool head);
  SinkResult generate_student(LubmClass kind, std::uint32_t i);
  SinkResult add_faculty_common(LubmClass kind, std::uint32_t i);
  SinkResult assign_courses();
  SinkResult emit_publications();
  SinkResult emit_courses();
  SinkResult emit_assistants();
  std::optional<std::uint32_t> take_from_pool(CoursePool& pool);
  void record_publications(Member author, std::uint32_t n);
  void record_alumnus(std::uint32_t university, Member person);
  [[nodiscard]] Member professor_iri(std::uint32_t m) const;

  // IRI texts into the given buffer.
  void department_iri(std::string& out, std::uint32_t d) const;
  void entity_iri(std::string& out, std::uint32_t d, Member m) const;
  void publication_iri(std::string& out, const Member& author, std::uint32_t index) const;

  SinkResult emit_iri(LubmProperty p, const std::string& iri) { return sink_.add_property(p, iri, true); }
  SinkResult emit_name(Member m);
  SinkResult emit_entity(LubmProperty p, Member m);
  SinkResult emit_degree(LubmProperty p, std::uint32_t university);
  SinkResult emit_email_and_telephone(Member m);
  SinkResult emit_department_link(LubmProperty p);

  // Constant for the university.
  std::uint32_t university_;
  // The exclusive upper bound for degree universities that get a hasAlumnus statement.
  std::uint32_t universities_;
  LubmRandom random_;
  const LubmProfile profile_{};
  TripleSink& sink_;
  std::string base_;
  std::string mail_domain_;

  // The current department.
  std::uint32_t department_ = 0;
  std::string department_iri_;
  std::uint32_t full_ = 0, associate_ = 0, assistant_ = 0, lecturers_ = 0;
  std::uint32_t undergraduates_ = 0, graduates_ = 0;
  std::uint32_t teaching_assistants_ = 0, research_assistants_ = 0, research_groups_ = 0;
  // Number of the full professor who heads the department; it matches nobody when there are no
  // full professors.
  std::uint32_t chair_ = 0;
  CoursePool course_pool_;
  CoursePool graduate_course_pool_;
  // Numbers of the courses that have a teacher, in the order assigned. Students and teaching
  // assistants choose from these lists, so each course they name also gets a section of its own.
  std::vector<std::uint32_t> taught_courses_;
  std::vector<std::uint32_t> taught_graduate_courses_;
  // Grows while members are generated and doubles as the pool from which graduates draw
  // co-authors, so its order affects the data.
  std::vector<PublicationRecord> publications_;

  // Across the university.
  std::vector<AlumnusRecord> alumni_;

  // Reused text and number buffers: a line costs no allocation once they have grown.
  std::string subject_;
  // The emit helpers overwrite this buffer, so its text must be used before the next helper runs.
  // subject_ is kept apart so that a subject and a value can exist at once.
  std::string value_;
  std::vector<std::uint32_t> choose_pool_;
  std::vector<std::uint32_t> chosen_;
};

// Replaces the text in `out`, whereas append_base_iri adds to it. entity_iri and publication_iri
// build on this result, so they replace it too.
void UniversityGenerator::department_iri(std::string& out, std::uint32_t d) const {
  out.assign(base_);
  out += "/Department";
  append_number(out, d);
}

// Number 3 in department 2 ends in "/Department2/", the kind's local name and "3". The department
// is a parameter because alumni are spelled after their department is done.
void UniversityGenerator::entity_iri(std::string& out, std::uint32_t d, Member m) const {
  department_iri(out, d);
  out += '/';
  out += local_name(m.kind);
  append_number(out, m.number);
}

void UniversityGenerator::publication_iri(std::string& out, const Member& author,
                                          std::uint32_t index) const {
  entity_iri(out, department_, author);
  out += "/Publication";
  append_number(out, index);
}

SinkResult UniversityGenerator::emit_name(Member m) {
  value_.assign(local_name(m.kind));
  append_number(value_, m.number);
  return sink_.add_property(LubmProperty::name, value_, false);
}

SinkResult UniversityGenerator::emit_entity(LubmProperty p, Member m) {
  entity_iri(value_, department_, m);
  return sink_.add_property(p, value_, true);
}

SinkResult UniversityGenerator::emit_degree(LubmProperty p, std::uint32_t university) {
  value_.clear();
  append_base_iri(value_, university);
  return sink_.add_property(p, value_, true);
}

// Both values come from the kind and number alone, without the department, so members with the
// same kind and number in two departments share them. Number 7 has the telephone 0000000007.
SinkResult UniversityGenerator::emit_email_and_telephone(Member m) {
  value_.assign(local_name(m.kind));
  append_number(value_, m.number);
  value_ += '@';
  value_ += mail_domain_;
  LUBM_TRY(sink_.add_property(LubmProperty::emailAddress, value_, false));
  value_.clear();
  append_padded(value_, m.number, kTelephoneDigits);
  return sink_.add_property(LubmProperty::telephone, value_, false);
}

SinkResult UniversityGenerator::emit_department_link(LubmProperty p) {
  return sink_.add_property(p, department_iri_, true);
}

// Draws the sizes in dependency order: faculty first, then students from the faculty count, then
// assistants from the graduate count. It must run before any member of the department is
// generated, since it also empties the lists of the previous one.
void UniversityGenerator::begin_department() {
  const LubmProfile& p = profile_;
  full_ = random_.draw_count(p.full_professors.min, p.full_professors.max);
  associate_ = random_.draw_count(p.associate_professors.min, p.associate_professors.max);
  assistant_ = random_.draw_count(p.assistant_professors.min, p.assistant_professors.max);
  lecturers_ = random_.draw_count(p.lecturers.min, p.lecturers.max);
  const std::uint32_t f = faculty();
  // With 30 faculty the range is 240 to 420 undergraduates, and 90 to 120 graduates below.
  undergraduates_ = random_.draw_count(p.undergraduates_per_faculty.min * f,
                                       p.undergraduates_per_faculty.max * f);
  graduates_ = random_.draw_count(p.graduates_per_faculty.min * f, p.graduates_per_faculty.max * f);
  auto share = [](std::uint32_t g, std::uint32_t divisor) { return divisor == 0 ? 0 : g / divisor; };
  const std::uint32_t g = graduates_;
  // The larger divisor gives the lower bound, hence max before min. For 90 graduates: 90/5 = 18 to
  // 90/4 = 22 teaching assistants, and 90/4 = 22 to 90/3 = 30 research assistants.
  teaching_assistants_ = random_.draw_count(share(g, p.graduates_per_teaching_assistant.max),
                                            share(g, p.graduates_per_teaching_assistant.min));
  research_assistants_ = random_.draw_count(share(g, p.graduates_per_research_assistant.max),
                                            share(g, p.graduates_per_research_assistant.min));
  research_groups_ = random_.draw_count(p.research_groups.min, p.research_groups.max);
  taught_courses_.clear();
  taught_graduate_courses_.clear();
  course_pool_ = {0, p.courses_per_department};
  graduate_course_pool_ = {0, p.graduate_courses_per_department};
  publications_.clear();
  // The test is needed because uniform_below(0) stops the process.
  chair_ = full_ > 0 ? random_.uniform_below(full_) : 0;
  department_iri(department_iri_, department_);
}

// Returns nothing, and makes no draw, once the pool is empty. From a fresh pool of 100 the first
// call draws below 100 and returns 0, the second draws below 99 and returns 1; the last number is
// taken without a draw.
std::optional<std::uint32_t> UniversityGenerator::take_from_pool(CoursePool& pool) {
  if (pool.left == 0) return std::nullopt;
  if (pool.left > 1) (void)random_.uniform_below(pool.left);
  --pool.left;
  return pool.next++;
}

void UniversityGenerator::record_publications(Member author, std::uint32_t n) {
  for (std::uint32_t j = 0; j < n; ++j) publications_.push_back({author, j, false, {}});
}

void UniversityGenerator::record_alumnus(std::uint32_t university, Member person) {
  // Degree universities range over 0 to 999. When 5 are generated, a degree from number 3 is
  // recorded and one from 700 is not.
  if (university < universities_) alumni_.push_back({university, department_, person});
}

// Maps a position among all professors to a kind and number; `m` must be below professors(). With
// 8 full and 12 associate professors, 5 is full professor 5, 10 is associate 2 (10 - 8), and 23 is
// assistant 3 (23 - 8 - 12).
Member UniversityGenerator::professor_iri(std::uint32_t m) const {
  if (m < full_) return {LubmClass::FullProfessor, m};
  m -= full_;
  if (m < associate_) return {LubmClass::AssociateProfessor, m};
  return {LubmClass::AssistantProfessor, m - associate_};
}

// Needs the member's section to be open already. The three degree draws are independent and may
// coincide; the person is then recorded more than once and the hasAlumnus statement repeats.
SinkResult UniversityGenerator::add_faculty_common(LubmClass kind, std::uint32_t i) {
  const Member me{kind, i};
  LUBM_TRY(emit_name(me));
  // Separate statements fix the order of the draws, which the evaluation order of function
  // arguments would not.
  const std::uint32_t u1 = random_.uniform_below(kDegreeUniversities);
  const std::uint32_t u2 = random_.uniform_below(kDegreeUniversities);
  const std::uint32_t u3 = random_.uniform_below(kDegreeUniversities);
  LUBM_TRY(emit_degree(LubmProperty::undergraduateDegreeFrom, u1));
  LUBM_TRY(emit_degree(LubmProperty::mastersDegreeFrom, u2));
  LUBM_TRY(emit_degree(LubmProperty::doctoralDegreeFrom, u3));
  record_alumnus(u1, me);
  record_alumnus(u2, me);
  record_alumnus(u3, me);
  LUBM_TRY(emit_department_link(LubmProperty::worksFor));
  return emit_email_and_telephone(me);
}

// Gives the faculty member of the open section its courses, undergraduate before graduate. With
// the built-in sizes a department has at most 42 faculty taking at most 2 of each kind, so at most
// 84 of the 100 numbers in a pool are used.
SinkResult UniversityGenerator::assign_courses() {
  const LubmProfile& p = profile_;
  struct Kind {
    LubmRange per_faculty;
    // References, so that takes and additions made through the temporary Kind objects reach the
    // department's own pools and lists.
    CoursePool& pool;
    std::vector<std::uint32_t>& taught;
    LubmClass course;
  };
  for (const Kind& kind : {Kind{p.courses_per_faculty, course_pool_, taught_courses_, LubmClass::Course},
                           Kind{p.graduate_courses_per_faculty, graduate_course_pool_,
                                taught_graduate_courses_, LubmClass::GraduateCourse}}) {
    const std::uint32_t n = random_.draw_count(kind.per_faculty.min, kind.per_faculty.max);
    for (std::uint32_t t = 0; t < n; ++t) {
      const auto c = take_from_pool(kind.pool);
      // An empty pool leaves this member with fewer courses than drawn; it is not an error.
      if (!c) continue;
      LUBM_TRY(emit_entity(LubmProperty::teacherOf, {kind.course, *c}));
      kind.taught.push_back(*c);
    }
  }
  return {};
}

// Writes one professor's section. The publications are only recorded here; emit_publications
// writes them after the graduates have added theirs.
SinkResult UniversityGenerator::generate_professor(LubmClass kind, std::uint32_t i,
                                                   LubmRange publications, bool head) {
  entity_iri(subject_, department_, {kind, i});
  LUBM_TRY(sink_.begin_section(kind, subject_));
  LUBM_TRY(add_faculty_common(kind, i));
  const std::uint32_t topic = random_.uniform_below(kResearchTopics);
  LUBM_TRY(emit_entity(LubmProperty::researchInterest, {LubmClass::Research, topic}));
  if (head) {
    // Chair is a further type for the same subject, beside the one stated when the section opened.
    LUBM_TRY(sink_.add_type(LubmClass::Chair));
    LUBM_TRY(emit_department_link(LubmProperty::headOf));
  }
  LUBM_TRY(assign_courses());
  record_publications({kind, i}, random_.draw_count(publications.min, publications.max));
  sink_.end_section();
  return {};
}

// Handles both kinds of student. All faculty of the department must come first, because the
// courses taken and the advisor are chosen from what they left in the taught lists and counts.
SinkResult UniversityGenerator::generate_student(LubmClass kind, std::uint32_t i) {
  const bool graduate = kind == LubmClass::GraduateStudent;
  const Member me{kind, i};
  entity_iri(subject_, department_, me);
  LUBM_TRY(sink_.begin_section(kind, subject_));
  LUBM_TRY(emit_name(me));
  LUBM_TRY(emit_department_link(LubmProperty::memberOf));
  LUBM_TRY(emit_email_and_telephone(me));
  if (graduate) {
    const std::uint32_t u = random_.uniform_below(kDegreeUniversities);
    LUBM_TRY(emit_degree(LubmProperty::undergraduateDegreeFrom, u));
    record_alumnus(u, me);
  }

  const LubmProfile& p = profile_;
  const LubmRange per_student = graduate ? p.courses_per_graduate : p.courses_per_undergraduate;
  const std::vector<std::uint32_t>& taught = graduate ? taught_graduate_courses_ : taught_courses_;
  const LubmClass course = graduate ? LubmClass::GraduateCourse : LubmClass::Course;
  const std::uint32_t k = random_.draw_count(per_student.min, per_student.max);
  const auto t = static_cast<std::uint32_t>(taught.size());
  // Without this test, t - 1 would wrap to the largest 32-bit number and the range to choose from
  // would be huge.
  if (t > 0) {
    random_.choose_distinct_into(std::min(k, t), 0, t - 1, choose_pool_, chosen_);
    for (const std::uint32_t q : chosen_) {
      // The chosen numbers are positions in the taught list, not course numbers. They are
      // distinct, so a student takes no course twice.
      LUBM_TRY(emit_entity(LubmProperty::takesCourse, {course, taught[q]}));
    }
  }

  const std::uint32_t one_in = graduate ? p.graduate_advisor_one_in : p.undergraduate_advisor_one_in;
  // The chance is drawn before the professor count is tested, so this draw is made even in a
  // department without professors. A bound of 5 gives an advisor to about one undergraduate in
  // five; a bound of 1 leaves only 0, so with professors present each graduate has one.
  if (random_.uniform_below(one_in) == 0 && professors() > 0) {
    LUBM_TRY(emit_entity(LubmProperty::advisor, professor_iri(random_.uniform_below(professors()))));
  }

  if (graduate) {
    const std::uint32_t n = random_.draw_count(p.graduate_publications.min, p.graduate_publications.max);
    for (std::uint32_t j = 0; j < n; ++j) {
      PublicationRecord record{me, j, false, {}};
      if (!publications_.empty()) {
        // The pick is over publications, not people, so an author with 20 entries is four times as
        // likely as one with 5. Earlier graduates and this graduate's own earlier entries are in
        // the list as well.
        const std::uint32_t q = random_.uniform_below(static_cast<std::uint32_t>(publications_.size()));
        record.has_coauthor = true;
        record.coauthor = publications_[q].owner;
      }
      // Added after the pick, so a publication cannot choose itself but can be chosen by the next
      // one.
      publications_.push_back(record);
    }
  }
  sink_.end_section();
  return {};
}

// Writes the sections of all members of one kind, numbered from 0 to the count drawn by
// begin_department. Kinds without a case produce nothing and count as success.
SinkResult UniversityGenerator::generate_members(LubmClass kind) {
  const LubmProfile& p = profile_;
  switch (kind) {
    case LubmClass::FullProfessor:
      for (std::uint32_t i = 0; i < full_; ++i) {
        // The chair is found by comparing numbers, so at most one full professor is marked as
        // head.
        LUBM_TRY(generate_professor(kind, i, p.full_professor_publications, i == chair_));
      }
      return {};
    case LubmClass::AssociateProfessor:
      for (std::uint32_t i = 0; i < associate_; ++i) {
        LUBM_TRY(generate_professor(kind, i, p.associate_professor_publications, false));
      }
      return {};
    case LubmClass::AssistantProfessor:
      for (std::uint32_t i = 0; i < assistant_; ++i) {
        LUBM_TRY(generate_professor(kind, i, p.assistant_professor_publications, false));
      }
      return {};
    case LubmClass::Lecturer:
      for (std::uint32_t i = 0; i < lecturers_; ++i) {
        entity_iri(subject_, department_, {kind, i});
        LUBM_TRY(sink_.begin_section(kind, subject_));
        LUBM_TRY(add_faculty_common(kind, i));
        LUBM_TRY(assign_courses());
        record_publications({kind, i}, random_.draw_count(p.lecturer_publications.min,
                                                          p.lecturer_publications.max));
        sink_.end_section();
      }
      return {};
    case LubmClass::UndergraduateStudent:
      for (std::uint32_t i = 0; i < undergraduates_; ++i) LUBM_TRY(generate_student(kind, i));
      return {};
    case LubmClass::GraduateStudent:
      for (std::uint32_t i = 0; i < graduates_; ++i) LUBM_TRY(generate_student(kind, i));
      return {};
    case LubmClass::ResearchGroup:
      for (std::uint32_t i = 0; i < research_groups_; ++i) {
        entity_iri(subject_, department_, {kind, i});
        LUBM_TRY(sink_.begin_section(kind, subject_));
        LUBM_TRY(emit_department_link(LubmProperty::subOrganizationOf));
        sink_.end_section();
      }
      return {};
    default:
      return {};
  }
}

// Writes the recorded publications, faculty's before graduates', and must run after the graduates
// are generated. Writing starts only when the list is complete, so nothing is added to it during
// the loop.
SinkResult UniversityGenerator::emit_publications() {
  for (const PublicationRecord& record : publications_) {
    publication_iri(subject_, record.owner, record.index);
    LUBM_TRY(sink_.begin_section(LubmClass::Publication, subject_));
    // Index 3 in department 2 is named "Publication3_2". The name leaves out the author, so
    // several authors' publications share it; the IRI tells them apart.
    value_.assign("Publication");
    append_number(value_, record.index);
    value_ += '_';
    append_number(value_, department_);
    LUBM_TRY(sink_.add_property(LubmProperty::name, value_, false));
    LUBM_TRY(emit_entity(LubmProperty::publicationAuthor, record.owner));
    if (record.has_coauthor) LUBM_TRY(emit_entity(LubmProperty::publicationAuthor, record.coauthor));
    sink_.end_section();
  }
  publications_.clear();
  return {};
}

// Describes only courses that were assigned to a teacher; numbers still in a pool get no section.
// Each number left its pool once, so no course is described twice.
SinkResult UniversityGenerator::emit_courses() {
  for (const auto& [taught, kind] : {std::pair{&taught_courses_, LubmClass::Course},
                                     std::pair{&taught_graduate_courses_, LubmClass::GraduateCourse}}) {
    for (const std::uint32_t c : *taught) {
      entity_iri(subject_, department_, {kind, c});
      LUBM_TRY(sink_.begin_section(kind, subject_));
      LUBM_TRY(emit_name({kind, c}));
      sink_.end_section();
    }
  }
  return {};
}

// Adds an assistant type to some graduates by opening a second section for subjects already
// described. All assistants come from one distinct selection, so no graduate is both a teaching
// and a research assistant.
SinkResult UniversityGenerator::emit_assistants() {
  const std::uint32_t t = teaching_assistants_;
  const std::uint32_t r = research_assistants_;
  const std::uint32_t g = graduates_;
  // Also keeps g - 1 below from wrapping when there are no graduates.
  if (t + r == 0 || g == 0) return {};
  random_.choose_distinct_into(std::min(g, t + r), 0, g - 1, choose_pool_, chosen_);
  for (std::size_t k = 0; k < chosen_.size(); ++k) {
    entity_iri(subject_, department_, {LubmClass::GraduateStudent, chosen_[k]});
    // The first t chosen become teaching assistants and the rest research assistants. With t = 20
    // and r = 25, positions 0 to 19 teach and 20 to 44 do research; were there too few graduates,
    // research assistants would be the ones missing.
    if (k < t) {
      LUBM_TRY(sink_.begin_section(LubmClass::TeachingAssistant, subject_));
      if (!taught_courses_.empty()) {
        const std::uint32_t at = random_.uniform_below(static_cast<std::uint32_t>(taught_courses_.size()));
        LUBM_TRY(emit_entity(LubmProperty::teachingAssistantOf, {LubmClass::Course, taught_courses_[at]}));
      }
    } else {
      LUBM_TRY(sink_.begin_section(LubmClass::ResearchAssistant, subject_));
    }
    sink_.end_section();
  }
  return {};
}

// Runs the whole university: the department count is the first draw, then each department is
// completed before the next begins, because begin_department discards its lists.
SinkResult UniversityGenerator::generate_university() {
  const LubmRange departments = profile_.departments_per_university;
  const std::uint32_t count = random_.draw_count(departments.min, departments.max);
  for (std::uint32_t d = 0; d < count; ++d) {
    department_ = d;
    begin_department();
    // The university is described once, ahead of its first department. This takes no draws, so it
    // does not disturb the sequence begun by begin_department.
    if (d == 0) {
      LUBM_TRY(sink_.begin_section(LubmClass::University, base_));
      LUBM_TRY(emit_name({LubmClass::University, university_}));
      sink_.end_section();
    }
    LUBM_TRY(sink_.begin_section(LubmClass::Department, department_iri_));
    LUBM_TRY(emit_name({LubmClass::Department, d}));
    value_.assign(base_);
    LUBM_TRY(sink_.add_property(LubmProperty::subOrganizationOf, value_, true));
    sink_.end_section();
    // The order matters: faculty fill the taught lists that students read, and both add
    // publications in the order that co-author draws rely on.
    for (const LubmClass kind : {LubmClass::FullProfessor, LubmClass::AssociateProfessor,
                                 LubmClass::AssistantProfessor, LubmClass::Lecturer,
                                 LubmClass::UndergraduateStudent, LubmClass::GraduateStudent,
                                 LubmClass::ResearchGroup}) {
      LUBM_TRY(generate_members(kind));
    }
    LUBM_TRY(emit_publications());
    LUBM_TRY(emit_courses());
    LUBM_TRY(emit_assistants());
  }
  for (const AlumnusRecord& alumnus : alumni_) {
    value_.clear();
    append_base_iri(value_, alumnus.university);
    entity_iri(subject_, alumnus.department, alumnus.person);
    // The roles of the buffers are swapped here: value_ holds the degree university as subject,
    // subject_ the person as object. add_triple is used because no section is open for that
    // university.
    LUBM_TRY(sink_.add_triple(value_, lubm_iri(LubmProperty::hasAlumnus), subject_, true));
  }
  return {};
}

// Goes through the classes by numeric value, which relies on the enumerators running from 0 to
// kLubmClassCount - 1 without gaps. A class without a superclass adds no statement.
SinkResult lubm_schema_triples(TripleSink& sink) {
  for (std::size_t i = 0; i < kLubmClassCount; ++i) {
    const auto c = static_cast<LubmClass>(i);
    if (const auto super = superclass(c)) {
      LUBM_TRY(sink.add_triple(lubm_iri(c), kRdfsSubClassOf, lubm_iri(*super), true));
    }
  }
  return {};
}

}  // namespace

SinkResult generate_lubm(const LubmParams& params, TripleSink& sink) {
  LUBM_TRY(lubm_schema_triples(sink));
  for (std::uint32_t k = 0; k < params.universities; ++k) {
    // A new generator for each number keeps random state and alumni from passing between
    // universities. Starting at 10 with 3 universities gives 10, 11 and 12; with 0 universities
    // only the schema statements are emitted.
    UniversityGenerator generator(params.seed, params.first_university + k, params.universities, sink);
    LUBM_TRY(generator.generate_university());
  }
  return {};
}

std::expected<std::uint64_t, WriteError> write_lubm_ntriples(const LubmParams& params,
                                                             ByteWriter& writer) {
  NTriplesSink sink(writer);
  if (auto done = generate_lubm(params, sink); !done) return std::unexpected(std::move(done.error()));
  // The count includes the schema lines. Success means that the writer took them all; one that
  // buffers, such as FileWriter, still needs its own flush.
  return sink.count();
}

QuadSink generate_lubm_quads(const LubmParams& params) {
  QuadSink sink = new_quad_sink();
  // The quad sink has no failure path.
  (void)generate_lubm(params, sink);
  return sink;
}

}  // namespace zinq::test_data
