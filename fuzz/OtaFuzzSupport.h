/*
 * Turns fuzzer bytes into calls on one DeviceInfo and aborts the process, which a fuzzer reports
 * as a crash, when a rule is broken. RunTransfer makes a peripherals stub and a host that hands it
 * out, starts the transfer and replays the records. Writes reach WriteVAttribute, which compares
 * them with the same generated image that was saved to the file given to the transfer. Image,
 * file, event base, clock and settings live as long as the process; stub, host and transfer are
 * made anew for each input.
 */
#pragma once

#include <event2/event.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FormattingLogger.h"
#include "core/Configuration.h"
#include "core/Timer.h"
#include "core/Utils.h"
#include "ota/DeviceInfo.h"
#include "peripherals/IPeripheralManager.h"
#include "peripherals/VSPMessageFactory.h"

// A firmware transfer driven by arbitrary device answers, disconnections and time-outs. Beyond
// "no crash": every packet the hub writes carries exactly the image's bytes at the offset it
// names and fits one attribute message, and a transfer ends at most once.
//
// Input: records of [kind][length][bytes...]; kind % 6: 0-2 an answer on 65023-65025 (bit 0x80:
// with CONNECTION_FAILED), 3 a disconnection, 4 a reconnection (resume), 5 time passes (the
// first byte, in seconds).
namespace fuzzsupport {

constexpr size_t kImageSize = 1000;

inline const std::string& ImageBytes() {
  static const std::string image = [] {
    std::string bytes(kImageSize, '\0');
    // The cast keeps the low eight bits, so the image begins 3, 69, 134. Neighbouring bytes always
    // differ, which exposes data that is off by one; the pattern repeats after 512 bytes.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) >> 1);
    return bytes;
  }();
  return image;
}

inline const std::string& ImagePath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/tavlo-ota-fuzz-XXXXXX";
    // mkstemp replaces the X characters in place, so pattern then holds the real name that is
    // returned and reused by later transfers.
    const int fd = mkstemp(pattern);
    if (fd < 0) abort();
    if (write(fd, ImageBytes().data(), ImageBytes().size()) != static_cast<ssize_t>(ImageBytes().size())) abort();
    close(fd);
    return std::string(pattern);
  }();
  return path;
}

// Checks every write of the transfer against the image.
class CheckingPeripherals : public velto::IPeripheralManager {
 public:
  bool version2 = false;
  void AddListener(std::shared_ptr<velto::IPeripheralManagerListener>) override {}
  velto::Status DeleteListener(std::shared_ptr<velto::IPeripheralManagerListener>) override {
    return velto::Status::OK;
  }
  velto::Status Activate(const std::string&, bool) override { return velto::Status::OK; }
  // The version2 flag decides which attributes are legal: raw packets and control writes without
  // it, wrapped messages with it. Wrapped messages of a type other than OTA_WRITE carry no image
  // data and pass once they parse.
  velto::Status WriteVAttribute(const std::string&, unsigned attribute, const std::vector<unsigned char>& data,
                                const std::string&) override {
    std::vector<unsigned char> packet;
    if (attribute == velto::DeviceInfo::kDataAttribute) {
      // Twenty bytes leave 16 for the image after the four-byte offset, so 1000 bytes take at
      // least 63 packets.
      if (version2 || data.size() > 20) abort();
      packet = data;
    } else if (attribute == velto::DeviceInfo::kMessageAttribute) {
      if (!version2) abort();
      auto message = velto::VSPMessageFactory::CreateVSPMessage(data);
      if (!message) abort();
      if (message->GetType() != velto::VSPMessage::OTA_WRITE) return velto::Status::OK;
      packet = message->GetAttributeData();
    } else {
      if (attribute != velto::DeviceInfo::kControlAttribute || version2) abort();
      return velto::Status::OK;
    }
    // Four offset bytes and at least one image byte; this also keeps the LE32 read and the
    // subtraction below in bounds.
    if (packet.size() < 5) abort();
    const uint32_t offset = velto::Utils::LE32(packet.data());
    const size_t length = packet.size() - 4;
    // The offset is tested first so that the subtraction cannot wrap. At offset 990 a length of 10
    // passes and 11 aborts.
    if (offset >= kImageSize || length > kImageSize - offset) abort();
    if (ImageBytes().compare(offset, length, reinterpret_cast<const char*>(packet.data() + 4), length) != 0) abort();
    return velto::Status::OK;
  }
  velto::Status ReadVAttribute(const std::string&, unsigned, const std::string&) override { return velto::Status::OK; }
  velto::Status Probe(const std::string&) override { return velto::Status::OK; }
  velto::Status ProbeConnection(const std::string&) override { return velto::Status::OK; }
  velto::Status ViewingStateChange(const std::string&, const std::string&, bool) override { return velto::Status::OK; }
  void ResetAllViewingStates() override {}
  velto::Status Disconnect(const std::string&) override { return velto::Status::OK; }
  velto::Status MuteDevice(const std::string&, int) override { return velto::Status::OK; }
  void SetAdvertisingSecretData(const std::string&, const std::vector<unsigned char>&, unsigned, unsigned) override {}
  void SetAdvertisingInterval(const std::string&, unsigned) override {}
  velto::Status SupportsOTAV2(const std::string&, bool& output) override {
    output = version2;
    return velto::Status::OK;
  }
  velto::Status ClaimStateChange(const std::string&, const std::string&, bool) override { return velto::Status::OK; }
  void ResetAllClaimStates() override {}
  void PrepareForPeripheralMode(std::function<void()> callback) override {
    if (callback) callback();
  }
};

