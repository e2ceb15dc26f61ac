#include "kestrova_shell/memory.hpp"

#include <malloc.h>

namespace kestrova_shell {
namespace {

// glibc gives each thread that allocates an arena of its own, up to eight per core, and each
// keeps its freed pages. The program's threads are few and mostly asleep: two arenas serve
// them without contention.
constexpr int kArenas = 2;
// Blocks from this size up get mappings of their own, unmapped when freed. glibc's default
// starts here but raises itself to the largest block freed so far, after which served page
// files and request bodies left holes in the heap that it never gave back; a fixed value
// keeps it from rising.
constexpr int kOwnMappingBytes = 128 * 1024;

}  // namespace

void shape_allocator() {
  mallopt(M_ARENA_MAX, kArenas);
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

void give_back_free_memory() { malloc_trim(0); }

}  // namespace kestrova_shell
