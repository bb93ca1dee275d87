// mimalloc's settings for the programs that link it (cmake/ZinqAllocator.cmake).
//
// mimalloc gives pages that fell free back to the system 25 ms later by default. A load or an
// update frees much of its working memory between phases and takes as much again moments
// later; with the short delay every phase faults its pages in afresh and mimalloc rebuilds
// their free lists, which costs more than the faster malloc saves. Kept for a second, the
// memory serves the next phase and still goes back once the program is idle. A
// MIMALLOC_DECOMMIT_DELAY set in the environment still wins.
#include <mimalloc.h>

#include <cstdlib>

namespace {

struct MimallocSettings {
  MimallocSettings() {
    if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr) {
      mi_option_set(mi_option_decommit_delay, 1000);
    }
  }
};

const MimallocSettings settings;

}  // namespace
