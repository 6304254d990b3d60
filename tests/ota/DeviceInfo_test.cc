// The transfer state machine on its own: a fake host, the journalling peripheral manager and a
// manual clock. Answers are handed in as the device would send them.
#include <gtest/gtest.h>

#include "ota/DeviceInfo.h"
#include "ota/OtaFixture.h"
#include "peripherals/VSPMessage.h"

namespace velto {
namespace testing {
namespace {

constexpr char kId[] = "0102030405060708";

class FakeHost : public ITransferHost {
 public:
  explicit FakeHost(event_base* base, Journal* journal) : mBase(base), mJournal(journal) {}
  event_base* GetEventBase() override { return mBase; }
  IPeripheralManager& GetPeripherals() override { return *manager; }
  const Configuration& GetSettings() override { return *configuration; }
  void ReportProgress(IDeviceUpdaterDelegate::OtaState state, const std::string& id, unsigned offset, unsigned total) override {
    mJournal->push_back(ProgressEntry(state, id, offset, total));
  }
  void UpdateDone(const std::string& id, Status status) override {
    mJournal->push_back("UpdateDone " + id + " " + StatusToString(status));
  }

  std::shared_ptr<OtaPeripheralManager> manager;
  std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();

 private:
  event_base* mBase;
  Journal* mJournal;
};

class DeviceInfoTest : public ::testing::Test {
 protected:
  DeviceInfoTest() {
    host.manager = manager;
    host.configuration->SetupDefaults();
  }

  // A transfer of an image of |size| bytes; version 2 when |v2|.
  std::shared_ptr<DeviceInfo> Make(size_t size, bool v2 = false) {
    image = TestImage(size);
    filename = dir.Path() + "ota.update." + kId;
    WriteFile(filename, image);
    if (v2) manager->version2.insert(kId);
    return std::make_shared<DeviceInfo>(host, kId, filename);
  }
  // Started and accepted (version 1); the journal is cleared.
  std::shared_ptr<DeviceInfo> Sending(size_t size) {
    auto info = Make(size);
    EXPECT_EQ(info->Start(), Status::OK);
    info->OnUpdateVAttribute(65023, {0x10, 0x01, 0x01}, Status::OK);
    journal.clear();
    return info;
  }
  Journal Writes() const { return Entries(journal, "Write "); }
  bool Has(const std::string& entry) const {
    for (const auto& line : journal)
      if (line == entry) return true;
    return false;
  }
  static std::vector<unsigned char> V2Answer(VSPMessage::Type type, uint32_t number) {
    return VSPMessage(type, 9, 0, LE32Bytes(number)).Serialize();
  }

