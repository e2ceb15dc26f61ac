#include "kestrova_shell/memory.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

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

// Whether the user chose this allocator setting through glibc's own variables: `variable`,
// or `tunable` in GLIBC_TUNABLES.
bool user_set(const char* variable, std::string_view tunable) {
  if (std::getenv(variable)) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables && std::string_view(tunables).find(tunable) != std::string_view::npos;
}

}  // namespace

void shape_allocator() {
  if (!user_set("MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) mallopt(M_ARENA_MAX, kArenas);
  if (!user_set("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"))
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

void give_back_free_memory() { malloc_trim(0); }

}  // namespace kestrova_shell
