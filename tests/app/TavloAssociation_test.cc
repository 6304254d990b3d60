// The account-less run of host applications, Tavlo::Run(overrides, callback), end to end: the
// association against the simulated cloud (tools/sim/cloud_sim.py as a child process), the
// setup directory, the outcomes it reports, and the run it starts.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../softhub/CloudSimProcess.h"
#include "../softhub/SoftHubTestUtil.h"
#include "core/Logger.h"
#include "core/Tavlo.h"
#include "core/TavloInternal.h"
#include "support/CapturingLogger.h"
#include "support/ProfileImage.h"

namespace velto {
namespace {

using testing::CloudSimProcess;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using CompleteReason = Tavlo::INotificationCallback::CompleteReason;

// Records every notification; stops the hub as soon as it is up, keeping what the run looked
// like at that moment.
class RecordingCallback : public Tavlo::INotificationCallback {
 public:
  void InitializationComplete() override {
    events.push_back("init");
    id = Tavlo::GetId();
    if (auto configuration = TavloInternal::GetConfiguration()) settings = configuration->Snapshot();
    Tavlo::Stop();
  }
  void RunComplete(CompleteReason reason) override {
    events.push_back("complete");
    reasons.push_back(reason);
  }
  void OtaStatus(Tavlo::OtaState, const std::string&, unsigned, unsigned) override {}
  void SecureHubAssociationNeeded(const std::string& associationId) override {
    events.push_back("associationNeeded");
    associationIds.push_back(associationId);
    if (reportOnAssociationNeeded != 0)
      Tavlo::SecureHubAssociationCompleted(static_cast<Tavlo::AssociationStatus>(reportOnAssociationNeeded));
  }
  void SetupModeDeviceDetected(const std::string&, const std::string&, unsigned long long) override {}

  // The marker tells a setting that is missing from one that is present but empty.
  std::string Setting(ConfigName name) const {
    auto it = settings.find(ConfigNameToString(name));
    return it == settings.end() ? "<absent>" : it->second;
  }

  // The host's association report made while the hub still associates (0: none).
  int reportOnAssociationNeeded = 0;
  // The names of the notifications in the order they came. OTA and setup mode notifications are
  // not recorded, so they cannot disturb the comparisons.
  std::vector<std::string> events;
  std::vector<CompleteReason> reasons;
  std::vector<std::string> associationIds;
  std::string id;
  std::map<std::string, std::string> settings;
};

using testing::JsonPtr;
using testing::JsonString;

// One simulator process serves the whole suite and is reset before each test. The directory, the
// callback and the logger belong to the single test, so no stored association carries over.
class TavloAssociation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sSim = new CloudSimProcess();
    ASSERT_TRUE(sSim->Start()) << "cloud simulator did not start";
  }
  static void TearDownTestSuite() {
    delete sSim;
    sSim = nullptr;
  }

  void SetUp() override {
    // Stops here when the suite's simulator does not exist, since the next line would use the null
    // pointer.
    ASSERT_NE(sSim, nullptr);
    // Clears faults, associations and request counts that an earlier test left behind; the tests
    // compare absolute counts.
    ASSERT_EQ(sSim->Control("POST", "reset", "{}"), 200);
    // Every run installs a fresh logger; keep their lines in the test instead of the system log.
    Logger::SetFactory([this] { return mLogger = std::make_shared<testing::CapturingLogger>(); });
    // This value is static and changes how a refusal is reported, so it is put back to 0 both
    // before and after each test.
    Tavlo::sHubRunResultType = 0;
    mCallback = std::make_shared<RecordingCallback>();
    // The built-in profile would replace the loopback connectivity-check host below.
    ASSERT_TRUE(testing::WriteProfileFile(mDir.Path("hub.profile"), testing::ProfileWithoutSettings()));
  }
  void TearDown() override {
    // The factory holds this fixture's pointer and must be gone before the fixture is destroyed.
    Logger::SetFactory(nullptr);
    Logger::SetInstance(nullptr);
    Tavlo::sHubRunResultType = 0;
  }

  // All directories are inside the test's own and all hosts are loopback. The setup path is the
  // part that the tests vary.
  std::map<ConfigName, std::string> Overrides(const std::string& setupPath) {
    return {{ConfigName::SOFT_HUB_SETUP_PATH, setupPath},
            {ConfigName::PROFILE_PATH, mDir.Dir()},
            {ConfigName::OTA_WORKING_PATH, mDir.Dir()},
            {ConfigName::OSTREL_HOST, "127.0.0.1"},
            {ConfigName::OSTREL_PORT, "1"},
            // The connectivity monitor checks a loopback port: no name lookup leaves the machine.
            {ConfigName::CONNECTIVITY_CHECK_HOST, "127.0.0.1"},
            {ConfigName::CONNECTIVITY_CHECK_PORT, "1"}};
  }

