// The smallest host application: runs the hub inside its own process through the facade.
//   tavlo_minimal_host DATA_DIR   associates (once) and runs the hub until SIGINT or SIGTERM
//   tavlo_minimal_host --check    checks that the library links and answers, then exits
// Built with the project, and against an installed libtavlo by scripts/check-host-build.sh.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/Tavlo.h"
#include "core/TavloVersion.h"

namespace {

class Notifications : public velto::Tavlo::INotificationCallback {
 public:
  void InitializationComplete() override { std::printf("hub running, id %s\n", velto::Tavlo::GetId().c_str()); }
  void RunComplete(CompleteReason reason) override { std::printf("hub stopped, reason %d\n", static_cast<int>(reason)); }
  void OtaStatus(velto::Tavlo::OtaState state, const std::string& deviceId, unsigned offset, unsigned total) override {
    std::printf("firmware update %d of %s: %u/%u\n", static_cast<int>(state), deviceId.c_str(), offset, total);
  }
  void SecureHubAssociationNeeded(const std::string& associationId) override {
    std::printf("complete the association %s in the app\n", associationId.c_str());
  }
  void SetupModeDeviceDetected(const std::string& deviceId, const std::string&, unsigned long long) override {
    std::printf("device %s is in setup mode\n", deviceId.c_str());
  }
};

// Outside a run the facade refuses work and knows no id: enough to see that the library
// loaded and its symbols resolve.
int Check() {
  std::printf("tavlo %s\n", TAVLO_VERSION);
  auto account = std::make_shared<velto::Account>("account", "device", "stream.example.net");
  const velto::Status added = velto::Tavlo::AddAccount(account);
  std::printf("%s\n", account->ToString().c_str());
  std::printf("AddAccount outside a run: %s\n", velto::StatusToString(added));
  std::printf("setting %s\n", velto::ConfigNameToString(velto::ConfigName::LOG_LEVEL));
  return added == velto::Status::SHUTDOWN && velto::Tavlo::GetId().empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return Check();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR | --check\n", argv[0]);
    return 2;
  }

  // The signals are taken by a thread of their own, which asks the hub to stop.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread stopper([signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    velto::Tavlo::Stop();
  });
  stopper.detach();

  std::map<velto::ConfigName, std::string> overrides;
  overrides[velto::ConfigName::SOFT_HUB_SETUP_PATH] = argv[1];
  overrides[velto::ConfigName::PROFILE_PATH] = argv[1];
  overrides[velto::ConfigName::OTA_WORKING_PATH] = "/tmp/";
  const velto::Status result = velto::Tavlo::Run(overrides, std::make_shared<Notifications>());
  return static_cast<int>(result);
}
