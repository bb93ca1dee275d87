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

}  // namespace zinq::core