class CountingHost : public velto::ITransferHost {
 public:
  CountingHost(event_base* base, CheckingPeripherals& peripherals, velto::Configuration& settings)
      : mBase(base), mPeripherals(peripherals), mSettings(settings) {}
  event_base* GetEventBase() override { return mBase; }
  velto::IPeripheralManager& GetPeripherals() override { return mPeripherals; }
  const velto::Configuration& GetSettings() override { return mSettings; }
  void ReportProgress(velto::IDeviceUpdaterDelegate::OtaState, const std::string&, unsigned offset, unsigned total) override {
    if (total != kImageSize || offset > total) abort();
  }
  void UpdateDone(const std::string&, velto::Status) override {
    // Zero calls are fine, since the input may run out before the transfer ends; the second call
    // aborts.
    if (++done > 1) abort();
  }
  int done = 0;

 private:
  event_base* mBase;
  // Borrowed, not owned: RunTransfer declares the stub before the host, so it is destroyed after
  // it.
  CheckingPeripherals& mPeripherals;
  velto::Configuration& mSettings;
};

inline void RunTransfer(bool version2, const uint8_t* data, size_t size) {
  static bool once = [] {
    InstallFormattingLogger();
    return true;
  }();
  (void)once;
  static event_base* base = event_base_new();
  // Must exist before the transfer arms a timer, because Arm then schedules on this clock and time
  // moves only through records of kind 5. Its time carries over from one input to the next.
  static velto::ManualClock clock;
  static velto::Configuration& settings = *[] {
    auto* configuration = new velto::Configuration();
    configuration->SetupDefaults();
    return configuration;
  }();
  CheckingPeripherals peripherals;
  peripherals.version2 = version2;
  CountingHost host(base, peripherals, settings);
  auto info = std::make_shared<velto::DeviceInfo>(host, "0102030405060708", ImagePath());
  (void)info->Start();
  size_t offset = 0;
  while (offset + 2 <= size) {
    const uint8_t kind = data[offset];
    const size_t length = data[offset + 1];
    offset += 2;
    // A record that claims more bytes than remain ends the replay; the transfer is still torn down
    // and checked below.
    if (length > size - offset) break;
    const std::vector<unsigned char> bytes(data + offset, data + offset + length);
    offset += length;
    // The remainder is taken from the whole byte, top bit included: 0x84 is 132, remainder 0, so a
    // failed answer on the control attribute, while 0x81 is 129, remainder 3, a disconnection.
    switch (kind % 6) {
      case 0:
      case 1:
      case 2:
        info->OnUpdateVAttribute(velto::DeviceInfo::kControlAttribute + kind % 6, bytes,
                                 (kind & 0x80) ? velto::Status::CONNECTION_FAILED : velto::Status::OK);
        break;
      case 3: info->Pause(); break;
      case 4: (void)info->Resume(); break;
      case 5: clock.Advance(bytes.empty() ? 1 : bytes[0]); break;
    }
  }
  // Whatever is still armed dies with the transfer.
  info.reset();
  // Destroying a Timer cancels it, so a timer still counted here belongs to something that
  // outlived the reset. It would also leak into the next input through the shared clock.
  if (clock.PendingTimers() != 0) abort();
}

}  // namespace fuzzsupport
