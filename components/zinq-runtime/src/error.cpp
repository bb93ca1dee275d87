#include "zinq/runtime/error.hpp"

namespace zinq::runtime {

std::string RuntimeError::to_string() const {
  switch (kind_) {
    case Kind::kTaskFailed:
      return "task failed: " + detail_;
    case Kind::kTaskCancelled:
      return "task cancelled";
    case Kind::kBlockingFailed:
      // The storage layer composes its own messages around exactly this text.
      return "background task failed";
    case Kind::kChannelClosed:
      return "channel closed";
    case Kind::kOneshotDropped:
      return "sender dropped without a value";
    case Kind::kSemaphoreClosed:
      return "semaphore closed";
    case Kind::kPoisoned:
      return detail_.empty() ? std::string("lock poisoned") : detail_ + " lock poisoned";
    case Kind::kTimeout:
      return "deadline elapsed";
  }
  return "runtime error";
}

}  // namespace zinq::runtime