  // The one association the simulator holds, or nullptr.
  JsonPtr OnlyAssociation() {
    // The pointer to "associations" is borrowed from this object and is valid only as long as
    // state lives.
    JsonPtr state(sSim->GetJson("state"));
    json_object* associations = nullptr;
    if (!state || !json_object_object_get_ex(state.get(), "associations", &associations)) return nullptr;
    // Both none and several give nullptr, so a caller's ASSERT_TRUE also proves that exactly one
    // association was made.
    if (json_object_object_length(associations) != 1) return nullptr;
    json_object_object_foreach(associations, key, value) {
      (void)value;
      // The state only supplies the key; the details come from a second request, and the loop
      // returns on its first pass.
      return JsonPtr(sSim->GetJson(std::string("associations/") + key));
    }
    return nullptr;
  }

  static CloudSimProcess* sSim;
  TempDir mDir;
  std::shared_ptr<RecordingCallback> mCallback;
  std::shared_ptr<testing::CapturingLogger> mLogger;
};

CloudSimProcess* TavloAssociation::sSim = nullptr;

// The key is missing altogether here, not merely empty. The run ends with status 1 and one
// notification, before the service gets any request.
TEST_F(TavloAssociation, NoSetupPathEndsAtOnce) {
  auto overrides = Overrides("");
  overrides.erase(ConfigName::SOFT_HUB_SETUP_PATH);
  EXPECT_EQ(Tavlo::Run(overrides, mCallback), static_cast<Status>(1));
  EXPECT_EQ(mCallback->events, std::vector<std::string>{"complete"});
  EXPECT_EQ(mCallback->reasons, std::vector<CompleteReason>{CompleteReason::NO_SETUP_PATH});
  EXPECT_EQ(sSim->Count("associate"), 0);
}

TEST_F(TavloAssociation, SetupPathThroughAFileEndsAtOnce) {
  // A regular file stands where a directory is needed, so "file/hub" cannot be created whatever
  // the user's rights are.
  testing::WriteFile(mDir.Path("file"), "x");
  EXPECT_EQ(Tavlo::Run(Overrides(mDir.Path("file/hub")), mCallback), static_cast<Status>(1));
  EXPECT_EQ(mCallback->reasons, std::vector<CompleteReason>{CompleteReason::SETUP_PATH_ERROR});
  EXPECT_EQ(mCallback->events.size(), 1u);
  EXPECT_EQ(sSim->Count("associate"), 0);
}

TEST_F(TavloAssociation, FailedAssociationReportsWhy) {
  const struct {
    const char* name;
    const char* request;
    const char* body;
    int runResult;    // left by an earlier run or report: never counts
    int hostReport;   // the host's report while the hub associates (0: none)
    CompleteReason reason;
  } cases[] = {
      {"service unavailable", "fail", R"({"endpoint": "associate", "status": 503, "count": 3})", 0, 0,
       CompleteReason::SERVICE_ISSUE},
      {"signer not supported", "fail", R"({"endpoint": "associate", "status": 406})", 0, 0,
       CompleteReason::NOT_SUPPORTED},
      {"broken signature chain", "config", R"({"breakSignature": "root"})", 0, 0, CompleteReason::ASSOCIATION_FAILED},
      {"association removed meanwhile", "config", R"({"breakSignature": "root"})", 0, Tavlo::ASSOCIATION_DELETED,
       CompleteReason::ASSOCIATION_REMOVED},
      {"result left before the run", "config", R"({"breakSignature": "root"})", 3, 0,
       CompleteReason::ASSOCIATION_FAILED},
  };
  const mode_t oldMask = umask(022);
  for (const auto& c : cases) {
    ASSERT_EQ(sSim->Control("POST", "reset", "{}"), 200);
    ASSERT_EQ(sSim->Control("POST", c.request, c.body), 200) << c.name;
    mCallback = std::make_shared<RecordingCallback>();
    mCallback->reportOnAssociationNeeded = c.hostReport;
    Tavlo::sHubRunResultType = c.runResult;
    // Levels that do not exist yet are made, owner-only; the path needs no trailing "/".
    const std::string path = mDir.Path(std::string(c.name) + "/setup");
    EXPECT_EQ(Tavlo::Run(Overrides(path), mCallback), Status::OK) << c.name;
    EXPECT_EQ(mCallback->reasons, std::vector<CompleteReason>{c.reason}) << c.name;
    EXPECT_EQ(Mode(mDir.Path(c.name)), 0700u) << c.name;
    EXPECT_EQ(Mode(path), 0700u) << c.name;
    EXPECT_FALSE(testing::Exists(path + "/softHubPrivate.pem")) << c.name;
  }
  umask(oldMask);
}

