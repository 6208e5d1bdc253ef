// The machine's memory read bandwidth, STREAM-style: threads summing disjoint slices of one buffer far
// larger than the last-level cache, so every byte comes from memory. A decoder step reads its weights
// once and is bound by this rate: bench/peers/run_peers.sh divides a step's bytes by it to get the
// step's floor. Each pass starts all threads together and ends when the last one finishes; the figure
// is the buffer's bytes over the pass's wall time, the best and the median of the passes.
// Usage: MemoryBandwidthProbe [--threads N] [--passes N]   (prints JSON)
#include <emmintrin.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// At least 16 times a last-level cache of up to 64 MB; a larger cache (glibc reports the sum over all
// of a processor's core complexes on some) gets 4 times its size.
constexpr size_t kMinimumBufferBytes = size_t(1) << 30;
constexpr size_t kCacheMultiple = 4;
constexpr size_t kLineBytes = 64;

size_t bufferBytes() {
  const long lastLevel = std::max(0L, sysconf(_SC_LEVEL3_CACHE_SIZE));
  return std::max(kMinimumBufferBytes, kCacheMultiple * static_cast<size_t>(lastLevel));
}

// The sum of the 64-bit words of [begin, begin + size), four 16-byte loads in flight per line.
// Requires: begin 64-byte aligned, size a multiple of 64.
uint64_t sumWords(const std::byte* begin, size_t size) {
  __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
  for (const std::byte* p = begin; p < begin + size; p += kLineBytes) {
    a = _mm_add_epi64(a, _mm_load_si128(reinterpret_cast<const __m128i*>(p)));
    b = _mm_add_epi64(b, _mm_load_si128(reinterpret_cast<const __m128i*>(p + 16)));
    c = _mm_add_epi64(c, _mm_load_si128(reinterpret_cast<const __m128i*>(p + 32)));
    d = _mm_add_epi64(d, _mm_load_si128(reinterpret_cast<const __m128i*>(p + 48)));
  }
  const __m128i sum = _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(c, d));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(sum)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
}

int option(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t threads = static_cast<size_t>(option(argc, argv, "--threads", 2));
  const int passes = option(argc, argv, "--passes", 20);
  const size_t slice = bufferBytes() / threads / kLineBytes * kLineBytes, size = slice * threads;
  std::unique_ptr<std::byte, decltype(&std::free)> buffer(static_cast<std::byte*>(std::aligned_alloc(kLineBytes, size)),
                                                          &std::free);
  if (!buffer) {
    std::fprintf(stderr, "MemoryBandwidthProbe: cannot allocate %zu bytes\n", size);
    return 1;
  }

  // Pass 0 writes the slices (every page resident before timing); passes 1.. read them.
  std::barrier start(static_cast<std::ptrdiff_t>(threads + 1)), end(static_cast<std::ptrdiff_t>(threads + 1));
  std::vector<uint64_t> sums(threads);
  std::vector<std::jthread> workers;
  for (size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      std::byte* mine = buffer.get() + t * slice;
      for (int pass = 0; pass <= passes; ++pass) {
        start.arrive_and_wait();
        if (pass == 0) std::memset(mine, static_cast<int>(t + 1), slice);
        else sums[t] += sumWords(mine, slice);
        end.arrive_and_wait();
      }
    });
  std::vector<double> seconds;
  for (int pass = 0; pass <= passes; ++pass) {
    const auto began = std::chrono::steady_clock::now();
    start.arrive_and_wait();
    end.arrive_and_wait();
    if (pass > 0) seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  workers.clear();
  std::sort(seconds.begin(), seconds.end());
  uint64_t check = 0;
  for (uint64_t sum : sums) check ^= sum;  // printed, so the reads cannot be dropped
  std::printf("{\"threads\": %zu, \"buffer_bytes\": %zu, \"passes\": %d, \"best_bytes_per_second\": %.6g, "
              "\"median_bytes_per_second\": %.6g, \"checksum\": %llu}\n",
              threads, size, passes, double(size) / seconds.front(), double(size) / seconds[seconds.size() / 2],
              static_cast<unsigned long long>(check));
  return 0;
}
