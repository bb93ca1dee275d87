// mimalloc's settings for the programs that link it (cmake/ZinqAllocator.cmake).
//
// mimalloc gives pages that fell free back to the system 25 ms later by default. A load or an
// update frees much of its working memory between phases and takes as much again moments
// later; with the short delay every phase faults its pages in afresh and mimalloc rebuilds
// their free lists, which costs more than the faster malloc saves. Kept for a second, the
// memory serves the next phase and still goes back once the program is idle. A
// MIMALLOC_DECOMMIT_DELAY set in the environment still wins.
//
// Large loads and updates take hundreds of megabytes of fresh memory at once (pattern lists,
// index runs, page buffers), and with 4 KiB pages the first write to each page is a fault of
// its own: on virtual machines these faults cost more than the work that fills the memory.
// Asking for 2 MiB pages where the kernel has them (transparent huge pages on request, the
// Debian default) takes one fault per 2 MiB instead of 512; it costs some more resident
// memory, as a large page is held whole. MIMALLOC_LARGE_OS_PAGES=0 in the environment turns it
// off.
#include <mimalloc.h>

#include <cstdlib>

namespace {

struct MimallocSettings {
  MimallocSettings() {
    if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr) {
      mi_option_set(mi_option_decommit_delay, 1000);
    }
    if (std::getenv("MIMALLOC_LARGE_OS_PAGES") == nullptr) {
      mi_option_enable(mi_option_large_os_pages);
    }
  }
};

const MimallocSettings settings;

}  // namespace
