// LubmProfile: the built-in sizes of the generated universities, 42 fixed numbers. A range is
// read with LubmRandom::draw_count: its min when min >= max, otherwise a uniform draw in
// [min, max]. `LubmProfile{}` is the built-in profile; no option changes it.
#pragma once

#include <cstdint>

namespace zinq::test_data {

struct LubmRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  friend bool operator==(const LubmRange&, const LubmRange&) = default;
};

struct LubmProfile {
  LubmRange departments_per_university{15, 25};
  // Faculty of each kind, per department.
  LubmRange full_professors{7, 10};
  LubmRange associate_professors{10, 14};
  LubmRange assistant_professors{8, 11};
  LubmRange lecturers{5, 7};
  // Students per faculty member: both bounds are multiplied by the department's faculty count.
  LubmRange undergraduates_per_faculty{8, 14};
  LubmRange graduates_per_faculty{3, 4};
  // Divisors of the graduate count G: teaching assistants range over [G/max, G/min] and
  // research assistants likewise (floored; a divisor of 0 gives a bound of 0).
  LubmRange graduates_per_teaching_assistant{4, 5};
  LubmRange graduates_per_research_assistant{3, 4};
  // A student has an advisor when a draw in [0, one_in) is 0; both must be at least 1.
  std::uint32_t undergraduate_advisor_one_in = 5;
  std::uint32_t graduate_advisor_one_in = 1;
  LubmRange courses_per_faculty{1, 2};
  LubmRange graduate_courses_per_faculty{1, 2};
  LubmRange courses_per_undergraduate{2, 4};
  LubmRange courses_per_graduate{1, 3};
  // Sizes of a department's two course pools.
  std::uint32_t courses_per_department = 100;
  std::uint32_t graduate_courses_per_department = 100;
  LubmRange research_groups{10, 20};
  // Publications per author.
  LubmRange full_professor_publications{15, 20};
  LubmRange associate_professor_publications{10, 18};
  LubmRange assistant_professor_publications{5, 10};
  LubmRange lecturer_publications{0, 5};
  LubmRange graduate_publications{0, 5};

  friend bool operator==(const LubmProfile&, const LubmProfile&) = default;
};

}  // namespace zinq::test_data
