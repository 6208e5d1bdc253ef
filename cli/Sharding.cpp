/*
 * Works out one task's share of an input list in two steps. resolveShard settles the index and the
 * count separately, each from its argument first and then from scheduler variables read through
 * the lookup it is given, and checks them as a pair. shardPositions then replays the whole deal
 * for that pair and keeps only this share's positions, so tasks agree without exchanging anything.
 */
#include "cli/Sharding.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace veltran::cli {

namespace {

int64_t integerVariable(const EnvironmentLookup& environment, const std::string& name) {
  std::string value = environment(name).value_or("");
  try {
    size_t used = 0;
    // stoll stops at the first character it cannot use: "4x" gives 4 with used 1 of 2 and falls
    // through to the throw below. Empty and overflowing values throw here and end at the same
    // message.
    int64_t number = std::stoll(value, &used);
    if (used == value.size()) return number;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument(name + " is \"" + value + "\", not a whole number");
}

// The task's place in a Slurm array, whose ids need not start at 0 (--array=1-10, or 0-20:2).
std::optional<int64_t> slurmIndex(const EnvironmentLookup& environment) {
  if (!environment("SLURM_ARRAY_TASK_ID")) return std::nullopt;
  int64_t id = integerVariable(environment, "SLURM_ARRAY_TASK_ID");
  int64_t first = environment("SLURM_ARRAY_TASK_MIN") ? integerVariable(environment, "SLURM_ARRAY_TASK_MIN") : 0;
  int64_t step = environment("SLURM_ARRAY_TASK_STEP") ? integerVariable(environment, "SLURM_ARRAY_TASK_STEP") : 1;
  // The step is tested first because a zero step would make the remainder undefined.
  if (step < 1 || (id - first) % step != 0)
    throw std::invalid_argument("the Slurm array ids are not evenly spaced; give --shard-index and --shard-count");
  // With ids 0-20:2, id 6 gives (6 - 0) / 2 = 3. An id below the minimum gives a negative index,
  // which resolveShard rejects.
  return (id - first) / step;
}

}  // namespace

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

Shard resolveShard(std::optional<int64_t> index, std::optional<int64_t> count, const EnvironmentLookup& environment) {
  if (!index) index = slurmIndex(environment);
  if (!index && environment("JOB_COMPLETION_INDEX")) index = integerVariable(environment, "JOB_COMPLETION_INDEX");
  if (!count && environment("SLURM_ARRAY_TASK_COUNT") && environment("SLURM_ARRAY_TASK_ID"))
    count = integerVariable(environment, "SLURM_ARRAY_TASK_COUNT");
  if (!index && !count) return {};
  if (!count) throw std::invalid_argument("the shard count is unknown; give --shard-count (the job's number of tasks)");
  if (!index) throw std::invalid_argument("the shard index is unknown; give --shard-index");
  if (*count < 1 || *index < 0 || *index >= *count)
    throw std::invalid_argument("shard index " + std::to_string(*index) + " is outside 0.." +
                                std::to_string(*count - 1) + " for " + std::to_string(*count) + " shards");
  return {*index, *count};
}

std::vector<size_t> shardPositions(const std::vector<uintmax_t>& sizes, const Shard& shard) {
  std::vector<size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable, so that equal sizes have one possible order and every task deals alike.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  // Bytes first, then files, so that empty or unreadable inputs are dealt round the shares too. Shares
  // beyond the number of inputs never receive one, so only that many are weighed.
  std::vector<std::pair<uintmax_t, size_t>> load(std::min(size_t(shard.count), sizes.size()));
  std::vector<size_t> mine;
  for (size_t position : order) {
    // Pairs compare bytes before files, and min_element returns the first smallest. Sizes {5, 9,
    // 4, 4} over two shares: 9 goes to share 0, 5 and the first 4 to share 1, then at 9 bytes each
    // the last 4 goes to share 0, which has fewer files.
    size_t lightest = size_t(std::min_element(load.begin(), load.end()) - load.begin());
    load[lightest].first += sizes[position];
    load[lightest].second += 1;
    if (int64_t(lightest) == shard.index) mine.push_back(position);
  }
  std::sort(mine.begin(), mine.end());
  return mine;
}

}  // namespace veltran::cli
