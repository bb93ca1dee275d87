// The LUBM vocabulary: the 20 classes and 17 properties the generator names by number, their
// IRIs under the univ-bench namespace, and the IRIs that embed a university's number.
//
// The namespace is the published univ-bench ontology's, so the LUBM queries run unchanged
// against the generated data. All functions are pure; the returned texts are constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zinq::test_data {

inline constexpr std::string_view kUnivBenchNamespace =
    "http://swat.cse.lehigh.edu/onto/univ-bench.owl#";
// The namespace of the annotation properties of the lubm-star data (yearAwarded, since, grade),
// which the star queries bind to the prefix ubs:. It is the system's own.
inline constexpr std::string_view kUnivBenchStarNamespace =
    "https://zinq.dev/onto/univ-bench-star#";
inline constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
inline constexpr std::string_view kRdfsSubClassOf =
    "http://www.w3.org/2000/01/rdf-schema#subClassOf";

enum class LubmClass : std::uint8_t {
  University, Department, Faculty, Professor, FullProfessor, AssociateProfessor,
  AssistantProfessor, Lecturer, Student, UndergraduateStudent, GraduateStudent,
  TeachingAssistant, ResearchAssistant, Course, GraduateCourse, Publication, Chair, Research,
  ResearchGroup, Person,
};
inline constexpr std::size_t kLubmClassCount = 20;

enum class LubmProperty : std::uint8_t {
  name, takesCourse, teacherOf, undergraduateDegreeFrom, mastersDegreeFrom, doctoralDegreeFrom,
  advisor, memberOf, publicationAuthor, headOf, teachingAssistantOf, researchInterest,
  emailAddress, telephone, subOrganizationOf, worksFor, hasAlumnus,
};
inline constexpr std::size_t kLubmPropertyCount = 17;

[[nodiscard]] std::string_view local_name(LubmClass c);
[[nodiscard]] std::string_view local_name(LubmProperty p);
// The class's one superclass in the generator's hierarchy, if it has one.
[[nodiscard]] std::optional<LubmClass> superclass(LubmClass c);
// The namespace followed by the local name.
[[nodiscard]] std::string_view lubm_iri(LubmClass c);
[[nodiscard]] std::string_view lubm_iri(LubmProperty p);

// "http://www.University<U>.edu": university U's own IRI and the base of every IRI minted in
// it; no trailing "/".
[[nodiscard]] std::string university_base_iri(std::uint32_t university);
// The host part of the base IRI, "www.University<U>.edu": the domain of the e-mail addresses.
[[nodiscard]] std::string university_mail_domain(std::uint32_t university);

}  // namespace zinq::test_data
