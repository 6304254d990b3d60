// Feeds arbitrary bytes to the secure session's negotiation as one received message, once through
// the message factory and once as a linking message of the type named by the first byte (so the
// payload checks are reached without a valid header). Signatures from the fuzzer never verify:
// nothing may be answered, no key may appear, and nothing may be read past the payload.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "peripherals/VSPMessage.h"
#include "peripherals/VSPMessageFactory.h"
#include "softhub/EcP256.h"
#include "softhub/SoftHubSetup.h"
#include "softhub/VSPSession.h"

namespace {

bool WriteText(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && ok;
}

// A loaded store in a temporary directory with fresh keys; made once per fuzzing process.
std::shared_ptr<velto::SoftHubSetup> MakeSetup() {
  char pattern[] = "/tmp/negotiation_fuzz.XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  const std::string dir = std::string(pattern) + "/";
  auto own = velto::EcP256::Generate();
  auto server = velto::EcP256::Generate();
  std::string ownPublic, ownPrivate, serverPublic;
  if (!own || !server || !velto::EcP256::WritePublicPem(own.get(), ownPublic) ||
      !velto::EcP256::WritePrivatePem(own.get(), ownPrivate) ||
      !velto::EcP256::WritePublicPem(server.get(), serverPublic))
    abort();
  const std::pair<const char*, std::string> files[] = {
      {"softHubPublic.pem", ownPublic},   {"softHubPrivate.pem", ownPrivate},
      {"serverPublic.pem", serverPublic}, {"association.id", "assoc"},
      {"device.id", "00112233445566778899aabbccddeeff"}, {"account.id", "account"},
      {"synod.host", "synod.example.test"}, {"hub.type", std::string(1, '\x01')}};
  for (const auto& file : files)
    if (!WriteText(dir + file.first, file.second)) abort();
  auto setup = std::make_shared<velto::SoftHubSetup>(dir, velto::SoftHubSetup::CONSUMER);
  if (setup->Load() != velto::Status::OK) abort();
  // Loaded into memory: the files (a private key among them) need not outlive the load.
  for (const auto& file : files) unlink((dir + file.first).c_str());
  rmdir(dir.c_str());
  return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velto::Logger::sLogLevel.store(velto::Logger::NONE);
  static std::shared_ptr<velto::SoftHubSetup> setup = MakeSetup();
  auto session = std::make_shared<velto::VSPSessionSoftHub>(setup, [](int16_t) { return velto::Status::OK; });
  int replies = 0;
  auto callback = [&replies](velto::Status, std::shared_ptr<velto::VSPMessage>) { ++replies; };

  const std::vector<unsigned char> bytes(data, data + size);
  if (auto message = velto::VSPMessageFactory::CreateVSPMessage(bytes)) (void)session->OnNewNegotiationData(message, callback);
  if (size > 0) {
    const auto type = static_cast<velto::VSPMessage::Type>(data[0]);
    auto message = std::make_shared<velto::LinkingMessage>(type, 0, std::vector<unsigned char>(data + 1, data + size));
    (void)session->OnNewNegotiationData(message, callback);
  }
  if (replies != 0 || session->HasKey()) abort();
  return 0;
}
