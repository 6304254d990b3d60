#include "softhub/LinuxBluetoothPeripheral.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/Timer.h"
#include "core/Utils.h"
#include "peripherals/IBlueToothAdapter.h"
#include "peripherals/VSPMessage.h"
#include "support/CapturingLogger.h"
#include "support/IgnoringAdapterListener.h"

namespace velto {
namespace {

using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;

class ModeListener : public testing::IgnoringAdapterListener {
 public:
  void OnPeripheralModeChange(bool enabled) override { modes.push_back(enabled); }
  std::vector<bool> modes;
};

class Processor : public IBluetoothPeripheralListener {
 public:
  Status OnChannelMessage(const std::vector<unsigned char>& message, uint16_t channel) override {
    messages.push_back(Utils::Hex(channel, 4) + " " + Utils::Data2Hex(message));
    return Status::OK;
  }
  void OnRemoteConnectionChange(const std::string& address, bool connected) override {
    remotes.push_back(address + (connected ? " on" : " off"));
  }
  void OnChannelReady(uint16_t channel) override { ready.push_back(channel); }
  void OnAdvertisingChange(bool advertising) override { advertisingChanges.push_back(advertising); }
  Status BuildSecureAdvertisingData(const std::vector<unsigned char>&, std::vector<unsigned char>&) override {
    return Status::FAIL;
  }
  Lines messages;
  Lines remotes;
  std::vector<uint16_t> ready;
  std::vector<bool> advertisingChanges;
};

class PeripheralRole : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration->SetupDefaults();
    configuration->SetConfigValue(ConfigName::HUB_ID, "0102030405060708");
    role = LinuxBluetoothPeripheral::CreateWithSender(
        [this](const std::string& line) {
          sent.push_back(line);
          return sendWorks;
        },
        configuration, nullptr);
    role->SetListener(listener);
  }
  void TearDown() override { log->Uninstall(); }

  Status Line(const std::string& text) {
    std::vector<std::string> tokens;
    Utils::Split(tokens, text, " ");
    return role->HandleCommand(tokens);
  }
  Lines Take() {
    Lines out;
    out.swap(sent);
    return out;
  }
  // Connects and answers every registration step with success.
  void Register() {
    role->WebSocketConnectionChange(true);
    ASSERT_EQ(Take(), Lines{"mod per"});
    ASSERT_EQ(Line("mod 0 2"), Status::OK);
    for (const auto& entry : LinuxBluetoothPeripheral::sPeripheralChannels) {
      Lines pka = Take();
      ASSERT_EQ(pka.size(), 1u);
      ASSERT_EQ(pka[0], "pka " + Utils::Hex(entry.first, 4) + " " + Utils::Hex(entry.second, 4));
      ASSERT_EQ(Line(pka[0] + " 0"), Status::OK);
    }
    ASSERT_TRUE(role->CharacteristicsRegistered());
  }

  // Drives the role's answer timer; outlives the role.
  ManualClock clock;
  std::shared_ptr<testing::CapturingLogger> log = testing::CapturingLogger::Install();
  std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
  std::shared_ptr<ModeListener> listener = std::make_shared<ModeListener>();
  std::shared_ptr<Processor> processor = std::make_shared<Processor>();
  std::shared_ptr<LinuxBluetoothPeripheral> role;
  Lines sent;
  bool sendWorks = true;
};

TEST_F(PeripheralRole, RegistersEveryCharacteristicThenReturnsToCentralMode) {
  Register();
  EXPECT_EQ(Take(), Lines{"mod cen"});
  EXPECT_EQ(listener->modes, std::vector<bool>{true});
  EXPECT_EQ(Line("mod 0 1"), Status::OK);
  EXPECT_EQ(listener->modes, (std::vector<bool>{true, false}));
  // Registered for the life of the link only.
  role->WebSocketConnectionChange(false);
  EXPECT_FALSE(role->CharacteristicsRegistered());
  role->WebSocketConnectionChange(true);
  EXPECT_EQ(Take(), Lines{"mod per"});
}

