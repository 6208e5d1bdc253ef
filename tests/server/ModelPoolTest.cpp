// The server's resident models: which names a request may use, loading on demand with the least
// recently used model leaving first, one load at a time per model, and failed loads not remembered.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "server/ApiError.h"
#include "server/ModelPool.h"

namespace {

using veltran::Veltran;
using veltran::server::ApiError;
using veltran::server::ModelPool;

// An engine without models: the pool only holds engines, it never runs them.
std::shared_ptr<Veltran> emptyEngine() {
  veltran::VeltranConfig config;
  // With download and load both off, an engine can be made without model files or a network.
  config.download = false;
  config.load = false;
  config.verbose = false;
  return std::make_shared<Veltran>(config);
}

class ModelPoolTest : public ::testing::Test {
 protected:
  // The default loader notes each id in loads_, in order, so a test can tell a load from a reuse.
  // It captures the fixture, so the pool must not outlive the test. A test that passes its own
  // loader leaves loads_ empty.
  ModelPool pool(size_t maxModels, ModelPool::Loader loader = nullptr) {
    if (!loader)
      loader = [this](const std::string& id, std::stop_token) {
        loads_.push_back(id);
        return emptyEngine();
      };
    // The start model is resident from the beginning with an engine of its own: it takes one of
    // the maxModels places but does not appear in loads_.
    return ModelPool("demo-en", emptyEngine(), loader, maxModels);
  }
  std::vector<std::string> loads_;
};

TEST_F(ModelPoolTest, ResolvesTheNamesAModelMayHave) {
  ModelPool models = pool(1);
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"whisper-1", "demo-en"}, {"demo-en", "demo-en"}, {"tiny", "tiny"}, {"large-v3-turbo", "large-v3-turbo"},
      {"openai/whisper-small", "openai/whisper-small"}, {"openai_whisper-base", "openai_whisper-base"}};
  // Only "whisper-1" is an alias, here for the start model; the other names resolve to themselves.
  for (const auto& [name, id] : accepted) EXPECT_EQ(models.resolve(name), id) << name;
  for (const std::string& name : std::vector<std::string>{"", "../secrets", "/etc/passwd", "a/b/c", "owner/", "/name", ".hidden", "two words",
                                  "a..b", "tiny\n", std::string(201, 'a')}) {
    try {
      models.resolve(name);
      ADD_FAILURE() << "accepted \"" << name << "\"";
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), 404);
      EXPECT_EQ(error.code(), "model_not_found");
    }
  }
}

TEST_F(ModelPoolTest, KeepsTheMostRecentlyUsedModels) {
  ModelPool models = pool(2);
  // With two places, the residents go, newest first: a, demo-en; then b, a; then a, b after the
  // reuse; then c, a; and last demo-en, c. Holding the first engine keeps its address from being
  // given to a new one, so the comparison below is sound.
  std::shared_ptr<Veltran> first = models.acquire("a");
  models.acquire("b");
  EXPECT_EQ(models.acquire("a"), first) << "resident: not loaded again";
  models.acquire("c");
  EXPECT_EQ(models.residentIds(), (std::vector<std::string>{"c", "a"}));
  models.acquire("demo-en");
  EXPECT_EQ(loads_, (std::vector<std::string>{"a", "b", "c", "demo-en"})) << "the start model left and came back";
  EXPECT_EQ(models.residentIds(), (std::vector<std::string>{"demo-en", "c"}));
}

TEST_F(ModelPoolTest, LoadsAModelOnceForRequestsThatWaitTogether) {
  // One count is for the loader and one for the second thread, so the load cannot finish before
  // that thread is about to ask.
  std::latch bothAsked(2);
  std::atomic<int> loads = 0;
  ModelPool models = pool(1, [&](const std::string&, std::stop_token) {
    ++loads;
    bothAsked.arrive_and_wait();  // the second request comes while the first one loads
    return emptyEngine();
  });
  std::shared_ptr<Veltran> first, second;
  std::thread loading([&] { first = models.acquire("tiny"); });
  while (loads == 0) std::this_thread::yield();
  // Started only once the loader runs, so the first thread is the one that loads.
  std::thread waiting([&] {
    bothAsked.count_down();
    second = models.acquire("tiny");
  });
  loading.join();
  waiting.join();
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(first, second);
}

TEST_F(ModelPoolTest, AFailedLoadIsTriedAgainNextTime) {
  bool fail = true;
  ModelPool models = pool(1, [&](const std::string&, std::stop_token) -> std::shared_ptr<Veltran> {
    // The exchange yields true once and leaves false, so the first load throws and the second
    // succeeds.
    if (std::exchange(fail, false)) throw std::runtime_error("download failed");
    return emptyEngine();
  });
  EXPECT_THROW(models.acquire("tiny"), std::runtime_error);
  // Even with a single place, the start model stays resident when the load that would replace it
  // fails.
  EXPECT_EQ(models.residentIds(), std::vector<std::string>{"demo-en"});
  EXPECT_NE(models.acquire("tiny"), nullptr);
}

}  // namespace
