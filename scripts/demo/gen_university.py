#!/usr/bin/env python3
"""Writes a generated university document (Turtle) of about the given number of triples:
departments, faculty, students, courses, with types, names, e-mails and links between them,
shaped like the usual university benchmark data. Deterministic for a given size.

Usage: gen_university.py TRIPLES OUT.ttl
"""
import random
import sys


def main() -> None:
    target = int(sys.argv[1])
    out = open(sys.argv[2], "w", encoding="utf-8")
    rnd = random.Random(47)
    ub = "http://zinq.example/university#"
    out.write(f"@prefix ub: <{ub}> .\n@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n\n")
    written = 0
    dept = 0
    while written < target:
        d = f"<http://www.Department{dept}.University0.edu>"
        base = f"http://www.Department{dept}.University0.edu/"
        out.write(f'{d} a ub:Department ; ub:name "Department{dept}" ; ub:subOrganizationOf <http://www.University0.edu> .\n')
        written += 3
        courses = [f"<{base}Course{i}>" for i in range(60)]
        for i, c in enumerate(courses):
            out.write(f'{c} a ub:Course ; ub:name "Course{i}" .\n')
            written += 2
        faculty = []
        for i in range(40):
            f = f"<{base}Professor{i}>"
            faculty.append(f)
            out.write(f'{f} a ub:FullProfessor ; ub:name "Professor{i}" ; ub:worksFor {d} ; '
                      f'ub:emailAddress "Professor{i}@Department{dept}.University0.edu" ; '
                      f'ub:telephone "xxx-xxx-{i:04d}" ; ub:teacherOf {courses[i]} , {courses[i + 20]} ; '
                      f'ub:doctoralDegreeFrom <http://www.University{rnd.randrange(1000)}.edu> .\n')
            written += 8
        for i in range(600):
            s = f"<{base}Student{i}>"
            taken = rnd.sample(courses, 3)
            out.write(f'{s} a ub:UndergraduateStudent ; ub:name "Student{i}" ; ub:memberOf {d} ; '
                      f'ub:emailAddress "Student{i}@Department{dept}.University0.edu" ; '
                      f'ub:advisor {rnd.choice(faculty)} ; ub:takesCourse {taken[0]} , {taken[1]} , {taken[2]} .\n')
            written += 8
        dept += 1
    out.close()
    print(written)


if __name__ == "__main__":
    main()
