// How the program's own process holds the memory it frees. The program lives for days with
// its panel hidden, and most of what it allocates is short-lived (a served page file, a
// request's body, a view's text): the allocator is told to keep that from lingering.
//
//   kestrova_shell::shape_allocator();   // first thing in main, before any thread
//   ...
//   kestrova_shell::give_back_free_memory();  // once the page has loaded, after each hide
#pragma once

namespace kestrova_shell {

// Few allocator arenas for the whole process, and large blocks always mapped on their own,
// so that freeing one returns it to the system. Call before any thread starts. A setting the
// user made through glibc's own variables (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_ or
// GLIBC_TUNABLES) is kept.
void shape_allocator();

// Returns the pages the allocator holds free to the system. Cheap (a walk over the free
// lists); call when a burst of work has just ended.
void give_back_free_memory();

}  // namespace kestrova_shell