// Runs twice on one directory: the first run associates and stores the result, the second has to
// live on what was stored.
TEST_F(TavloAssociation, AssociatesThenRunsForTheStoredAccount) {
  const std::string path = mDir.Path("hub");
  auto overrides = Overrides(path);
  overrides[ConfigName::HUB_TYPE] = "ENTERPRISE";
  overrides[ConfigName::SERVICE] = "qa";  // a host run serves the production service anyway

  EXPECT_EQ(Tavlo::Run(overrides, mCallback), Status::OK);

  JsonPtr association = OnlyAssociation();
  ASSERT_TRUE(association);
  const std::string associationId = JsonString(association.get(), "id");
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(mCallback->events, (std::vector<std::string>{"associationNeeded", "init", "complete"}));
  EXPECT_EQ(mCallback->associationIds, std::vector<std::string>{associationId});
  EXPECT_EQ(mCallback->reasons, std::vector<CompleteReason>{CompleteReason::STOPPED});
  // Service 0 although the override said "qa"; the override is also missing from the run's
  // settings, as checked below.
  EXPECT_EQ(Tavlo::sService, 0);

  // "ENTERPRISE" is the store's hub type 2, which asks for "version" 3 and is kept.
  EXPECT_EQ(JsonString(association.get(), "version"), "3");
  // The file holds a single byte with the value 2, not the digit "2".
  EXPECT_EQ(ReadFile(path + "/hub.type"), std::string(1, '\x02'));
  EXPECT_EQ(mCallback->id, JsonString(association.get(), "deviceId"));
  EXPECT_EQ(mCallback->Setting(ConfigName::HUB_TYPE), "ENTERPRISE");
  // The run works with a trailing slash even though the path was given without one.
  EXPECT_EQ(mCallback->Setting(ConfigName::SOFT_HUB_SETUP_PATH), path + "/");
  EXPECT_EQ(mCallback->Setting(ConfigName::SYNOD_HOST), "localhost");  // the stored stream host
  EXPECT_EQ(mCallback->Setting(ConfigName::SERVICE), "<absent>");

  // A second run loads the association without asking the service.
  const int requests = sSim->Count("associate") + sSim->Count("stage");
  mCallback = std::make_shared<RecordingCallback>();
  overrides[ConfigName::HUB_TYPE] = "CONSUMER";  // the stored type decides
  EXPECT_EQ(Tavlo::Run(overrides, mCallback), Status::OK);
  EXPECT_EQ(sSim->Count("associate") + sSim->Count("stage"), requests);
  // No "associationNeeded" this time: the stored association is enough.
  EXPECT_EQ(mCallback->events, (std::vector<std::string>{"init", "complete"}));
  EXPECT_EQ(mCallback->Setting(ConfigName::HUB_TYPE), "ENTERPRISE");
}

// A Stop() from another thread while the run associates (here: inside a stage request the
// service never answers) ends the association; the run reports STOPPED and never starts its loop.
TEST_F(TavloAssociation, StopDuringTheAssociationEndsTheRunBeforeTheLoop) {
  // The stage request is counted but never answered, which holds the run at a known point inside
  // the association.
  ASSERT_EQ(sSim->Control("POST", "fail", R"({"endpoint": "stage", "action": "hang"})"), 200);
  // Written by the stopper thread and read only after join(), so it needs no lock.
  std::chrono::steady_clock::time_point stoppedAt;
  std::thread stopper([&stoppedAt] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the request has reached the service, so that Stop() falls inside it. The
    // deadline makes sure that Stop() is called even if the request never comes.
    while (sSim->Count("stage") < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stoppedAt = std::chrono::steady_clock::now();
    Tavlo::Stop();
  });
  const Status result = Tavlo::Run(Overrides(mDir.Path("hub")), mCallback);
  // Taken before join(), so it measures when Run() returned and not when the thread ended.
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_EQ(result, Status::OK);
  // Without "init" between them, the two events show that the loop was never entered.
  EXPECT_EQ(mCallback->events, (std::vector<std::string>{"associationNeeded", "complete"}));
  EXPECT_EQ(mCallback->reasons, std::vector<CompleteReason>{CompleteReason::STOPPED});
  // Generous bound: the unanswered request alone would hold the run for a minute.
  EXPECT_LT(ended - stoppedAt, std::chrono::seconds(10));
  // The interrupted request is not tried again after the stop.
  EXPECT_EQ(sSim->Count("stage"), 1);

  // The run was given back: the next one associates and runs.
  ASSERT_EQ(sSim->Control("POST", "reset", "{}"), 200);
  mCallback = std::make_shared<RecordingCallback>();
  // Uses the same directory again. "associationNeeded" comes once more, so the interrupted attempt
  // was not stored as a finished association.
  EXPECT_EQ(Tavlo::Run(Overrides(mDir.Path("hub")), mCallback), Status::OK);
  EXPECT_EQ(mCallback->events, (std::vector<std::string>{"associationNeeded", "init", "complete"}));
}

