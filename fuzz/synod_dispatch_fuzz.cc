// Feeds arbitrary bytes to the stream client's receive side as if they came from the service:
// framed into lines by its receive buffer, then parsed and dispatched message by message.
// Beyond "no crash": every delegate call carries what the client promised to check (present,
// typed values), and the buffer never holds more than its size.
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FormattingLogger.h"
#include "cloud/Synod.h"
#include "cloud/SynodLineBuffer.h"
#include "core/Account.h"
#include "core/Configuration.h"
#include "softhub/IAuthenticator.h"

namespace {

const char kToken[] = "fuzz-token-secret";

class QuietAuthenticator : public velto::IAuthenticator {
 public:
  QuietAuthenticator(event_base* base, std::shared_ptr<velto::Account> account)
      : IAuthenticator(base, nullptr, std::move(account), nullptr, nullptr) {}
  void UpdateAccount(std::shared_ptr<velto::Account>) override {}
  void Authenticate(JsonCallback callback) override { callback(nullptr); }
  void HandleAuthPacket(json_object*, JsonCallback) override {}
  void HandleAuthError(int, JsonCallback) override {}
  bool DisconnectAfterError(int) override { return false; }
};

class CheckingDelegate : public velto::SynodDelegate {
 public:
  void OnMessage(const std::string& type, json_object*) override {
    if (type.find('\0') != std::string::npos) abort();
  }
  void OnHello() override {}
  void OnWelcome(int, int, const std::string&) override {}
  void OnJoin(int, const std::string& type, const std::string& deviceId) override {
    if (type.empty() && deviceId.empty()) abort();  // a synthesised id always carries "_"
  }
  void OnLeave(int, const std::string&, const std::string&) override {}
  void OnPublicMessage(int, int, const std::string&, json_object* data) override {
    if (data == nullptr) abort();
  }
  void OnPrivateMessage(int, const std::string&, json_object* data) override {
    if (data == nullptr) abort();
  }
  void OnEcho(json_object*) override {}
  void OnError(int, const std::string&, json_object* body) override {
    if (body == nullptr) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static event_base* base = event_base_new();
  static const bool logging = [] {
    fuzzsupport::InstallFormattingLogger();
    return true;
  }();
  (void)logging;

  auto account = std::make_shared<velto::Account>(
      "account", std::string("{\"tokens\":[{\"token\":\"") + kToken +
                     "\",\"channelId\":\"c\",\"client\":{\"type\":\"softHub\",\"deviceId\":\"d\"}}]}");
  auto synod = velto::Synod::Create(base, nullptr, std::make_shared<QuietAuthenticator>(base, account));
  CheckingDelegate delegate;
  synod->SetDelegate(&delegate);

  // The first byte picks how the bytes arrive (read sizes), the rest is the stream.
  const size_t chunk = size > 0 ? 1 + data[0] * 64u : 1;
  velto::SynodLineBuffer buffer(velto::SynodLineBuffer::kMinSize);
  size_t offset = size > 0 ? 1 : 0;
  while (offset < size) {
    const size_t count = std::min({chunk, buffer.FreeSpace(), size - offset});
    memcpy(buffer.FreeStart(), data + offset, count);
    buffer.Commit(count);
    offset += count;
    const char* line = nullptr;
    size_t length = 0;
    velto::SynodLineBuffer::Item item;
    while ((item = buffer.Next(line, length)) != velto::SynodLineBuffer::Item::NONE) {
      if (item == velto::SynodLineBuffer::Item::LINE) {
        if (strlen(line) > length) abort();
        synod->Next(line);
      }
    }
    if (buffer.Fill() > buffer.Size()) abort();
  }
  synod->SetDelegate(nullptr);
  return 0;
}
