// A small host application for the end-to-end tests of the Wi-Fi hand-over: it runs the hub
// for a stored association like the executable does (-d DIR -h HOST -p PORT, TAVLO_SYNOD_PORT),
// and drives the facade's Wi-Fi operations from commands on standard input:
//   send HUB SSID PASSWORD | list HUB | cancel-send HUB | cancel-list HUB | quit
// It reports on standard output, one line each:
//   READY                              (the hub started)
//   STATE HUB VALUE                    (the state callback)
//   WRITE HUB ATTRIBUTE KIND HEX       (the service write callback; the test carries it out)
//   LIST HUB N SSID:RSSI:SECURE:CONNECTED...
// The service write is left to the test, which stands in for the host's own service client.
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/HubOptions.h"
#include "app/StopSignals.h"
#include "core/Endpoints.h"
#include "core/Json.h"
#include "core/Tavlo.h"
#include "softhub/SoftHubSetup.h"

namespace {

using velto::ConfigName;
using velto::Status;
using velto::Tavlo;

std::mutex gOutput;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutput);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class Host : public Tavlo::INotificationCallback {
 public:
  void InitializationComplete() override { Print("READY"); }
  void RunComplete(CompleteReason reason) override { Print("COMPLETE " + std::to_string(static_cast<int>(reason))); }
  void OtaStatus(Tavlo::OtaState, const std::string&, unsigned, unsigned) override {}
  void SecureHubAssociationNeeded(const std::string&) override {}
  void SetupModeDeviceDetected(const std::string&, const std::string&, unsigned long long) override {}
};

std::shared_ptr<velto::Account> MakeAccount(const velto::SoftHubSetup& setup, const std::string& port) {
  auto document = velto::Json::NewObject();
  auto hosts = velto::Json::NewArray();
  auto host = velto::Json::NewObject();
  velto::Json::SetString(host.get(), "type", "socket");
  velto::Json::SetString(host.get(), "host", setup.GetSynodHost());
  velto::Json::SetString(host.get(), "port", port.empty() ? "443" : port);
  velto::Json::Append(hosts.get(), std::move(host));
  velto::Json::SetValue(document.get(), "synodHosts", std::move(hosts));
  auto tokens = velto::Json::NewArray();
  auto token = velto::Json::NewObject();
  auto client = velto::Json::NewObject();
  velto::Json::SetString(client.get(), "type", "softHub");
  velto::Json::SetString(client.get(), "deviceId", setup.GetDeviceId());
  velto::Json::SetValue(token.get(), "client", std::move(client));
  velto::Json::Append(tokens.get(), std::move(token));
  velto::Json::SetValue(document.get(), "tokens", std::move(tokens));
  return std::make_shared<velto::Account>(setup.GetAccountId(), velto::Json::ToString(document.get()));
}

void OnState(const std::string& hub, Tavlo::SetupWifiState state) {
  Print("STATE " + hub + " " + std::to_string(static_cast<int>(state)));
}

bool OnResult(const std::string& hub, int attribute, const std::string& kind, const std::string& value) {
  Print("WRITE " + hub + " " + std::to_string(attribute) + " " + kind + " " + (value.empty() ? "-" : value));
  return true;
}

void OnList(const std::string& hub, const std::vector<velto::WifiSSIDEntry>& entries) {
  std::string line = "LIST " + hub + " " + std::to_string(entries.size());
  for (const auto& entry : entries)
    line += " " + entry.ssid + ":" + std::to_string(entry.rssi) + ":" + (entry.secure ? "1" : "0") + ":" +
            (entry.connected ? "1" : "0");
  Print(line);
}

void ReadCommands() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, hub, ssid, password;
    words >> command >> hub;
    Status status = Status::OK;
    if (command == "send") {
      words >> ssid >> password;
      status = Tavlo::SendWifiCredentialToHub(hub, ssid, password, OnState, OnResult);
    } else if (command == "list") {
      status = Tavlo::GetWifiSSIDListFromHub(hub, OnState, OnResult, OnList);
    } else if (command == "cancel-send") {
      status = Tavlo::CancelSendWifiCredentialToHub(hub);
    } else if (command == "cancel-list") {
      status = Tavlo::CancelGetWifiSSIDListFromHub(hub);
    } else if (command == "quit") {
      break;
    } else {
      Print("ERROR unknown command " + command);
      continue;
    }
    if (status != Status::OK) Print(std::string("ERROR ") + velto::StatusToString(status));
  }
  Tavlo::Stop();
}

}  // namespace

int main(int argc, const char** argv) {
  velto::app::CommandLine commandLine;
  if (!velto::app::ParseCommandLine(argc, argv, commandLine)) return 2;
  auto overrides = velto::app::BuildOverrides(commandLine, "wifi test host");
  const auto hubType = static_cast<velto::SoftHubSetup::HubType>(velto::app::SetupHubType(overrides));
  velto::SoftHubSetup setup(overrides[ConfigName::SOFT_HUB_SETUP_PATH], hubType);
  if (setup.Load() != Status::OK) {
    std::fprintf(stderr, "wifi_host: no association in %s\n", overrides[ConfigName::SOFT_HUB_SETUP_PATH].c_str());
    return 1;
  }
  const std::string port = velto::Endpoints::GetEnv("TAVLO_SYNOD_PORT");
  overrides[ConfigName::SYNOD_HOST] = setup.GetSynodHost();
  if (!port.empty()) overrides[ConfigName::SYNOD_PORT] = port;
  overrides[ConfigName::HUB_TYPE] = static_cast<int>(setup.GetHubType()) == 4 ? "ENTERPRISE" : "CONSUMER";

  // The reader ends the run on "quit" or at the end of its input; it is left behind when the
  // run ends first (a signal), and the process exit takes it.
  std::thread(ReadCommands).detach();
  auto host = std::make_shared<Host>();
  {
    velto::app::StopSignalWatcher watcher([] { Tavlo::Stop(); });
    (void)Tavlo::Run(overrides, MakeAccount(setup, port), host, [](short) { return Status::FAIL; });
  }
  return Tavlo::sHubRunResultType;
}
