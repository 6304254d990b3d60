// An example host application: it runs the hub on a thread of its own and drives it from its
// main thread through the facade, the way a host program embedding the hub would.
//
//   tavlo_host_example -d SETUP_DIR [-c NAME=VALUE]...
//
// -d names the soft hub's setup directory (the hub associates itself there when it is not yet);
// each -c sets one setting, named as in ConfigName without the prefix (OSTREL_PORT=5000).
// Commands, one per line on standard input, each answered with one line on standard output:
//
//   add ACCOUNT_ID FILE     serve a second cloud account, from its stream access document in FILE
//   remove ACCOUNT_ID       stop serving it
//   view DEVICE_ID on|off   the host's own user views a device (it stays connected meanwhile)
//   bars RSSI               signal bars for a signal strength
//   wifi-send HUB SSID PASSWORD   hand Wi-Fi credentials to another hub nearby
//   wifi-list HUB           fetch the list of networks another hub sees
//   wifi-cancel-send HUB / wifi-cancel-list HUB   cancel either
//   stop                    stop the hub (as does the end of input)
//
// What the hub reports arrives on its thread and is printed as it comes: "initialized ID",
// "association-needed ID", "setup-mode DEVICE ASSOCIATION VERSION", "ota STATE DEVICE OFFSET
// TOTAL", "complete REASON", and for the Wi-Fi operations "wifi-state HUB VALUE", "wifi-list HUB
// N SSID:RSSI:SECURE:CONNECTED..." and "wifi-write HUB ATTRIBUTE KIND HEX". The last one is the
// payload the hub asks the host to write to the other hub's attribute through the service: a
// real host hands it to its own service client; this example prints it and leaves the write to
// whoever drives it (the tests). The exit status is the run's result.
//
// A new command is one more entry in the table in main().
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Account.h"
#include "core/ConfigName.h"
#include "core/Status.h"
#include "core/Tavlo.h"

namespace {

using velto::Account;
using velto::ConfigName;
using velto::Status;
using velto::Tavlo;

// Lines come from two threads (commands on the main thread, reports on the hub's): one lock
// keeps each line whole.
std::mutex gOutput;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutput);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// The hub's reports, on the hub's thread. Nothing here calls back into the hub but through the
// facade, which only queues.
class HostCallback : public Tavlo::INotificationCallback {
 public:
  void InitializationComplete() override { Say("initialized " + Tavlo::GetId()); }
  void RunComplete(CompleteReason reason) override { Say("complete " + std::to_string(static_cast<int>(reason))); }
  void OtaStatus(Tavlo::OtaState state, const std::string& deviceId, unsigned offset, unsigned total) override {
    Say("ota " + std::to_string(static_cast<int>(state)) + " " + deviceId + " " + std::to_string(offset) + " " +
        std::to_string(total));
  }
  void SecureHubAssociationNeeded(const std::string& associationId) override {
    Say("association-needed " + associationId);
  }
  void SetupModeDeviceDetected(const std::string& deviceId, const std::string& associationId,
                               unsigned long long profileVersion) override {
    Say("setup-mode " + deviceId + " " + associationId + " " + std::to_string(profileVersion));
  }
};

bool FindConfigName(const std::string& name, ConfigName& out) {
  const std::string key = "ConfigName::" + name;
  for (unsigned i = 0; i < velto::kConfigNameCount; ++i) {
    if (key == velto::ConfigNameToString(static_cast<ConfigName>(i))) {
      out = static_cast<ConfigName>(i);
      return true;
    }
  }
  return false;
}

bool ParseOptions(int argc, char** argv, std::map<ConfigName, std::string>& overrides) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (option == "-d") {
      overrides[ConfigName::SOFT_HUB_SETUP_PATH] = value;
      overrides[ConfigName::PROFILE_PATH] = value;
    } else if (option == "-c") {
      const size_t equals = value.find('=');
      ConfigName name;
      if (equals == std::string::npos || !FindConfigName(value.substr(0, equals), name)) {
        std::fprintf(stderr, "unknown setting in %s\n", value.c_str());
        return false;
      }
      overrides[name] = value.substr(equals + 1);
    } else {
      return false;
    }
  }
  if (overrides.count(ConfigName::SOFT_HUB_SETUP_PATH) == 0) return false;
  // Firmware images need a working directory; the setup directory's is the example's default.
  if (overrides.count(ConfigName::OTA_WORKING_PATH) == 0)
    overrides[ConfigName::OTA_WORKING_PATH] = overrides[ConfigName::SOFT_HUB_SETUP_PATH];
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The Wi-Fi operations' callbacks, on the hub's thread.
void OnWifiState(const std::string& hubId, Tavlo::SetupWifiState state) {
  Say("wifi-state " + hubId + " " + std::to_string(static_cast<int>(state)));
}

