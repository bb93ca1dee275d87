/*
 * Turns an error's kind into fixed text, adding the stored detail only for failed tasks and
 * poisoned locks.
 */
#include "zinq/runtime/error.hpp"

namespace zinq::runtime {

std::string RuntimeError::to_string() const {
  switch (kind_) {
    case Kind::TaskFailed:
      return "task failed: " + detail_;
    case Kind::TaskCancelled:
      return "task cancelled";
    case Kind::BlockingFailed:
      // The storage layer composes its own messages around exactly this text.
      return "background task failed";
    case Kind::ChannelClosed:
      return "channel closed";
    case Kind::OneshotDropped:
      return "sender dropped without a value";
    case Kind::SemaphoreClosed:
      return "semaphore closed";
    case Kind::Poisoned:
      // A detail of "ring buffer" gives "ring buffer lock poisoned"; an empty one must not leave a
      // leading space.
      return detail_.empty() ? std::string("lock poisoned") : detail_ + " lock poisoned";
    case Kind::Timeout:
      return "deadline elapsed";
  }
  // Reached only if kind_ holds a value outside the cases above.
  return "runtime error";
}

}  // namespace zinq::runtime
