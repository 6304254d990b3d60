/*
 * Runs the whole hub inside the test process through Tavlo::Run and checks how it starts, stops
 * and cleans up. A test gives the callback an onInit function, which is called during start-up
 * before the main loop dispatches; there it queues tasks, starts threads or calls Stop. Run blocks
 * until the hub has stopped, and afterwards the test looks at the recorded calls ("init", then
 * "complete:" with the reason number), the captured log and the global accessors. The facade's
 * state is static, so one run must end before the next can begin, and tests put back the statics
 * and hooks they changed.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/HubSynod.h"
#include "core/CommandExecutor.h"
#include "core/Endpoints.h"
#include "core/EventTask.h"
#include "core/Logger.h"
#include "core/Tavlo.h"
#include "core/TavloInternal.h"
#include "softhub/SoftHubTestUtil.h"
#include "support/CapturingLogger.h"
#include "tests/core/TavloTestFixture.h"
#include "support/ProfileImage.h"

namespace velto {
namespace {

using testing::CountingTask;
using testing::FunctionTask;
using testing::RecordingCallback;
using testing::TavloRun;
using Reason = Tavlo::INotificationCallback::CompleteReason;
using Overrides = std::map<ConfigName, std::string>;

// Both tasks wait in the queue when the loop starts. The first one stops the hub, so the second
// must be destroyed without running: ran stays 0 and destroyed becomes 1.
TEST_F(TavloRun, StopFromATaskEndsTheRunAndRunCompleteIsTheLastCall) {
  auto callback = std::make_shared<RecordingCallback>();
  int ran = 0, destroyed = 0;
  callback->onInit = [&] {
    ASSERT_EQ(EventTask::AddTask(std::make_unique<FunctionTask>([] { Tavlo::Stop(); })), Status::OK);
    // Queued behind the stopping task: the loop ends first, so it is destroyed unrun.
    ASSERT_EQ(EventTask::AddTask(std::make_unique<CountingTask>(&ran, &destroyed)), Status::OK);
  };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  // Comparing the whole list also proves that nothing was reported after the completion.
  EXPECT_EQ(callback->Calls(), (std::vector<std::string>{"init", "complete:0"}));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(destroyed, 1);

  // Everything the run made is gone.
  EXPECT_EQ(Tavlo::GetId(), "");
  // These accessors return objects that belong to a run, so null here shows that the teardown
  // released them before Run returned.
  EXPECT_EQ(TavloInternal::GetConfiguration(), nullptr);
  EXPECT_EQ(TavloInternal::GetCommandExecutor(), nullptr);
  EXPECT_EQ(TavloInternal::GetMainEvent(), nullptr);
  EXPECT_EQ(EventTask::AddTask(std::make_unique<FunctionTask>([] {})), Status::SHUTDOWN);

  for (const char* text : {"Tavlo::Run(): running, OpenSSL version = ", "Tavlo::Run(): using multi-threaded libevent",
                           "EventTask::Start()", "calling init done callback", "starting main loop",
                           "Tavlo::Stop(): stopping", "EventTask::Stop()", "Tavlo::Run(): stopped"})
    EXPECT_TRUE(mCapture->Contains(text)) << text;
}

// The number in sHubRunResultType becomes the return value of Run, converted to a Status: 3 set
// during start-up comes back as 3, although the run itself ended normally.
TEST_F(TavloRun, RunReturnsTheRunResultType) {
  auto callback = std::make_shared<RecordingCallback>();
  callback->onInit = [] {
    Tavlo::sHubRunResultType = 3;
    Tavlo::Stop();
  };
  EXPECT_EQ(static_cast<int>(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr)), 3);
  // The variable is static and outlives the test, so it goes back to 0.
  Tavlo::sHubRunResultType = 0;
}

TEST_F(TavloRun, StopFromAnotherThreadAndSecondRunIsRefused) {
  auto callback = std::make_shared<RecordingCallback>();
  auto intruder = std::make_shared<RecordingCallback>();
  std::thread other;
  Status secondRun = Status::OK;
  std::string idSeenByHost;
  callback->onInit = [&] {
    idSeenByHost = Tavlo::GetId();
    // The order inside this thread matters. Nothing else stops the first run, so it is certain to
    // be active when the second Run is tried; with Stop first, the second call might find the hub
    // idle and start for real.
    other = std::thread([&] {
      secondRun = Tavlo::Run({{ConfigName::OTA_WORKING_PATH, "/elsewhere"}}, std::make_shared<Account>("x", "y", "z"),
                             intruder, nullptr);
      Tavlo::Stop();
    });
  };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  // The thread may still be finishing when Run returns. Joining it makes secondRun complete and
  // readable without a race.
  other.join();
  EXPECT_EQ(secondRun, Status::ALREADY);
  // A refused run must not touch its callback at all, neither for init nor for completion.
  EXPECT_TRUE(intruder->Calls().empty());
  EXPECT_EQ(idSeenByHost, "hub-device-1");
  EXPECT_EQ(callback->Calls(), (std::vector<std::string>{"init", "complete:0"}));
}

// Stop() from another thread may land anywhere around the loop's start, including between
// its stop check and the dispatch; none of them may be lost.
TEST_F(TavloRun, StopFromAnotherThreadIsNeverLost) {
  Overrides overrides = BaseOverrides();
  overrides[ConfigName::LOG_LEVEL] = "ERROR";
  // The exact meeting point of Stop and the loop's start depends on thread timing, so many rounds
  // are needed to hit different interleavings.
  for (int round = 0; round < 300; ++round) {
    auto callback = std::make_shared<RecordingCallback>();
    // Written during start-up and polled by the stopper thread, hence atomic. The plain bool lost
    // is read only after the join, which orders the accesses.
    std::atomic<bool> init{false};
    callback->onInit = [&] { init = true; };
    bool lost = false;
    std::thread stopper([&] {
      // Spins rather than sleeps: the Stop should land as close as possible to the loop's start.
      while (!init) {
      }
      Tavlo::Stop();
      // Safety net so a lost Stop fails the test instead of hanging it.
      if (!callback->WaitCompleted(std::chrono::seconds(20))) {
        // Once 20 seconds have passed the round counts as failed. Stop is then repeated about once
        // a second until the run completes, since otherwise Run and the join below would block
        // forever.
        lost = true;
        while (!callback->WaitCompleted(std::chrono::seconds(1))) Tavlo::Stop();
      }
    });
    EXPECT_EQ(Tavlo::Run(overrides, MakeAccount(), callback, nullptr), Status::OK);
    stopper.join();
    // Ends the test at the first lost Stop, so that further rounds don't each wait out the 20
    // seconds.
    ASSERT_FALSE(lost) << "round " << round;
    ASSERT_EQ(callback->Calls().back(), "complete:0") << "round " << round;
  }
}

// The same moment, made certain: Stop() from another thread completes after the loop has
// checked the stop flag and before it dispatches.
TEST_F(TavloRun, StopBetweenStopCheckAndDispatchIsNotLost) {
  auto callback = std::make_shared<RecordingCallback>();
  int hookCalls = 0;
  TavloInternal::SetBeforeDispatchHook([&] {
    // Joining inside the hook makes Stop return completely before the loop goes on to dispatch,
    // which turns the rare timing of the previous test into a certain one. Later hook calls just
    // count.
    if (++hookCalls == 1) std::thread([] { Tavlo::Stop(); }).join();
  });
  std::atomic<bool> lost{false};
  // Ends the run by repeated Stop calls if the one from the hook had no effect, so a failure shows
  // up in lost instead of as a hang.
  std::thread watchdog([&] {
    if (!callback->WaitCompleted(std::chrono::seconds(20))) {
      lost = true;
      while (!callback->WaitCompleted(std::chrono::seconds(1))) Tavlo::Stop();
    }
  });
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  watchdog.join();
  // The hook refers to local variables of this test, so it must be removed before they go out of
  // scope.
  TavloInternal::SetBeforeDispatchHook(nullptr);
  EXPECT_FALSE(lost);
  // A single call means the loop ended after the dispatch that followed the Stop, without coming
  // round again.
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(callback->Calls(), (std::vector<std::string>{"init", "complete:0"}));
}

TEST_F(TavloRun, StopBeforeRunWarns) {
  Tavlo::Stop();
  EXPECT_TRUE(mCapture->Contains("Tavlo::Stop(): not started!"));
  // A stale Stop does not end the next run before it starts.
  auto callback = std::make_shared<RecordingCallback>();
  // Start-up alone would also report init and completion. This flag is set by a queued task, so it
  // proves that the loop really dispatched after the earlier Stop.
  bool loopRan = false;
  callback->onInit = [&] {
    ASSERT_EQ(EventTask::AddTask(std::make_unique<FunctionTask>([&] {
                loopRan = true;
                Tavlo::Stop();
              })),
              Status::OK);
  };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  EXPECT_TRUE(loopRan);
}

// A missing account is refused as a bad parameter before the callback is involved. That differs
// from a run that fails while starting, which does report a completion.
TEST_F(TavloRun, NoAccountIsRefused) {
  auto callback = std::make_shared<RecordingCallback>();
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), nullptr, callback, nullptr), Status::INVALID_PARAM);
  EXPECT_TRUE(callback->Calls().empty());
}

// What the run has made of its configuration by the time the host hears it is initialised.
struct StartUp {
  // Keyed by the full printed name, such as "ConfigName::HUB_ID", not by the enum value.
  std::map<std::string, std::string> configuration;
  // The -1 is neither of the hub types the tests expect, so a snapshot that was not taken can't
  // pass for a real one.
  int hubType = -1;
  Logger::LogLevel level = Logger::NONE;
  std::string id;
};

class TavloStartUp : public TavloRun {
 protected:
  // Takes the snapshot inside onInit because the configuration is gone once Run returns. The
  // lambda fills seen by reference, which works since Run has finished with the callback before
  // seen is returned.
  StartUp RunOnce(const Overrides& overrides, const std::shared_ptr<Account>& account) {
    StartUp seen;
    auto callback = std::make_shared<RecordingCallback>();
    callback->onInit = [&] {
      seen.configuration = TavloInternal::GetConfiguration()->Snapshot();
      seen.hubType = Tavlo::sHubType;
      seen.level = Logger::sLogLevel.load();
      seen.id = Tavlo::GetId();
      Tavlo::Stop();  // during start-up: the loop never dispatches
    };
    EXPECT_EQ(Tavlo::Run(overrides, account, callback, nullptr), Status::OK);
    EXPECT_EQ(callback->Calls(), (std::vector<std::string>{"init", "complete:0"}));
    return seen;
  }
};

// The hub id comes from the account's device id, even against an explicit HUB_ID override:
// "overridden" is replaced by "hub-device-1". The port override, in contrast, is kept.
TEST_F(TavloStartUp, HubIdDefaultsAndOverrides) {
  Overrides overrides = BaseOverrides();
  overrides[ConfigName::OSTREL_PORT] = "7000";
  overrides[ConfigName::HUB_ID] = "overridden";
  StartUp seen = RunOnce(overrides, MakeAccount());
  EXPECT_EQ(seen.id, "hub-device-1");
  EXPECT_EQ(seen.configuration["ConfigName::HUB_ID"], "hub-device-1");
  EXPECT_EQ(seen.configuration["ConfigName::OSTREL_PORT"], "7000");
  EXPECT_EQ(seen.configuration["ConfigName::SYNOD_PORT"], "443");
  EXPECT_TRUE(mCapture->Contains("Configuration::LogConfigs(): name=ConfigName::OSTREL_PORT, value=7000"));
}

// The cases fix an order of precedence: the account's host first, then a non-empty SYNOD_HOST,
// then the host derived from SERVICE, then the default. With "stream.configured.example"
// configured and "acct.example" in the account, the result is "acct.example".
TEST_F(TavloStartUp, StreamHost) {
  const struct {
    const char* name;
    const char* configured;  // SYNOD_HOST override, nullptr: none
    const char* service;     // SERVICE override, nullptr: none
    const char* account;     // the account's stream host
    std::string want;
  } cases[] = {
      {"default", nullptr, nullptr, "", Endpoints::kDefaultSynodHost},
      {"service environment", nullptr, "qa", "", Endpoints::SynodHostForService("qa")},
      {"empty configured host is derived", "", "qa", "", Endpoints::SynodHostForService("qa")},
      {"configured host kept", "stream.configured.example", "qa", "", "stream.configured.example"},
      {"account wins over configured", "stream.configured.example", nullptr, "acct.example", "acct.example"},
      {"account wins over service", nullptr, "qa", "acct.example", "acct.example"},
  };
  for (const auto& c : cases) {
    Overrides overrides = BaseOverrides();
    // A null pointer leaves the setting out, while "" sets it to an empty string. Both count as no
    // configured host, but they take different ways into the configuration.
    if (c.configured != nullptr) overrides[ConfigName::SYNOD_HOST] = c.configured;
    if (c.service != nullptr) overrides[ConfigName::SERVICE] = c.service;
    StartUp seen = RunOnce(overrides, MakeAccount(c.account));
    EXPECT_EQ(seen.configuration["ConfigName::SYNOD_HOST"], c.want) << c.name;
  }
  // The table computes its expected hosts with this same function, so one literal result is needed
  // to pin down what it builds.
  EXPECT_EQ(Endpoints::SynodHostForService("qa"), "synod.qa.tavlo.example.net");
}

// The two consumer values give 0 and the two enterprise values give 1. An empty or unknown value
// keeps whatever sHubType held before, and the unknown one also logs a warning. Matching is
// case-sensitive: "enterprise" with 0 before stays 0 and warns.
TEST_F(TavloStartUp, HubType) {
  const struct {
    const char* value;  // nullptr: no override (default CONSUMER)
    int before;
    int want;
    bool warns;
  } cases[] = {
      {nullptr, 1, 0, false},
      {"CONSUMER", 1, 0, false},
      {"ENTERPRISE", 0, 1, false},
      {"SELF_AWARE_CONSUMER", 1, 0, false},
      {"SELF_AWARE_ENTERPRISE", 0, 1, false},
      {"", 1, 1, false},
      {"bogus", 1, 1, true},
      {"enterprise", 0, 0, true},
  };
  for (const auto& c : cases) {
    const std::string label = c.value == nullptr ? "(none)" : c.value;
    mCapture->Clear();
    // For the recognised values this starts at the opposite of the expected type, so a run that
    // left the variable alone would fail.
    Tavlo::sHubType = c.before;
    Overrides overrides = BaseOverrides();
    if (c.value != nullptr) overrides[ConfigName::HUB_TYPE] = c.value;
    StartUp seen = RunOnce(overrides, MakeAccount());
    EXPECT_EQ(seen.hubType, c.want) << label;
    // The default named in the warning is the previous value, so "bogus" with 1 before must log
    // "unrecognized hub type bogus, using default 1".
    const std::string warning =
        "Tavlo::Run(): unrecognized hub type " + label + ", using default " + std::to_string(c.before);
    EXPECT_EQ(mCapture->Contains(warning), c.warns) << label;
  }
  Tavlo::sHubType = 0;
}

TEST_F(TavloStartUp, PathsGetTheirTrailingSlash) {
  Overrides overrides = BaseOverrides();
  std::string profilePath = mFiles.Dir();
  // Dir() ends in a slash; without it the path needs the correction, and the result must equal
  // Dir() again.
  profilePath.pop_back();
  overrides[ConfigName::PROFILE_PATH] = profilePath;
  StartUp seen = RunOnce(overrides, MakeAccount());
  EXPECT_EQ(seen.configuration["ConfigName::OTA_WORKING_PATH"], mDirectory + "/");
  EXPECT_EQ(seen.configuration["ConfigName::PROFILE_PATH"], mFiles.Dir());
  EXPECT_TRUE(mCapture->Contains("Tavlo::Run(): OTA_WORKING_PATH doesn't end with directory delim, fixing..."));
  EXPECT_TRUE(mCapture->Contains("Tavlo::Run(): PROFILE_PATH doesn't end with a directory delim, fixing..."));

  // The first run's messages contain "fixing..." as well, so they must go before the second run
  // can show that correct paths are left alone.
  mCapture->Clear();
  overrides[ConfigName::OTA_WORKING_PATH] = mDirectory + "/";
  overrides[ConfigName::PROFILE_PATH] = mFiles.Dir();
  seen = RunOnce(overrides, MakeAccount());
  EXPECT_EQ(seen.configuration["ConfigName::OTA_WORKING_PATH"], mDirectory + "/");
  EXPECT_FALSE(mCapture->Contains("fixing..."));
}

TEST_F(TavloStartUp, LogLevelOverrideSurvivesLoggerCreation) {
  Overrides overrides = BaseOverrides();
  overrides[ConfigName::LOG_LEVEL] = "ERROR";
  StartUp seen = RunOnce(overrides, MakeAccount());
  EXPECT_EQ(seen.level, Logger::ERROR);
  // The "running" line belongs to the early part of Run, so its absence shows that ERROR was
  // already in force there, not just by the time of init.
  EXPECT_FALSE(mCapture->Contains("Tavlo::Run(): running"));
}

// Without a profile file the built-in profile loads before anything reads the settings, and its
// mirrored values replace the overrides; the connectivity-check knobs of the environment stay.
TEST_F(TavloStartUp, BuiltInProfileSettingsWinOverOverrides) {
  // An empty directory as the profile path leaves the run without a profile file, which makes it
  // fall back on the built-in profile.
  testing::TempDir noProfile;
  testing::ScopedEnv checkHost("TAVLO_CHECK_HOST", "127.0.0.1");
  testing::ScopedEnv checkPort("TAVLO_CHECK_PORT", "1");
  Overrides overrides = BaseOverrides();
  overrides[ConfigName::PROFILE_PATH] = noProfile.Dir();
  overrides[ConfigName::LOG_LEVEL] = "ERROR";
  overrides[ConfigName::HUB_SYNOD_START_TIME_LIMIT_SECONDS] = "5";
  overrides[ConfigName::HARDWARE_INFO] = "board rev 3";
  std::vector<unsigned char> version, hardware;
  auto callback = std::make_shared<RecordingCallback>();
  StartUp seen;
  // Does not use RunOnce, because the device profile has to be read while the run still holds it;
  // after Run the accessor returns null.
  callback->onInit = [&] {
    seen.configuration = TavloInternal::GetConfiguration()->Snapshot();
    seen.level = Logger::sLogLevel.load();
    auto profile = TavloInternal::GetDeviceProfile();
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->GetAttributeValue(51100, version), Status::OK);
    EXPECT_EQ(profile->GetAttributeValue(51101, hardware), Status::OK);
    Tavlo::Stop();
  };
  EXPECT_EQ(Tavlo::Run(overrides, MakeAccount(), callback, nullptr), Status::OK);
  // The profile's values replace the overrides given above: ERROR becomes INFO and the limit of 5
  // becomes 60. The logger's actual level must follow, not just the stored text.
  EXPECT_EQ(seen.configuration["ConfigName::LOG_LEVEL"], "INFO");
  EXPECT_EQ(seen.level, Logger::INFO);
  EXPECT_EQ(seen.configuration["ConfigName::HUB_SYNOD_START_TIME_LIMIT_SECONDS"], "60");
  EXPECT_EQ(seen.configuration["ConfigName::CONNECTIVITY_CHECK_HOST"], "127.0.0.1");
  EXPECT_EQ(seen.configuration["ConfigName::CONNECTIVITY_CHECK_PORT"], "1");
  const std::string hubVersion = seen.configuration["ConfigName::HUB_VERSION"];
  // Attribute 51100 carries the configured hub version and 51101 the HARDWARE_INFO override, so
  // these two flow from the configuration into the profile, opposite to the settings checked
  // above.
  EXPECT_EQ(std::string(version.begin(), version.end()), hubVersion);
  EXPECT_EQ(std::string(hardware.begin(), hardware.end()), "board rev 3");
  EXPECT_EQ(TavloInternal::GetDeviceProfile(), nullptr);
}

TEST_F(TavloStartUp, ConfigurationCommandsAreRegistered) {
  auto callback = std::make_shared<RecordingCallback>();
  // Starting from FAIL keeps a command that was not executed apart from the INVALID_PARAM expected
  // of both.
  Status setLevel = Status::FAIL, setValues = Status::FAIL;
  std::string attempts;
  callback->onInit = [&] {
    auto executor = TavloInternal::GetCommandExecutor();
    ASSERT_NE(executor, nullptr);
    EXPECT_TRUE(executor->IsRegistered(CommandName::SET_LOG_LEVEL));
    EXPECT_TRUE(executor->IsRegistered(CommandName::SET_CONFIG_VALUES));
    // Commands are looked up by their full printed name. Null stands for missing arguments, which
    // the handlers must refuse instead of reading.
    setValues = executor->ExecuteCommand("CommandName::SET_CONFIG_VALUES", nullptr);
    setLevel = executor->ExecuteCommand("CommandName::SET_LOG_LEVEL", nullptr);
    Tavlo::Stop();
  };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  EXPECT_EQ(setValues, Status::INVALID_PARAM);
  EXPECT_EQ(setLevel, Status::INVALID_PARAM);
  EXPECT_TRUE(mCapture->Contains("CommandExecutor::SET_CONFIG_VALUES(null): missing config values"));
}

// The run's account gets its cloud session on the running loop; the facade's account
// operations reach it there, and the shutdown takes it down completely.
TEST_F(TavloRun, AccountSessionsAreAddedUpdatedAndRemovedOnTheLoop) {
  auto callback = std::make_shared<RecordingCallback>();
  std::map<std::string, std::shared_ptr<HubSynod>> atStart;
  bool updated = false, unknownUpdated = true, unknownRemoved = true, removed = false;
  Status addedAgain = Status::FAIL;
  // The 99 can't be mistaken for the expected 0 if the inner task does not run.
  size_t afterRemoval = 99;
  // A weak pointer observes the session without keeping it alive, so the test can tell whether the
  // hub released it.
  std::weak_ptr<HubSynod> session;
  callback->onInit = [&] {
    // Queued behind the run's own AddAccount task.
    (void)EventTask::AddTask(std::make_unique<FunctionTask>([&] {
      atStart = TavloInternal::GetSessions();
      ASSERT_EQ(atStart.count("acct-1"), 1u);
      session = atStart["acct-1"];
      // The copied map holds a strong reference to the session, which would keep it from expiring,
      // so it is emptied as soon as the weak pointer is taken.
      atStart.clear();
      updated = Tavlo::UpdateAccount(MakeAccount("other.example"));
      unknownUpdated = Tavlo::UpdateAccount(std::make_shared<Account>("acct-2", "d", ""));
      unknownRemoved = Tavlo::RemoveAccount("acct-2");
      // Adding an account that is already active is accepted and handled on the loop as an update.
      // No second session appears, so the one removal below brings the count to 0.
      addedAgain = Tavlo::AddAccount(MakeAccount());
      removed = Tavlo::RemoveAccount("acct-1");
      (void)EventTask::AddTask(std::make_unique<FunctionTask>([&] {
        // The account calls above only queue their work. This task is queued behind them and
        // therefore sees the sessions after all of them have taken effect.
        afterRemoval = TavloInternal::GetSessions().size();
        Tavlo::Stop();
      }));
    }));
  };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  EXPECT_TRUE(updated);
  // Queued whatever the calling thread believes; the loop finds them unknown and only logs.
  EXPECT_TRUE(unknownUpdated);
  EXPECT_TRUE(unknownRemoved);
  EXPECT_TRUE(mCapture->Contains("Tavlo::UpdateAccount(Account(accountId=acct-2, deviceId=d"));
  EXPECT_TRUE(mCapture->Contains("): account not active, nothing to update"));
  EXPECT_TRUE(mCapture->Contains("Tavlo::RemoveAccount(acct-2): account not active, nothing to remove"));
  EXPECT_EQ(addedAgain, Status::OK);
  EXPECT_TRUE(removed);
  EXPECT_EQ(afterRemoval, 0u);
  EXPECT_TRUE(mCapture->Contains("Tavlo::AddAccount(Account(accountId=acct-1, deviceId=hub-device-1"));
  EXPECT_TRUE(mCapture->Contains("HubSynod::Start(): for account Account(accountId=acct-1"));
  EXPECT_TRUE(mCapture->Contains("): account already active, updating instead Account(accountId=acct-1"));
  EXPECT_TRUE(mCapture->Contains("HubSynod::Stop(): for account Account(accountId=acct-1"));
  // Nothing else holds the removed session: the manager's listener list and the product let go.
  EXPECT_TRUE(session.expired());
  EXPECT_TRUE(TavloInternal::GetSessions().empty());
  // Outside a run the operations are refused.
  EXPECT_EQ(Tavlo::AddAccount(MakeAccount()), Status::SHUTDOWN);
  EXPECT_FALSE(Tavlo::RemoveAccount("acct-1"));
}

// Here the account is still active when the hub stops, so the shutdown itself must stop its
// session and drop the last reference.
TEST_F(TavloRun, ShutdownStopsAndReleasesTheSessions) {
  auto callback = std::make_shared<RecordingCallback>();
  std::weak_ptr<HubSynod> session;
  bool found = false;
  callback->onInit = [&] {
    (void)EventTask::AddTask(std::make_unique<FunctionTask>([&] {
      auto sessions = TavloInternal::GetSessions();
      found = sessions.count("acct-1") != 0;
      // The check comes first because operator[] would insert an empty entry for a missing
      // account. The local map dies with the task, leaving just the weak pointer.
      if (found) session = sessions["acct-1"];
      Tavlo::Stop();
    }));
  };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  EXPECT_TRUE(found);
  EXPECT_TRUE(mCapture->Contains("HubSynod::Stop(): for account Account(accountId=acct-1"));
  EXPECT_TRUE(session.expired());
  EXPECT_TRUE(TavloInternal::GetSessions().empty());
}

// Without a firmware working directory the hub refuses to run at all.
// A run that cannot start never ends the host's process: the host hears START_FAILED, the run
// returns FAIL with a run result of 1 (the executable's exit status), and a later run starts
// afresh. Without a firmware working path, or without an association store (the product cannot
// start).
TEST_F(TavloRun, ARunThatCannotStartReportsItAndLeavesTheProcessAlone) {
  const struct {
    const char* name;
    Overrides overrides;
  } cases[] = {
      {"no working path", {}},
      {"empty working path", {{ConfigName::OTA_WORKING_PATH, ""}}},
      {"no association store",
       {{ConfigName::OTA_WORKING_PATH, mDirectory},
        {ConfigName::SOFT_HUB_SETUP_PATH, mDirectory + "/none"},
        {ConfigName::PROFILE_PATH, mFiles.Dir()},
        {ConfigName::CONNECTIVITY_CHECK_HOST, "127.0.0.1"},
        {ConfigName::CONNECTIVITY_CHECK_PORT, "1"}}},
  };
  for (const auto& c : cases) {
    auto callback = std::make_shared<RecordingCallback>();
    EXPECT_EQ(Tavlo::Run(c.overrides, MakeAccount(), callback, nullptr), Status::FAIL) << c.name;
    EXPECT_EQ(Tavlo::sHubRunResultType, 1) << c.name;
    // The failure is reported as a completion with reason 8 and no "init" before it, so a host
    // can't count on init having come first.
    EXPECT_EQ(callback->Calls(), (std::vector<std::string>{"complete:8"})) << c.name;
    EXPECT_EQ(TavloInternal::GetConfiguration(), nullptr) << c.name;
    EXPECT_EQ(TavloInternal::GetMainEvent(), nullptr) << c.name;
  }
  // The next run is not held back by what the failed ones left.
  auto callback = std::make_shared<RecordingCallback>();
  callback->onInit = [] { Tavlo::Stop(); };
  EXPECT_EQ(Tavlo::Run(BaseOverrides(), MakeAccount(), callback, nullptr), Status::OK);
  // Neither the result of 1 nor the reason 8 carries over: the same process can run the hub
  // normally after three failed starts.
  EXPECT_EQ(callback->Calls(), (std::vector<std::string>{"init", "complete:0"}));
}

}  // namespace
}  // namespace velto