bool OnWifiWrite(const std::string& hubId, int attribute, const std::string& kind, const std::string& value) {
  Say("wifi-write " + hubId + " " + std::to_string(attribute) + " " + kind + " " + (value.empty() ? "-" : value));
  return true;
}

void OnWifiList(const std::string& hubId, const std::vector<velto::WifiSSIDEntry>& entries) {
  std::string line = "wifi-list " + hubId + " " + std::to_string(entries.size());
  for (const auto& entry : entries)
    line += " " + entry.ssid + ":" + std::to_string(entry.rssi) + ":" + (entry.secure ? "1" : "0") + ":" +
            (entry.connected ? "1" : "0");
  Say(line);
}

std::string Queued(bool queued) { return queued ? "queued" : "refused"; }
std::string Queued(Status status) { return status == Status::OK ? "queued" : velto::StatusToString(status); }

using Command = std::function<std::string(const std::vector<std::string>& words)>;

}  // namespace

int main(int argc, char** argv) {
  std::map<ConfigName, std::string> overrides;
  if (!ParseOptions(argc, argv, overrides)) {
    std::fprintf(stderr, "usage: %s -d SETUP_DIR [-c NAME=VALUE]...\n", argv[0]);
    return 2;
  }

  // The hub runs on its own thread; Run returns once it has stopped.
  auto callback = std::make_shared<HostCallback>();
  Status result = Status::OK;
  std::thread hub([&] { result = Tavlo::Run(overrides, callback); });

  // The main thread drives the hub through the facade; every call only queues work for the
  // hub's loop and returns at once.
  const std::map<std::string, std::pair<size_t, Command>> commands = {
      {"add",
       {3,
        [](const std::vector<std::string>& w) {
          const std::string document = ReadFile(w[2]);
          if (document.empty()) return std::string("no access document in ") + w[2];
          return Queued(Tavlo::AddAccount(std::make_shared<Account>(w[1], document)));
        }}},
      {"remove", {2, [](const std::vector<std::string>& w) { return Queued(Tavlo::RemoveAccount(w[1])); }}},
      {"view",
       {3,
        [](const std::vector<std::string>& w) { return Queued(Tavlo::LocalViewingStateChange(w[1], w[2] == "on")); }}},
      {"bars",
       {2,
        [](const std::vector<std::string>& w) {
          const int rssi = std::atoi(w[1].c_str());
          if (rssi < -128 || rssi > 127) return std::string("rssi out of range");
          return std::to_string(Tavlo::ConvertRSSIToBars(static_cast<signed char>(rssi)));
        }}},
      {"wifi-send",
       {4,
        [](const std::vector<std::string>& w) {
          return Queued(Tavlo::SendWifiCredentialToHub(w[1], w[2], w[3], OnWifiState, OnWifiWrite));
        }}},
      {"wifi-list",
       {2,
        [](const std::vector<std::string>& w) {
          return Queued(Tavlo::GetWifiSSIDListFromHub(w[1], OnWifiState, OnWifiWrite, OnWifiList));
        }}},
      {"wifi-cancel-send",
       {2, [](const std::vector<std::string>& w) { return Queued(Tavlo::CancelSendWifiCredentialToHub(w[1])); }}},
      {"wifi-cancel-list",
       {2, [](const std::vector<std::string>& w) { return Queued(Tavlo::CancelGetWifiSSIDListFromHub(w[1])); }}},
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream split(line);
    std::vector<std::string> words;
    for (std::string word; split >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words[0] == "stop") break;
    auto command = commands.find(words[0]);
    if (command == commands.end() || words.size() != command->second.first) {
      Say(words[0] + ": unknown command or wrong arguments");
      continue;
    }
    Say(words[0] + ": " + command->second.second(words));
  }

  Tavlo::Stop();
  hub.join();
  return static_cast<int>(result);
}
