// The desk posture pipeline over a generated hour at a desk (about 90,000 samples at 25 Hz):
// time per sample on one core, and heap allocations per sample once the desk is running.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>

#include <benchmark/benchmark.h>

#include "figure.hpp"
#include "kestrova_core/posture/desk.hpp"
#include "kestrova_motion_trace/generator.hpp"

namespace {

// Running total of heap allocations, read before and after a stretch of work so that the
// difference is that stretch's count. Frees do not lower it.
std::atomic<std::size_t> allocations{0};

// Relaxed order is enough because the counter orders no other data; only its total matters.
void* allocate(std::size_t size, std::size_t alignment) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // `aligned_alloc` wants a size that is a multiple of the alignment, so the size is rounded up:
  // 100 bytes at alignment 64 become 128. A plain request for 0 bytes asks for 1, since
  // `malloc(0)` may return null and would then be taken for a failure.
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every allocation of the process goes through here, so the benchmark can count them.
void* operator new(std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, std::size_t(alignment));
}
// `free` accepts memory from both `malloc` and `aligned_alloc`, so every form of delete can share
// it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using kestrova_core::posture::Desk;
using kestrova_core::posture::DeskOutput;
using kestrova_core::posture::HeadSample;

constexpr int kRuns = 7;
constexpr double kWarmUp = 600;  // s of the trace before allocations are counted
constexpr std::int64_t kWall = 1'700'000'000'000;

// Wall-clock milliseconds for a sample, derived from its trace time so that runs repeat exactly:
// 2.5 s after `start` gives `kWall` + 2500.
std::int64_t wall(const HeadSample& s, double start) {
  return kWall + std::int64_t((s.time - start) * 1000);
}

void feed(Desk& desk, const HeadSample* begin, const HeadSample* end, double start) {
  for (const HeadSample* s = begin; s != end; ++s) {
    DeskOutput out = desk.process(*s, wall(*s, start));
    // Keeps the compiler from dropping work whose result nobody reads.
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

int main() {
  const auto scenario = *kestrova_motion_trace::scenario("hour", 1);
  const auto samples = kestrova_motion_trace::generate(scenario);
  const HeadSample* first = samples.data();
  const HeadSample* last = first + samples.size();

  double best = std::numeric_limits<double>::infinity();
  for (int run = 0; run < kRuns; ++run) {
    // Each run starts from a fresh desk, made before the clock starts, so no state carries over.
    Desk desk = Desk::to_calibrate();
    const auto started = std::chrono::steady_clock::now();
    feed(desk, first, last, scenario.start);
    const std::chrono::duration<double, std::nano> took =
        std::chrono::steady_clock::now() - started;
    benchmark::DoNotOptimize(desk);
    // Interference from the machine only adds time, so the fastest run is the closest to the true
    // cost.
    best = std::min(best, took.count());
  }
  kestrova_bench::figure("posture.desk_ns_per_sample", best / double(samples.size()), "ns");

  Desk desk = Desk::to_calibrate();
  const HeadSample* running = std::find_if(
      first, last, [&](const HeadSample& s) { return s.time - scenario.start >= kWarmUp; });
  feed(desk, first, running, scenario.start);
  // Read after the warm-up, which leaves out the trace's own storage and whatever the desk
  // allocates while settling.
  const std::size_t before = allocations.load();
  feed(desk, running, last, scenario.start);
  const std::size_t counted = allocations.load() - before;
  // The divisor is only the samples fed after the warm-up, matching the span counted.
  kestrova_bench::figure("posture.desk_allocs_per_sample", double(counted) / double(last - running),
                         "allocs");
  return 0;
}
