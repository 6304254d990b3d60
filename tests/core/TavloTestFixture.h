#pragma once

// What the run loop's and the facade's tests share: a recording host callback, tasks made of
// functions, and a fixture whose runs need no network (association store and profile in a
// temporary directory, connectivity checks against a refused loopback port).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/Tavlo.h"
#include "softhub/SoftHubTestUtil.h"
#include "support/CapturingLogger.h"
#include "support/ProfileImage.h"

namespace velto {
namespace testing {

using Reason = Tavlo::INotificationCallback::CompleteReason;
using Overrides = std::map<ConfigName, std::string>;

// Records every notification in order; InitializationComplete runs |onInit| on the loop thread.
class RecordingCallback : public Tavlo::INotificationCallback {
 public:
  std::function<void()> onInit;

  void InitializationComplete() override {
    Record("init");
    if (onInit) onInit();
  }
  void RunComplete(CompleteReason reason) override {
    Record("complete:" + std::to_string(static_cast<int>(reason)));
    std::lock_guard<std::mutex> lock(mMutex);
    mCompleted = true;
    mChanged.notify_all();
  }
  void OtaStatus(Tavlo::OtaState, const std::string&, unsigned, unsigned) override { Record("ota"); }
  void SecureHubAssociationNeeded(const std::string&) override { Record("association"); }
  void SetupModeDeviceDetected(const std::string&, const std::string&, unsigned long long) override {
    Record("setup-mode");
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  bool WaitCompleted(std::chrono::seconds safety) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, safety, [this] { return mCompleted; });
  }

 private:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(call);
  }
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mCalls;
  bool mCompleted = false;
};

class FunctionTask : public IEventTask {
 public:
  explicit FunctionTask(std::function<void()> run) : mRun(std::move(run)) {}
  void Run() override { mRun(); }

 private:
  std::function<void()> mRun;
};

class CountingTask : public IEventTask {
 public:
  CountingTask(int* ran, int* destroyed) : mRan(ran), mDestroyed(destroyed) {}
  ~CountingTask() override { ++*mDestroyed; }
  void Run() override { ++*mRan; }

 private:
  int* mRan;
  int* mDestroyed;
};

class TavloRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavlo-run-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDirectory = pattern;
    // Run() makes its own logger; hand it ours so the whole run is visible.
    mCapture = CapturingLogger::Install(Logger::TRACE);
    Logger::SetFactory([capture = mCapture] { return capture; });
    Tavlo::sHubType = 0;
    Tavlo::sHubRunResultType = 0;
    // Every run starts the product, which needs an association store; and a profile that mirrors
    // no setting keeps each test's overrides as they are.
    WriteAssociatedDir(mFiles);
    ASSERT_TRUE(WriteProfileFile(mFiles.Path("hub.profile"), ProfileWithoutSettings()));
  }
  void TearDown() override {
    Logger::SetFactory(nullptr);
    mCapture->Uninstall();
    std::remove(mDirectory.c_str());
  }

  // The connectivity monitor of each run checks a loopback port (refused at once): no name
  // lookup leaves the machine, and none can hold up a run's shutdown.
  Overrides BaseOverrides() const {
    return {{ConfigName::OTA_WORKING_PATH, mDirectory},
            {ConfigName::SOFT_HUB_SETUP_PATH, mFiles.Dir()},
            {ConfigName::PROFILE_PATH, mFiles.Dir()},
            {ConfigName::CONNECTIVITY_CHECK_HOST, "127.0.0.1"},
            {ConfigName::CONNECTIVITY_CHECK_PORT, "1"}};
  }
  static std::shared_ptr<Account> MakeAccount(const std::string& host = "") {
    return std::make_shared<Account>("acct-1", "hub-device-1", host);
  }

  std::string mDirectory;
  TempDir mFiles;
  std::shared_ptr<CapturingLogger> mCapture;
};

}  // namespace testing
}  // namespace velto
