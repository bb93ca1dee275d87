// Work cut into a few parts run side by side: part 0 on the calling thread, the others on the
// process's shared worker threads, all done when run_parts returns. Parts must touch disjoint
// things. Any thread may call it at once with others, and a part may call it again: the caller
// runs itself whatever part no worker has begun, so a call never waits on a worker that is
// busy elsewhere, and with no worker to be had every part runs on the caller, one after
// another.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace zinq::core {

namespace detail {

// Runs call(context, t) for every t below parts, as run_parts says. The workers start on first
// use, at most one fewer than the hardware threads, and stay for the life of the process.
// Rethrows the first exception a part threw, once every part is done.
void run_parts_shared(std::size_t parts, void (*call)(void* context, std::size_t part),
                      void* context);

}  // namespace detail

// part(t) for every t below `parts`, side by side, all done on return. If parts throw, the
// other parts still run to their end and the first exception caught is rethrown here.
template <class Part>
void run_parts(std::size_t parts, Part&& part) {
  if (parts == 0) return;
  if (parts == 1) {
    part(0);
    return;
  }
  using Held = std::remove_reference_t<Part>;
  detail::run_parts_shared(
      parts, [](void* held, std::size_t t) { (*static_cast<Held*>(held))(t); },
      const_cast<void*>(static_cast<const void*>(std::addressof(part))));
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