TEST_F(PeripheralRole, FailedRegistrationStopsAtItsEntryAndStillLeavesPeripheralMode) {
  role->WebSocketConnectionChange(true);
  Take();
  ASSERT_EQ(Line("mod 0 2"), Status::OK);
  EXPECT_EQ(Take(), Lines{"pka fffe 0008"});
  EXPECT_EQ(Line("pka fffe 0008 0001"), Status::OK);
  EXPECT_TRUE(log->Contains("LinuxBluetoothPeripheral::HandleCommand(): error setting channel 65534, flags 8, result 1"));
  EXPECT_EQ(role->RegistrationIndex(), 0);
  EXPECT_FALSE(role->CharacteristicsRegistered());
  // The radio must scan again; no further entry goes out.
  EXPECT_EQ(Take(), Lines{"mod cen"});
  EXPECT_EQ(Line("pka fffd 0020 0"), Status::OK);
  EXPECT_TRUE(Take().empty());
  // The next daemon connection tries again.
  role->WebSocketConnectionChange(false);
  role->WebSocketConnectionChange(true);
  EXPECT_EQ(Take(), Lines{"mod per"});
}

TEST_F(PeripheralRole, RegistrationStepTheDaemonNeverAnswersEndsTheRegistration) {
  // The step the daemon leaves unanswered: 0 the switch to peripheral mode, n entry n - 1.
  for (size_t silentStep : {0, 1, 4}) {
    role->WebSocketConnectionChange(true);
    Lines silent = Take();
    ASSERT_EQ(silent, Lines{"mod per"}) << silentStep;
    for (size_t step = 0; step < silentStep; ++step) {
      ASSERT_EQ(Line(step == 0 ? "mod 0 2" : silent[0] + " 0"), Status::OK) << silentStep;
      silent = Take();
      ASSERT_EQ(silent.size(), 1u) << silentStep;
    }
    clock.Advance(LinuxBluetoothPeripheral::kAnswerTimeoutSeconds - 1);
    EXPECT_TRUE(Take().empty()) << silentStep;
    clock.Advance(1);
    // Given up as a refusal would be: a registration that can't complete sends the radio back to
    // scanning.
    EXPECT_EQ(Take(), silentStep == 0 ? Lines{} : Lines{"mod cen"}) << silentStep;
    EXPECT_TRUE(log->Contains("registration given up")) << silentStep;
    EXPECT_FALSE(role->CharacteristicsRegistered()) << silentStep;
    EXPECT_EQ(clock.PendingTimers(), 0u) << silentStep;
    // The answer that finally comes starts nothing.
    EXPECT_EQ(Line(silentStep == 0 ? "mod e 2" : silent[0] + " 0"), Status::OK) << silentStep;
    EXPECT_TRUE(Take().empty()) << silentStep;
    // The next daemon connection registers in full.
    role->WebSocketConnectionChange(false);
    Register();
    EXPECT_EQ(Take(), Lines{"mod cen"}) << silentStep;
    EXPECT_EQ(clock.PendingTimers(), 0u) << silentStep;
    role->WebSocketConnectionChange(false);
    log->Clear();
  }
}

TEST_F(PeripheralRole, AlreadyInModeOnlyLogsOnceRegistered) {
  Register();
  Take();
  EXPECT_EQ(Line("mod 000e 2"), Status::OK);
  EXPECT_TRUE(log->Contains("LinuxBluetoothPeripheral::HandleCommand(): Command::MODE already in mode"));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(listener->modes, std::vector<bool>{true});
}

TEST_F(PeripheralRole, DaemonLeftInPeripheralModeStillGetsTheRegistration) {
  role->WebSocketConnectionChange(true);
  Take();
  EXPECT_EQ(Line("mod 000e 2"), Status::OK);
  EXPECT_EQ(Take(), Lines{"pka fffe 0008"});
}

