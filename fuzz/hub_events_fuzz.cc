// Feeds arbitrary events from the service to a logged-in hub session: the first byte picks
// public or private delivery, the hub type and the neighbours' answers; the first line is the
// event name and the rest its JSON data. Every handler must refuse what it cannot use with a log
// line, never crash or read outside a value.
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FormattingLogger.h"
#include "cloud/HubSynod.h"
#include "core/Account.h"
#include "core/CommandExecutor.h"
#include "core/Configuration.h"
#include "core/EventTask.h"
#include "peripherals/VSPMessage.h"
#include "softhub/IAuthenticator.h"
#include "tests/support/FakeSynod.h"

namespace {

using velto::Status;

// One status, picked by the input, answers the calls that reach out to a device: reads, writes,
// connection probes, viewing and claim changes, and muting. Listener bookkeeping, activation,
// plain probes and disconnects succeed whatever was picked.
class AnsweringPeripherals : public velto::IPeripheralManager {
 public:
  explicit AnsweringPeripherals(Status answer) : mAnswer(answer) {}
  void AddListener(std::shared_ptr<velto::IPeripheralManagerListener>) override {}
  Status DeleteListener(std::shared_ptr<velto::IPeripheralManagerListener>) override { return Status::OK; }
  Status Activate(const std::string&, bool) override { return Status::OK; }
  Status WriteVAttribute(const std::string&, unsigned, const std::vector<unsigned char>&, const std::string&) override {
    return mAnswer;
  }
  Status ReadVAttribute(const std::string&, unsigned, const std::string&) override { return mAnswer; }
  Status Probe(const std::string&) override { return Status::OK; }
  Status ProbeConnection(const std::string&) override { return mAnswer; }
  Status ViewingStateChange(const std::string&, const std::string&, bool) override { return mAnswer; }
  void ResetAllViewingStates() override {}
  Status Disconnect(const std::string&) override { return Status::OK; }
  Status MuteDevice(const std::string&, int) override { return mAnswer; }
  void SetAdvertisingSecretData(const std::string&, const std::vector<unsigned char>&, unsigned, unsigned) override {}
  void SetAdvertisingInterval(const std::string&, unsigned) override {}
  Status SupportsOTAV2(const std::string&, bool& output) override {
    // Set before returning OK, so a caller that goes by the status never reads an unset flag.
    output = false;
    return Status::OK;
  }
  Status ClaimStateChange(const std::string&, const std::string&, bool) override { return mAnswer; }
  void ResetAllClaimStates() override {}
  // The callback runs inside this call, so the caller is re-entered before
  // PrepareForPeripheralMode returns.
  void PrepareForPeripheralMode(std::function<void()> callback) override { callback(); }

 private:
  Status mAnswer;
};

// Has no hub situation and no authenticator to offer: both getters return null whatever the
// status, so code that asks the product for them takes its null path.
class AnsweringProduct : public velto::IProduct {
 public:
  explicit AnsweringProduct(Status answer) : mAnswer(answer) {}
  Status Start() override { return Status::OK; }
  void Stop() override {}
  std::shared_ptr<velto::IHubSituation> GetHubSituation() override { return nullptr; }
  void SetProductDelegate(const std::string&, std::shared_ptr<velto::IProductDelegate>) override {}
  void NewBarcodeScanResult(const std::string&, int) override {}
  std::shared_ptr<velto::IAuthenticator> GetAuthenticator(std::shared_ptr<velto::Account>) override { return nullptr; }
  Status NewVAttributeData(const std::string&, const std::vector<unsigned char>&, uint16_t) override { return mAnswer; }
  void LoggedIntoSynod(const std::string&) override {}
  void LoggedOffSynod(const std::string&) override {}
  void ViewingStateChange(const std::string&, bool) override {}
  void LinkingComplete(const std::string&) override {}
  void LocalOtaComplete(const std::vector<unsigned char>&, const std::string&) override {}
  // Four statuses fold into two outcomes here: BUSY, CONNECTION_NOT_ALLOWED and FAIL all refuse
  // the update.
  bool LocalOtaAllowed(int, uint64_t) override { return mAnswer == Status::OK; }
  Status PrepareOutboundData(const std::string&, std::shared_ptr<velto::VSPMessage> message,
                             std::vector<unsigned char>& out) override {
    // The bytes are written even when mAnswer is a failure, so a caller can see a filled buffer
    // together with an error and must go by the status.
    out = message->Serialize();
    return mAnswer;
  }

 private:
  Status mAnswer;
};

class AnsweringUpdater : public velto::IDeviceUpdater {
 public:
  explicit AnsweringUpdater(Status answer) : mAnswer(answer) {}
  Status PerformUpdate(const std::string&, const std::string&) override { return mAnswer; }
  void AddDelegate(std::shared_ptr<velto::IDeviceUpdaterDelegate>) override {}
  Status DeleteDelegate(std::shared_ptr<velto::IDeviceUpdaterDelegate>) override { return Status::OK; }

