#pragma once
// A test fixture that runs a HubServer over a fresh temporary folder: repositories are written under
// serverRoot() before the server starts (override writeRepositories), downloads go under downloadBase().
// The test is skipped with a message when the server cannot start; the folder is removed afterwards.
// Clients made in the test, and programs it starts, wait only 10 ms before retrying a failed request
// (VELTRAN_RETRY_DELAY), so that the server's failure modes cost no real seconds.

#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <memory>
#include <string>

#include "support/HubServer.h"

namespace testsupport {

class HubServerTest : public ::testing::Test {
 protected:
  virtual void writeRepositories() {}

  void SetUp() override {
    ::setenv("VELTRAN_RETRY_DELAY", "0.01", 1);
    folder_ = makeTemporaryFolder("hub-test");
    writeRepositories();
    server_ = std::make_unique<HubServer>(serverRoot());
    try {
      server_->start();
    } catch (const std::exception& error) {
      GTEST_SKIP() << "The local Hub server cannot start: " << error.what();
    }
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(folder_);
  }

  std::filesystem::path serverRoot() const { return folder_ / "server"; }
  std::filesystem::path downloadBase() const { return folder_ / "base"; }
  void publish(const std::string& repo, const std::string& path, const std::string& bytes) const {
    writeRepositoryFile(serverRoot(), repo, path, bytes);
  }

  std::filesystem::path folder_;
  std::unique_ptr<HubServer> server_;
};

}  // namespace testsupport