TEST_F(PeripheralRole, ModeSuccessWithoutItsModeIsRejected) {
  role->WebSocketConnectionChange(true);
  Take();
  EXPECT_EQ(Line("mod 0"), Status::INVALID_PARAM);
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(listener->modes.empty());
}

TEST_F(PeripheralRole, CommandWordsAndTokenCounts) {
  const struct {
    const char* line;
    Status want;
  } cases[] = {
      {"xyz 1 2", Status::NOT_FOUND},  {"", Status::NOT_FOUND},
      {"mod", Status::INVALID_PARAM},  {"mod 0 2 9", Status::INVALID_PARAM},
      {"mod zz 2", Status::INVALID_PARAM}, {"pad", Status::INVALID_PARAM},
      {"pka fffe 0008", Status::INVALID_PARAM}, {"pco", Status::INVALID_PARAM},
      {"pdi a b", Status::INVALID_PARAM}, {"pne fffb", Status::INVALID_PARAM},
      {"pin fffd", Status::INVALID_PARAM}, {"pwr fffe", Status::INVALID_PARAM},
      {"pwr fffe 0g00", Status::INVALID_PARAM}, {"pwr fffe 0a0", Status::INVALID_PARAM},
      {"pwr 1234 0a00", Status::OK},      {"pad 0", Status::OK},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(c.line), c.want) << c.line;
  EXPECT_TRUE(log->Contains("LinuxBluetoothPeripheral::HandleCommand(): bad command xyz"));
  EXPECT_TRUE(
      log->Contains("LinuxBluetoothPeripheral::HandleCommand(): incorrect number of tokens 1 for command Command::MODE"));
  EXPECT_EQ(Line("pwr fffe " + std::string(2 * IBluetoothPeripheral::kMaxWrittenPiece + 2, '0')),
            Status::INVALID_PARAM);
}

TEST_F(PeripheralRole, IndicationsGoOutInPiecesEachAfterItsConfirmation) {
  role->WebSocketConnectionChange(true);
  Take();
  auto message = std::make_shared<SetVSPMessage>(0x0100, 1, Bytes(37, 0xAB));
  ASSERT_EQ(message->Serialize().size(), 45u);
  const std::string hex = Utils::Data2Hex(message->Serialize());
  ASSERT_EQ(role->SendMessage(message, 0xFE02), Status::OK);
  EXPECT_EQ(Take(), Lines{"pin fe01 " + hex.substr(0, 40)});
  EXPECT_EQ(role->SendMessage(message, 0xFE02), Status::BUSY);
  // Another channel's confirmation does not move this writer.
  EXPECT_EQ(Line("pin fffb 0"), Status::OK);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(Line("pin fe01 0"), Status::OK);
  EXPECT_EQ(Take(), Lines{"pin fe01 " + hex.substr(40, 40)});
  EXPECT_EQ(Line("pin fe01 0"), Status::OK);
  EXPECT_EQ(Take(), Lines{"pin fe01 " + hex.substr(80)});
  EXPECT_TRUE(role->IsSending(0xFE01));
  EXPECT_EQ(Line("pin fe01 0"), Status::OK);
  EXPECT_TRUE(Take().empty());
  EXPECT_FALSE(role->IsSending(0xFE01));
  // The negotiation direction has its own writer.
  ASSERT_EQ(role->SendMessage(message, 0xFFFB), Status::OK);
  EXPECT_EQ(Take(), Lines{"pin fffb " + hex.substr(0, 40)});

  role->WebSocketConnectionChange(false);
  EXPECT_EQ(role->SendMessage(message, 0xFE02), Status::NOT_ALLOWED);
}