 private:
  Status mAnswer;
};

// Reports a connection from the outset, so events are handled as on a hub that is online.
class UpConnectivity : public velto::ConnectivityManager {
 public:
  Status Start() override { return Status::OK; }
  Status Stop() override { return Status::OK; }
  bool IsDeviceConnected() override { return true; }
};

// Answers an auth packet at once with an empty object, but Authenticate drops its callback, so a
// login begun there stays pending.
class QuietAuthenticator : public velto::IAuthenticator {
 public:
  QuietAuthenticator(event_base* base, std::shared_ptr<velto::Account> account)
      : IAuthenticator(base, nullptr, std::move(account), nullptr, nullptr) {}
  void UpdateAccount(std::shared_ptr<velto::Account>) override {}
  void Authenticate(JsonCallback) override {}
  void HandleAuthPacket(json_object*, JsonCallback callback) override { callback(velto::Json::NewObject()); }
  void HandleAuthError(int, JsonCallback) override {}
  bool DisconnectAfterError(int) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once per process and shared by all inputs, since EventTask is bound to this same base.
  // Events left on it would carry over into the next input, hence the loop passes at the end.
  static event_base* base = [] {
    event_base* made = event_base_new();
    velto::EventTask::Initialize(made);
    velto::EventTask::Start();
    fuzzsupport::InstallFormattingLogger();
    return made;
  }();
  if (size == 0) return 0;

  const uint8_t mode = data[0];
  // A one-byte input gives an empty rest, which has no newline and is dropped just below.
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t newline = rest.find('\n');
  if (newline == std::string::npos) return 0;
  const std::string event = rest.substr(0, newline);
  velto::JsonPtr body = velto::Json::Parse(rest.substr(newline + 1));
  if (!body) return 0;  // the stream client only delivers parsed values

  static const Status kAnswers[] = {Status::OK, Status::BUSY, Status::CONNECTION_NOT_ALLOWED, Status::FAIL};
  // Bits 2 and 3 index the four answers, beside bit 0 for delivery, bit 1 for the hub type and bit
  // 4 for leaving out the updater. For example, 0x0d means private delivery, hub type 0, index 3
  // (FAIL) and an updater present. A fifth answer would need a wider mask, which would overlap bit
  // 4.
  const Status answer = kAnswers[(mode >> 2) & 3];
  auto configuration = std::make_shared<velto::Configuration>();
  configuration->SetupDefaults();
  auto account = std::make_shared<velto::Account>("account", "00aa00bb00cc00dd", "stream.example");
  // Empty here and filled through its address by the factory handed to the session, so it can't be
  // used until the session has been built and started.
  std::shared_ptr<velto::testing::FakeSynod> synod;
  auto session = std::make_shared<velto::HubSynod>(
      std::make_shared<AnsweringPeripherals>(answer),
      (mode & 0x10) ? nullptr : std::make_shared<AnsweringUpdater>(answer), base, std::make_shared<UpConnectivity>(),
      configuration, velto::CommandExecutor::Create(base), std::make_shared<QuietAuthenticator>(base, account),
      std::make_shared<AnsweringProduct>(answer), (mode >> 1) & 1, velto::testing::FakeSynod::MakeFactory(&synod));
  // The handshake has to come before the fuzzed event, so that handlers run past their logged-in
  // checks. Member 3 joins here because the event below is delivered with 3 as its sender.
  session->Start();
  synod->Hello();
  synod->Welcome(7);
  synod->Join(3, "phone-1");
  synod->Private(7, "peripheralList",
                 "{\"currentSeq\":1,\"currentTimestamp\":100,\"peripherals\":[{\"id\":\"1122334455667788\"},"
                 "{\"id\":\"0a0b\"}]}");
  // Only the first of the two listed peripherals has been advertised, so an event can name one
  // that was seen, one merely listed, or one unknown.
  session->OnAdvertisement("1122334455667788", 0, -60);

  // Calls the session's handlers directly rather than through the fake synod. The handlers borrow
  // the JSON: body keeps ownership until this function returns, after both loop passes.
  if (mode & 1) {
    session->OnPrivateMessage(3, event, body.get());
  } else {
    session->OnPublicMessage(1, 3, event, body.get());
  }
  // Runs whatever the event made ready while the session is still up; NONBLOCK returns without
  // waiting for timers that are not yet due.
  event_base_loop(base, EVLOOP_NONBLOCK);
  session->Stop();
  // A second pass runs what Stop itself made ready, while this input's session and its neighbours
  // still exist.
  event_base_loop(base, EVLOOP_NONBLOCK);
  return 0;
}
