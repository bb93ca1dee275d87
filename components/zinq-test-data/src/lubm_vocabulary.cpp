/*
 * Maps the class and property enumerators to their local names, full IRIs and superclasses, and
 * forms the addresses of the numbered universities. Lookups index constant tables by the
 * enumerator's numeric value, so the tables and the enums have to keep the same order. The full
 * IRIs are built from the name tables on first use and then kept.
 */
#include <zinq/test_data/lubm_vocabulary.hpp>

#include <array>

namespace zinq::test_data {

namespace {

// A name left out of the list would still compile and leave an empty view at the end of the array.
constexpr std::array<std::string_view, kLubmClassCount> kClassNames = {
    "University", "Department", "Faculty", "Professor", "FullProfessor", "AssociateProfessor",
    "AssistantProfessor", "Lecturer", "Student", "UndergraduateStudent", "GraduateStudent",
    "TeachingAssistant", "ResearchAssistant", "Course", "GraduateCourse", "Publication", "Chair",
    "Research", "ResearchGroup", "Person",
};

constexpr std::array<std::string_view, kLubmPropertyCount> kPropertyNames = {
    "name", "takesCourse", "teacherOf", "undergraduateDegreeFrom", "mastersDegreeFrom",
    "doctoralDegreeFrom", "advisor", "memberOf", "publicationAuthor", "headOf",
    "teachingAssistantOf", "researchInterest", "emailAddress", "telephone", "subOrganizationOf",
    "worksFor", "hasAlumnus",
};

constexpr std::optional<LubmClass> kNone;
// Runs parallel to kClassNames: position 4, FullProfessor, holds Professor, whose own entry at
// position 3 holds Faculty. Only the direct parent is stored, so a caller wanting all ancestors
// has to repeat the lookup.
constexpr std::array<std::optional<LubmClass>, kLubmClassCount> kSuperclasses = {
    kNone, kNone, LubmClass::Person, LubmClass::Faculty, LubmClass::Professor,
    LubmClass::Professor, LubmClass::Professor, LubmClass::Faculty, LubmClass::Person,
    LubmClass::Student, LubmClass::Student, kNone, kNone, kNone, LubmClass::Course, kNone,
    LubmClass::Professor, kNone, kNone, kNone,
};

template <std::size_t N>
std::array<std::string, N> namespaced(const std::array<std::string_view, N>& names) {
  std::array<std::string, N> iris;
  for (std::size_t i = 0; i < N; ++i) iris[i] = std::string(kUnivBenchNamespace) + std::string(names[i]);
  return iris;
}

}  // namespace

std::string_view local_name(LubmClass c) { return kClassNames[static_cast<std::size_t>(c)]; }
std::string_view local_name(LubmProperty p) { return kPropertyNames[static_cast<std::size_t>(p)]; }

std::optional<LubmClass> superclass(LubmClass c) {
  return kSuperclasses[static_cast<std::size_t>(c)];
}

std::string_view lubm_iri(LubmClass c) {
  // The array is static because the function returns a view into its strings, which therefore stay
  // valid until the program exits.
  static const auto iris = namespaced(kClassNames);
  return iris[static_cast<std::size_t>(c)];
}

std::string_view lubm_iri(LubmProperty p) {
  static const auto iris = namespaced(kPropertyNames);
  return iris[static_cast<std::size_t>(p)];
}

std::string university_base_iri(std::uint32_t university) {
  return "http://" + university_mail_domain(university);
}

std::string university_mail_domain(std::uint32_t university) {
  return "www.University" + std::to_string(university) + ".edu";
}

}  // namespace zinq::test_data