TEST_F(PeripheralRole, WrittenPiecesMakeOneMessageAndOvergrownOnesAreDropped) {
  role->SetVSPMessageProcessor(processor, nullptr);
  EXPECT_EQ(Line("pco 11:22:33:44:55:66"), Status::OK);
  EXPECT_EQ(processor->remotes, Lines{"11:22:33:44:55:66 on"});
  EXPECT_EQ(Line("pwr fffe 0A0001020304"), Status::OK);
  EXPECT_TRUE(processor->messages.empty());
  EXPECT_EQ(Line("pwr fffe 050607080910"), Status::OK);
  EXPECT_EQ(processor->messages, Lines{"fffe 0a0001020304050607080910"});
  EXPECT_FALSE(role->IsReceiving(0xFFFE));

  // Length 3: five bytes in all. A piece that runs past them ends the message at once.
  EXPECT_EQ(Line("pwr fe02 030001"), Status::OK);
  EXPECT_EQ(Line("pwr fe02 02030405"), Status::OK);
  EXPECT_TRUE(log->Contains("message grew past its length 3, dropped"));
  EXPECT_FALSE(role->IsReceiving(0xFE02));
  EXPECT_EQ(Line("pwr fe02 0100aa"), Status::OK);
  EXPECT_EQ(processor->messages.back(), "fe02 0100aa");

  // A remote central that leaves takes its half-received message with it.
  EXPECT_EQ(Line("pwr fffc 0500aa"), Status::OK);
  EXPECT_TRUE(role->IsReceiving(0xFFFC));
  EXPECT_EQ(Line("pdi 11:22:33:44:55:66"), Status::OK);
  EXPECT_FALSE(role->IsReceiving(0xFFFC));
  EXPECT_EQ(processor->remotes.back(), "11:22:33:44:55:66 off");
  EXPECT_EQ(role->RemoteAddress(), "");
}

TEST_F(PeripheralRole, CompleteMessageWithoutProcessorIsDropped) {
  EXPECT_EQ(Line("pwr fffc 0000"), Status::OK);
  EXPECT_TRUE(log->Contains("IBluetoothPeripheral::OnNegotiationChannelDataReceived(): have complete VSP message but "
                            "no message processor!!!"));
}

TEST_F(PeripheralRole, ChannelSetupReachesTheProcessor) {
  role->SetVSPMessageProcessor(processor, nullptr);
  for (const char* line : {"pne fffb 1", "pne fffd 1", "pne fe01 1", "pne fffb 0", "pne 1234 1"})
    EXPECT_EQ(Line(line), Status::OK) << line;
  EXPECT_EQ(processor->ready, (std::vector<uint16_t>{0xFFFB, 0xFFFD, 0xFE01}));
}

TEST_F(PeripheralRole, AdvertisingDataCarriesTheStatusBitsAndTheHubId) {
  role->SetVSPMessageProcessor(processor, nullptr);
  EXPECT_EQ(role->StartAdvertising(), Status::OK);
  EXPECT_TRUE(log->Contains("unable to start advertising due to no connection to ostrel!!!"));
  EXPECT_TRUE(Take().empty());
  // Registration on connect ends in advertising instead of central mode.
  Register();
  EXPECT_EQ(Take(), Lines{"pad 06 03C0 d202020102030405060708" "01"});
  EXPECT_EQ(Line("pad 0"), Status::OK);
  EXPECT_EQ(processor->advertisingChanges, std::vector<bool>{true});
  EXPECT_EQ(Line("pco aa"), Status::OK);
  EXPECT_EQ(Take(), Lines{"pad 06 03C0 d2020a010203040506070801"});
  EXPECT_EQ(role->RefreshAdvertisingData(true, false, true), Status::OK);
  EXPECT_EQ(Take(), Lines{"pad 06 03C0 d2020f010203040506070801"});
  EXPECT_EQ(role->RefreshAdvertisingData(true, false, true), Status::OK);
  EXPECT_TRUE(Take().empty());
  role->Disconnect();
  EXPECT_EQ(Take(), Lines{"pdi"});
  EXPECT_EQ(role->StopAdvertising(), Status::OK);
  EXPECT_EQ(Take(), Lines{"mod cen"});
  EXPECT_EQ(Line("mod 0 1"), Status::OK);
  EXPECT_EQ(processor->advertisingChanges, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velto
