// Work cut into a few parts run side by side: part 0 on the calling thread, the others on
// threads of their own (here, one after another, when no thread can be had), all done when
// run_parts returns. Parts must touch disjoint things.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace zinq::core {

template <class Part>
void run_parts(std::size_t parts, Part&& part) {
  std::vector<std::jthread> threads;
  if (parts > 1) threads.reserve(parts - 1);
  for (std::size_t t = 1; t < parts; ++t) {
    try {
      threads.emplace_back([&part, t] { part(t); });
    } catch (const std::system_error&) {
      part(t);
    }
  }
  if (parts > 0) part(0);
}

// body(i) for every i below n, the range cut into `parts` consecutive runs that run_parts runs
// side by side. Bodies of different i must touch disjoint things.
template <class Body>
void for_each_in_parts(std::size_t n, std::size_t parts, Body&& body) {
  run_parts(parts, [&](std::size_t t) {
    for (std::size_t i = n * t / parts; i < n * (t + 1) / parts; ++i) body(i);
  });
}

}  // namespace zinq::core
