#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/HubSynod.h"
#include "core/Json.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "support/CapturingLogger.h"
#include "support/HexBytes.h"
#include "support/HubSynodFakes.h"

// A logged-in hub session over the shared fakes, serving kDevice (activated) and kOther (listed,
// not advertising yet), with a viewer's session joined. Tests compare the journal of calls on
// the neighbours and the messages said to the service.
namespace velto {
namespace testing {

using Strings = std::vector<std::string>;

// An updater whose PerformUpdate answers with |result|.
class RefusingDeviceUpdater : public FakeDeviceUpdater {
 public:
  RefusingDeviceUpdater(Journal* journal, Status result) : FakeDeviceUpdater(journal), mResult(result) {}
  Status PerformUpdate(const std::string& id, const std::string& url) override {
    FakeDeviceUpdater::PerformUpdate(id, url);
    return mResult;
  }

 private:
  Status mResult;
};

class HubSynodEventsTest : public ::testing::Test {
 protected:
  static constexpr int kOwnSession = 7;
  static constexpr int kViewerSession = 3;
  static constexpr const char* kViewer = "phone-1";
  static constexpr const char* kOwnId = HubSynodHarness::kOwnId;
  static constexpr const char* kDevice = "1122334455667788";
  static constexpr const char* kOther = "8877665544332211";

  void SetUp() override { Build(0); }

  // A fresh harness whose session is of |hubType|, logged in and serving the devices above.
  // |adjust| runs on the harness before the session is made (updater, statuses).
  void Build(int hubType, const std::function<void(HubSynodHarness&)>& adjust = nullptr) {
    mHub.reset();  // one manual clock at a time
    mHub.reset(new HubSynodHarness);
    mHub->hubType = hubType;
    if (adjust) adjust(*mHub);
    mHub->LogIn(kOwnSession);
    mHub->Private("peripheralList",
                  std::string("{\"currentSeq\":1,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"") + kDevice +
                      "\"},{\"id\":\"" + kOther + "\"}]}",
                  kOwnSession);
    mHub->session->OnAdvertisement(kDevice, 0, -60);
    mHub->synod->Join(kViewerSession, kViewer);
    mHub->clock.RunUntilIdle();
    ASSERT_TRUE(mHub->session->IsLoggedIn());
    ASSERT_TRUE(mHub->session->GetDevices().at(kDevice));
    mHub->synod->sent.clear();
    mHub->journal.clear();
    mLog->Clear();
  }

  HubSynod& Session() { return *mHub->session; }
  FakeSynod& Synod() { return *mHub->synod; }
  // The calls on the neighbours since the last Take (messages sent left out), then forgets them.
  Strings Take() {
    Strings calls;
    for (auto& entry : mHub->journal)
      if (entry.compare(0, 5, "sent ") != 0) calls.push_back(entry);
    mHub->journal.clear();
    return calls;
  }
  // The "data" texts of the "say" messages of |event| since sent was last cleared.
  Strings Said(const std::string& event) const { return mHub->synod->Said(event); }
  void Public(int session, const std::string& event, const std::string& data) {
    mHub->synod->Public(session, event, data);
  }
  void Private(int session, const std::string& event, const std::string& data) {
    mHub->synod->Private(session, event, data);
  }

  ScopedCapturingLogger mLog{Logger::TRACE};
  std::unique_ptr<HubSynodHarness> mHub;
};

}  // namespace testing
}  // namespace velto