  ManualClock clock;
  MainLoop loop;
  Journal journal;
  std::shared_ptr<OtaPeripheralManager> manager = std::make_shared<OtaPeripheralManager>(&journal);
  FakeHost host{loop.base(), &journal};
  TempDir dir;
  std::string image;
  std::string filename;
};

TEST_F(DeviceInfoTest, Version1SendsEveryPacketWithItsOffsetAndCompletes) {
  auto info = Make(40);
  ASSERT_EQ(info->Start(), Status::OK);
  EXPECT_EQ(Writes(), Journal{"Write " + std::string(kId) + " 65023 0104 "});
  EXPECT_EQ(info->GetState(), DeviceInfo::START_SENT);
  journal.clear();

  info->OnUpdateVAttribute(65023, {0x10, 0x01, 0x01}, Status::OK);
  EXPECT_EQ(journal, (Journal{V1PacketEntry(kId, image, 0), ProgressEntry(0, kId, 0, 40)}));
  for (uint32_t next : {16u, 32u}) {
    journal.clear();
    info->OnUpdateVAttribute(65024, LE32Bytes(next), Status::OK);
    EXPECT_EQ(Writes(), Journal{V1PacketEntry(kId, image, next)}) << next;
  }
  journal.clear();
  info->OnUpdateVAttribute(65024, LE32Bytes(40), Status::OK);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(journal, (Journal{ProgressEntry(2, kId, 40, 40), "UpdateDone " + std::string(kId) + " Status::OK"}));
  EXPECT_TRUE(info->IsFinished());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(DeviceInfoTest, AnOffsetAskedForTwiceIsSentTwice) {
  auto info = Sending(64);
  info->OnUpdateVAttribute(65024, LE32Bytes(32), Status::OK);
  info->OnUpdateVAttribute(65024, LE32Bytes(32), Status::OK);
  EXPECT_EQ(Writes(), (Journal{V1PacketEntry(kId, image, 32), V1PacketEntry(kId, image, 32)}));
}

TEST_F(DeviceInfoTest, Version2PacketSizeComesFromTheStartAnswer) {
  const struct {
    const char* name;
    uint32_t size;
    bool accepted;
  } cases[] = {{"zero refuses", 0, false},
               {"one byte", 1, true},
               {"128 bytes", 128, true},
               {"largest a message carries", DeviceInfo::kMaxPacketSize, true},
               {"one more than fits", DeviceInfo::kMaxPacketSize + 1, false}};
  // Only the packet timer is pending, so its delays can be read off the clock.
  host.configuration->SetConfigValue(ConfigName::OTA_PERIPHERAL_PROGRESS_PERIOD_SECONDS, "0");
  for (const auto& c : cases) {
    journal.clear();
    auto info = Make(300, true);
    ASSERT_EQ(info->Start(), Status::OK) << c.name;
    EXPECT_EQ(Writes().size(), 1u) << c.name;
    EXPECT_NE(Writes()[0].find(" 65026 0200fc"), std::string::npos) << c.name << " " << Writes()[0];
    journal.clear();
    info->OnUpdateVAttribute(65025, V2Answer(VSPMessage::OTA_START, c.size), Status::OK);
    if (!c.accepted) {
      EXPECT_TRUE(Has("UpdateDone " + std::string(kId) + " Status::OTA_START_ERROR")) << c.name;
      continue;
    }
    ASSERT_EQ(Writes().size(), 1u) << c.name;
    auto packet = LE32Bytes(0);
    const size_t sent = std::min<size_t>(c.size, image.size());
    packet.insert(packet.end(), image.begin(), image.begin() + static_cast<long>(sent));
    const std::string message = Utils::Data2Hex(OtaWriteMessage(packet).Serialize()).substr(8);
    EXPECT_EQ(Writes()[0].substr(Writes()[0].find(" 65026 ") + 7 + 8), message + " ") << c.name;
    EXPECT_EQ(info->GetPacketSize(), c.size) << c.name;
    if (c.size == 128) {
      EXPECT_DOUBLE_EQ(clock.NextTimerDelaySeconds(), 45.0);  // first packet: 5 x 3 x (128 / 50 + 1)
      info->OnUpdateVAttribute(65025, V2Answer(VSPMessage::OTA_WRITE, 128), Status::OK);
      EXPECT_DOUBLE_EQ(clock.NextTimerDelaySeconds(), 9.0);
    }
  }
}

TEST_F(DeviceInfoTest, UnansweredPacketsAreSentAgainThenTheTransferTimesOut) {
  auto info = Sending(64);
  info->OnUpdateVAttribute(65024, LE32Bytes(16), Status::OK);
  journal.clear();
  for (int timeout = 1; timeout <= 3; ++timeout) {
    clock.Advance(3);
    EXPECT_EQ(Writes(), Journal{V1PacketEntry(kId, image, 16)}) << timeout;
    journal.clear();
  }
  clock.Advance(3);
  EXPECT_TRUE(Writes().empty());
  EXPECT_TRUE(Has("UpdateDone " + std::string(kId) + " Status::TIMED_OUT"));
  EXPECT_TRUE(Has(ProgressEntry(2, kId, 16, 64)));
}

TEST_F(DeviceInfoTest, UnansweredStartAndResumeCommandsAreSentAgain) {
  for (bool resume : {false, true}) {
    journal.clear();
    auto info = resume ? Sending(64) : Make(64);
    if (resume) {
      info->Pause();
      ASSERT_EQ(info->Resume(), Status::OK);
    } else {
      ASSERT_EQ(info->Start(), Status::OK);
    }
    const std::string command = "Write " + std::string(kId) + " 65023 " + (resume ? "07 " : "0104 ");
    for (int timeout = 1; timeout <= 3; ++timeout) {
      journal.clear();
      clock.Advance(15);
      EXPECT_EQ(Writes(), Journal{command}) << resume << timeout;
    }
    journal.clear();
    clock.Advance(15);
    EXPECT_TRUE(Has("UpdateDone " + std::string(kId) + " Status::TIMED_OUT")) << resume;
  }
}

TEST_F(DeviceInfoTest, ResumeAfterDisconnectionGoesOnWhereTheDeviceSays) {
  auto info = Sending(64);
  info->OnUpdateVAttribute(65024, LE32Bytes(16), Status::OK);
  journal.clear();
  info->Pause();
  EXPECT_EQ(journal, Journal{ProgressEntry(2, kId, 16, 64)});
  // Only the bound on the device's absence is left running.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(clock.NextTimerDelaySeconds(), DeviceInfo::kDeviceWaitLimitSeconds);
  journal.clear();
  ASSERT_EQ(info->Resume(), Status::OK);
  EXPECT_EQ(Writes(), Journal{"Write " + std::string(kId) + " 65023 07 "});
  EXPECT_EQ(clock.PendingTimers(), 2u);  // answer and progress
  journal.clear();
  std::vector<unsigned char> answer = {0x10, 0x07, 0x01};
  const auto offset = LE32Bytes(48);
  answer.insert(answer.end(), offset.begin(), offset.end());
  info->OnUpdateVAttribute(65023, answer, Status::OK);
  EXPECT_EQ(journal, (Journal{V1PacketEntry(kId, image, 48), ProgressEntry(0, kId, 48, 64)}));
}

TEST_F(DeviceInfoTest, Version2ResumeAnswerGivesTheOffset) {
  auto info = Make(64, true);
  ASSERT_EQ(info->Start(), Status::OK);
  info->OnUpdateVAttribute(65025, V2Answer(VSPMessage::OTA_START, 16), Status::OK);
  info->Pause();
  ASSERT_EQ(info->Resume(), Status::OK);
  journal.clear();
  info->OnUpdateVAttribute(65025, V2Answer(VSPMessage::OTA_RESUME, 32), Status::OK);
  EXPECT_EQ(info->GetOffset(), 32u);
  EXPECT_EQ(info->GetState(), DeviceInfo::SENDING);
  EXPECT_TRUE(Has(ProgressEntry(0, kId, 32, 64)));
}

TEST_F(DeviceInfoTest, OffsetsBeyondTheImageEndTheTransferAsAFailure) {
  for (bool resume : {false, true}) {
    journal.clear();
    auto info = Sending(64);
    if (resume) {
      info->Pause();
      ASSERT_EQ(info->Resume(), Status::OK);
      journal.clear();
      std::vector<unsigned char> answer = {0x10, 0x07, 0x01};
      const auto offset = LE32Bytes(65);
      answer.insert(answer.end(), offset.begin(), offset.end());
      info->OnUpdateVAttribute(65023, answer, Status::OK);
    } else {
      info->OnUpdateVAttribute(65024, LE32Bytes(1000), Status::OK);
    }
    EXPECT_TRUE(Has("UpdateDone " + std::string(kId) + " Status::INVALID_PARAM")) << resume;
    EXPECT_FALSE(Has("UpdateDone " + std::string(kId) + " Status::OK")) << resume;
    EXPECT_TRUE(Writes().empty()) << resume;
  }
}

TEST_F(DeviceInfoTest, AnswersThatEndOrSteerTheTransfer) {
  const struct {
    const char* name;
    std::vector<unsigned char> answer;
    Status status;
    std::string expect;  // a journal entry that must appear
  } cases[] = {
      {"stop request", LE32Bytes(0xFFFFFFFF), Status::OK, "UpdateDone 0102030405060708 Status::OK"},
      {"connection failed", LE32Bytes(32), Status::CONNECTION_FAILED,
       "UpdateDone 0102030405060708 Status::CONNECTION_FAILED"},
      {"other error ignored", LE32Bytes(32), Status::TIMED_OUT, ""},
      {"short ack restarts at 0", {0x10, 0x00, 0x00}, Status::OK, "Write 0102030405060708 65024 00000000"},
      {"long ack restarts at 0", {0x10, 0x00, 0x00, 0x00, 0x00}, Status::OK, "Write 0102030405060708 65024 00000000"},
  };
  for (const auto& c : cases) {
    auto info = Sending(64);
    info->OnUpdateVAttribute(65024, c.answer, c.status);
    if (c.expect.empty()) {
      EXPECT_TRUE(journal.empty()) << c.name;
      EXPECT_FALSE(info->IsFinished()) << c.name;
    } else {
      bool found = false;
      for (const auto& entry : journal) found = found || entry.compare(0, c.expect.size(), c.expect) == 0;
      EXPECT_TRUE(found) << c.name;
    }
  }
}

TEST_F(DeviceInfoTest, MalformedStartAnswersRefuseTheStart) {
  const struct {
    const char* name;
    bool v2;
    std::vector<unsigned char> answer;
  } cases[] = {
      {"v1 empty", false, {}},
      {"v1 one byte short", false, {0x10, 0x01}},
      {"v1 refused", false, {0x10, 0x01, 0x00}},
      {"v1 other answer", false, {0x10, 0x07, 0x01}},
      {"v2 short data", true, VSPMessage(VSPMessage::OTA_START, 1, 0, {1, 0, 0}).Serialize()},
      {"v2 other message", true, V2Answer(VSPMessage::OTA_WRITE, 16)},
      {"v2 truncated message", true, {0x06, 0x00, 0xfc}},
  };
  for (const auto& c : cases) {
    journal.clear();
    auto info = Make(64, c.v2);
    ASSERT_EQ(info->Start(), Status::OK) << c.name;
    info->OnUpdateVAttribute(c.v2 ? 65025 : 65023, c.answer, Status::OK);
    EXPECT_TRUE(Has("UpdateDone " + std::string(kId) + " Status::OTA_START_ERROR")) << c.name;
    manager->version2.clear();
  }
}

TEST_F(DeviceInfoTest, ProgressIsReportedPeriodicallyWhileSending) {
  auto info = Sending(64);
  clock.Advance(5);
  EXPECT_EQ(Entries(journal, "Progress"), Journal{ProgressEntry(1, kId, 0, 64)});
  host.configuration->SetConfigValue(ConfigName::OTA_PERIPHERAL_PROGRESS_PERIOD_SECONDS, "0");
  clock.Advance(5);  // the re-armed report; a period of 0 arms no more
  info->OnUpdateVAttribute(65024, LE32Bytes(16), Status::OK);
  journal.clear();
  clock.Advance(60);
  EXPECT_TRUE(Entries(journal, "Progress 1").empty());
}

TEST_F(DeviceInfoTest, AMissingImageFailsTheSendAndTheResume) {
  auto info = Sending(64);
  info->Pause();
  unlink(filename.c_str());
  EXPECT_EQ(info->Resume(), Status::NOT_FOUND);
  auto other = Make(64);
  ASSERT_EQ(other->Start(), Status::OK);
  unlink(filename.c_str());
  other->OnUpdateVAttribute(65023, {0x10, 0x01, 0x01}, Status::OK);
  EXPECT_TRUE(Has("UpdateDone " + std::string(kId) + " Status::FILE_IO_ERROR"));
}

}  // namespace
}  // namespace testing
}  // namespace velto