// Follows one hub type name through three places: the version sent to the service, the byte stored
// in hub.type and the type the run is configured with. They can differ: "SELF_AWARE_ENTERPRISE"
// sends 100, stores 6 and runs as "CONSUMER". An unknown name behaves like "CONSUMER".
TEST_F(TavloAssociation, HubTypeNamesChooseTheVersionSent) {
  const struct {
    const char* hubType;
    const char* version;
    char storedType;
    const char* runType;
  } cases[] = {
      {"", "2", '\x01', "CONSUMER"},
      {"CONSUMER", "2", '\x01', "CONSUMER"},
      {"SELF_AWARE_ENTERPRISE", "100", '\x06', "CONSUMER"},
      {"something else", "2", '\x01', "CONSUMER"},
  };
  int index = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(sSim->Control("POST", "reset", "{}"), 200);
    mCallback = std::make_shared<RecordingCallback>();
    // Each row needs its own directory, since a type stored by an earlier row would win over the
    // override.
    const std::string path = mDir.Path("hub" + std::to_string(index++));
    auto overrides = Overrides(path);
    // The empty row leaves the key out, so it tests the default and not an empty name.
    if (*c.hubType != '\0') overrides[ConfigName::HUB_TYPE] = c.hubType;
    EXPECT_EQ(Tavlo::Run(overrides, mCallback), Status::OK) << c.hubType;
    JsonPtr association = OnlyAssociation();
    ASSERT_TRUE(association) << c.hubType;
    EXPECT_EQ(JsonString(association.get(), "version"), c.version) << c.hubType;
    EXPECT_EQ(ReadFile(path + "/hub.type"), std::string(1, c.storedType)) << c.hubType;
    EXPECT_EQ(mCallback->Setting(ConfigName::HUB_TYPE), c.runType) << c.hubType;
  }
}

// A count of 2 makes two complete hubs in the subdirectories 0 and 1, each with its own
// association.
TEST_F(TavloAssociation, LegionAssociatesEveryHubAndRunsAsTheFirst) {
  const std::string path = mDir.Path("legion");
  auto overrides = Overrides(path);
  overrides[ConfigName::SELF_AWARE_LEGION_COUNT] = "2";
  overrides[ConfigName::HUB_TYPE] = "SELF_AWARE_CONSUMER";

  EXPECT_EQ(Tavlo::Run(overrides, mCallback), Status::OK);

  EXPECT_EQ(mCallback->associationIds.size(), 2u);
  EXPECT_EQ(mCallback->reasons, std::vector<CompleteReason>{CompleteReason::STOPPED});
  // Ends the test on a wrong count, because the loop below reads associationIds[0] and [1].
  ASSERT_EQ(mCallback->associationIds.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const std::string dir = path + "/" + std::to_string(i) + "/";
    // The notifications must come in directory order: the first id belongs to directory 0.
    EXPECT_EQ(ReadFile(dir + "association.id"), mCallback->associationIds[i]);
    EXPECT_EQ(ReadFile(dir + "hub.type"), std::string(1, '\x05'));
  }
  // The run takes the identity of hub 0; the next check makes sure that the two ids differ, so
  // this match means something.
  EXPECT_EQ(mCallback->id, ReadFile(path + "/0/device.id"));
  EXPECT_NE(mCallback->id, ReadFile(path + "/1/device.id"));
  // The legion keeps the configured type.
  EXPECT_EQ(mCallback->Setting(ConfigName::HUB_TYPE), "SELF_AWARE_CONSUMER");
}

// Three hubs are asked for, but the refusal of the first ends the run: one request, no
// "associationNeeded" and a single reason instead of one for each hub.
TEST_F(TavloAssociation, LegionStopsAtTheFirstFailedAssociation) {
  ASSERT_EQ(sSim->Control("POST", "fail", R"({"endpoint": "associate", "status": 406})"), 200);
  auto overrides = Overrides(mDir.Path("legion"));
  overrides[ConfigName::SELF_AWARE_LEGION_COUNT] = "3";
  EXPECT_EQ(Tavlo::Run(overrides, mCallback), Status::OK);
  EXPECT_EQ(mCallback->events, std::vector<std::string>{"complete"});
  EXPECT_EQ(mCallback->reasons, std::vector<CompleteReason>{CompleteReason::NOT_SUPPORTED});
  EXPECT_EQ(sSim->Count("associate"), 1);
}

}  // namespace
}  // namespace velto
