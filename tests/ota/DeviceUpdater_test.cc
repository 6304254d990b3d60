// The updater against a loopback HTTPS server (test CA) on a real main loop, with journalling
// neighbours: downloads, working files, the hub's own image, connectivity, and the routing of
// device events to transfers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/DeviceProfile.h"
#include "ota/DeviceUpdater.h"
#include "ota/OtaFixture.h"
#include "peripherals/VSPMessage.h"
#include "support/HttpsFileServer.h"
#include "support/ProfileImage.h"
#include "support/TestCertificates.h"

namespace velto {
namespace testing {
namespace {

constexpr char kOwn[] = "hub-own-1";
constexpr char kPeer[] = "0102030405060708";
constexpr char kPeer2[] = "1112131415161718";

// An image for the hub itself that is no profile (type 7), |size| bytes.
std::string OwnImage(size_t size, unsigned seed = 3) {
  std::string image = TestImage(size, seed);
  image[0] = 7;
  image[1] = 0;
  return image;
}

class DeviceUpdaterTest : public ::testing::Test {
 protected:
  DeviceUpdaterTest() {
    configuration->SetupDefaults();
    configuration->SetConfigValue(ConfigName::HUB_ID, kOwn);
    configuration->SetConfigValue(ConfigName::OTA_WORKING_PATH, dir.Path());
    configuration->SetConfigValue(ConfigName::PROFILE_PATH, profileDir.Path());
    profile = std::make_shared<DeviceProfile>(configuration);
    std::shared_ptr<IPeripheralManager> peripherals = manager;
    std::shared_ptr<IProduct> productBase = product;
    std::shared_ptr<ConnectivityManager> connectivityBase = connectivity;
    updater = std::make_shared<DeviceUpdater>(loop.base(), peripherals, configuration, productBase, profile,
                                              connectivityBase, callback->Hook());
    connectivity->RegisterConnectivityWatcher(updater.get());
    updater->AddDelegate(delegate);
  }
  ~DeviceUpdaterTest() override {
    if (updater) updater->Stop();
    updater.reset();
  }

  bool Has(const std::string& entry) const {
    for (const auto& line : journal)
      if (line == entry) return true;
    return false;
  }
  bool HasPrefix(const std::string& prefix) const { return !Entries(journal, prefix).empty(); }
  bool WaitFor(const std::string& entry) {
    return loop.RunUntil([&] { return Has(entry); }, std::chrono::seconds(20));
  }
  // A peripheral update up to its download: probed, then the probe succeeds.
  void Download(const std::string& id, const std::string& url) {
    ASSERT_EQ(updater->PerformUpdate(id, url), Status::OK);
    updater->OnProbeConnection(id, Status::OK);
  }
  std::string StartCommand(const std::string& id) const { return "Write " + id + " 65023 0104 "; }
  std::string Error(const std::string& id, Status status) const {
    return "Error " + id + " " + StatusToString(status) + " 0";
  }
  std::string FileOf(const std::string& id) const { return updater->WorkingFileName(id); }

  TestCertificates ca;
  ServerCredentials credentials = ca.Issue();
  std::string caPath = ca.WriteCaFile();
  ScopedCaFile caFile{caPath};
  HttpsFileServer server{credentials.key.get(), credentials.certificate.get()};
  MainLoop loop;
  Journal journal;
  TempDir dir;
  TempDir profileDir;
  std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
  std::shared_ptr<OtaPeripheralManager> manager = std::make_shared<OtaPeripheralManager>(&journal);
  std::shared_ptr<OtaProduct> product = std::make_shared<OtaProduct>(&journal);
  std::shared_ptr<FakeConnectivityManager> connectivity = std::make_shared<FakeConnectivityManager>();
  std::shared_ptr<DeviceProfile> profile;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>(&journal);
  std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>(&journal);
  std::shared_ptr<DeviceUpdater> updater;
};

TEST_F(DeviceUpdaterTest, PeripheralImageReplacesALeftoverAndIsTransferredThenRemoved) {
  const std::string image = TestImage(40);
  server.Serve("/fw.bin", image);
  WriteFile(FileOf(kPeer), "stale bytes of an earlier run");
  Download(kPeer, server.Url("/fw.bin"));
  EXPECT_TRUE(Has("View hub-own-1.DeviceUpdater " + std::string(kPeer) + " 1"));
  ASSERT_TRUE(WaitFor(StartCommand(kPeer)));
  // Kept viewed from the download into the transfer, with no gap that would let it go.
  for (const auto& entry : Entries(journal, "View ")) EXPECT_EQ(entry.back(), '1') << entry;
  EXPECT_EQ(ReadFile(FileOf(kPeer)), image);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].range, "");

  updater->OnUpdateVAttribute(kPeer, 65023, {0x10, 0x01, 0x01}, Status::OK);
  for (uint32_t next : {16u, 32u, 40u}) updater->OnUpdateVAttribute(kPeer, 65024, LE32Bytes(next), Status::OK);
  EXPECT_TRUE(Has(V1PacketEntry(kPeer, image, 32, 8)));
  EXPECT_TRUE(Has("Disconnect " + std::string(kPeer)));
  EXPECT_EQ(Entries(journal, "View ").back(), "View hub-own-1.DeviceUpdater " + std::string(kPeer) + " 0");
  EXPECT_TRUE(Has(ProgressEntry(2, kPeer, 40, 40)));
  EXPECT_TRUE(Has("Host" + ProgressEntry(2, kPeer, 40, 40)));
  EXPECT_FALSE(HasPrefix("Error"));
  EXPECT_FALSE(updater->GetActiveTransfer(kPeer));
  EXPECT_TRUE(dir.Names().empty());
}

TEST_F(DeviceUpdaterTest, OwnImageResumesOnlyALeftoverOfTheSameUrl) {
  const std::string image = OwnImage(5000);
  server.Serve("/hub.bin", image);
  server.Serve("/other.bin", image);
  for (bool sameUrl : {true, false}) {
    journal.clear();
    const std::string url = server.Url("/hub.bin");
    const size_t before = server.Requests().size();
    WriteFile(FileOf(kOwn), sameUrl ? image.substr(0, 1200) : std::string(1200, 'x'));
    WriteFile(FileOf(kOwn) + ".url", sameUrl ? url : server.Url("/other.bin"));
    ASSERT_EQ(updater->PerformUpdate(kOwn, url), Status::OK);
    ASSERT_TRUE(WaitFor("LocalOtaComplete 216 " + FileOf(kOwn))) << sameUrl;
    ASSERT_EQ(server.Requests().size(), before + 1);
    EXPECT_EQ(server.Requests().back().range, sameUrl ? "bytes=1200-" : "") << sameUrl;
    EXPECT_EQ(ReadFile(FileOf(kOwn)), image) << sameUrl;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"ota.update." + std::string(kOwn)}) << sameUrl;
    EXPECT_TRUE(Has(ProgressEntry(0, kOwn, sameUrl ? 1200 : 0, 5000))) << sameUrl;
    EXPECT_TRUE(Has(ProgressEntry(2, kOwn, 5000, 5000))) << sameUrl;
    EXPECT_FALSE(updater->IsDownloading(kOwn));
  }
}

TEST_F(DeviceUpdaterTest, ResumedOwnDownloadsEndAsTheServerAnswers) {
  const std::string image = OwnImage(3000);
  const struct {
    const char* name;
    size_t leftover;
    bool ignoreRange;
  } cases[] = {{"416: the leftover was complete", 3000, false}, {"200: written from the start", 1000, true}};
  for (const auto& c : cases) {
    journal.clear();
    HttpsFileServer::File file;
    file.body = image;
    file.ignoreRange = c.ignoreRange;
    server.Serve("/hub.bin", file);
    WriteFile(FileOf(kOwn), image.substr(0, c.leftover));
    WriteFile(FileOf(kOwn) + ".url", server.Url("/hub.bin"));
    ASSERT_EQ(updater->PerformUpdate(kOwn, server.Url("/hub.bin")), Status::OK);
    ASSERT_TRUE(WaitFor("LocalOtaComplete 216 " + FileOf(kOwn))) << c.name;
    EXPECT_EQ(server.Requests().back().range, "bytes=" + std::to_string(c.leftover) + "-") << c.name;
    EXPECT_EQ(ReadFile(FileOf(kOwn)), image) << c.name;
  }
}

TEST_F(DeviceUpdaterTest, FailedDownloadsAreReportedAndLeaveNothingBehind) {
  const std::string big(DeviceUpdater::kMaxImageBytes + 1, 'b');
  HttpsFileServer::File missing;
  missing.status = 404;
  HttpsFileServer::File tooLarge;
  tooLarge.body = big;
  HttpsFileServer::File tooLargeUnannounced = tooLarge;
  tooLargeUnannounced.withLength = false;
  HttpsFileServer::File toPlainHttp;
  toPlainHttp.status = 302;
  toPlainHttp.location = "http://127.0.0.1:" + std::to_string(server.Port()) + "/fw.bin";
  server.Serve("/fw.bin", TestImage(100));
  server.Serve("/missing", missing);
  server.Serve("/large", tooLarge);
  server.Serve("/large-unannounced", tooLargeUnannounced);
  server.Serve("/redirect", toPlainHttp);
  const struct {
    const char* name;
    const char* path;
    const char* id;
  } cases[] = {{"404", "/missing", kPeer},
               {"404 for the hub", "/missing", kOwn},
               {"announced larger than 16 MiB", "/large", kPeer},
               {"larger than 16 MiB without a length", "/large-unannounced", kOwn},
               {"redirect to http", "/redirect", kPeer}};
  for (const auto& c : cases) {
    journal.clear();
    if (std::string(c.id) == kPeer) {
      Download(c.id, server.Url(c.path));
    } else {
      ASSERT_EQ(updater->PerformUpdate(c.id, server.Url(c.path)), Status::OK) << c.name;
    }
    ASSERT_TRUE(WaitFor(Error(c.id, Status::OTA_DOWNLOAD_FAILED))) << c.name;
    EXPECT_FALSE(HasPrefix("Write ")) << c.name;
    EXPECT_FALSE(HasPrefix("LocalOtaComplete")) << c.name;
    EXPECT_FALSE(updater->IsDownloading(c.id)) << c.name;
    EXPECT_TRUE(dir.Names().empty()) << c.name;
  }
  // Only the redirect's first leg was ever asked for.
  size_t plain = 0;
  for (const auto& request : server.Requests()) plain += request.path == "/fw.bin" ? 1 : 0;
  EXPECT_EQ(plain, 0u);
}

TEST_F(DeviceUpdaterTest, AnOwnImageShorterThanItsHeaderIsAFileError) {
  server.Serve("/short.bin", OwnImage(100));
  ASSERT_EQ(updater->PerformUpdate(kOwn, server.Url("/short.bin")), Status::OK);
  ASSERT_TRUE(WaitFor(Error(kOwn, Status::FILE_IO_ERROR)));
  EXPECT_FALSE(HasPrefix("LocalOtaComplete"));
  EXPECT_TRUE(dir.Names().empty());
}

TEST_F(DeviceUpdaterTest, AServerOutsideTheTrustedBundleIsRefused) {
  TestCertificates otherCa("Someone Else's Root");
  ServerCredentials other = otherCa.Issue();
  HttpsFileServer untrusted(other.key.get(), other.certificate.get());
  untrusted.Serve("/hub.bin", OwnImage(500));
  ASSERT_EQ(updater->PerformUpdate(kOwn, untrusted.Url("/hub.bin")), Status::OK);
  ASSERT_TRUE(WaitFor(Error(kOwn, Status::OTA_DOWNLOAD_FAILED)));
  EXPECT_TRUE(untrusted.Requests().empty());
  EXPECT_TRUE(dir.Names().empty());
}

TEST_F(DeviceUpdaterTest, RequestsThatCannotBeTakenAreRefusedBeforeAnyRequest) {
  const struct {
    const char* name;
    std::string id;
    std::string url;
    Status status;
  } cases[] = {{"http for a peripheral", kPeer, "http://127.0.0.1:1/fw.bin", Status::OTA_DOWNLOAD_FAILED},
               {"http for the hub", kOwn, "http://127.0.0.1:1/fw.bin", Status::OTA_DOWNLOAD_FAILED},
               {"file url", kOwn, "file:///etc/passwd", Status::OTA_DOWNLOAD_FAILED},
               {"empty url", kPeer, "", Status::OTA_DOWNLOAD_FAILED},
               {"id that leaves the folder", "../../etc/x", server.Url("/fw.bin"), Status::INVALID_PARAM},
               {"upper-case id", "0102030405060A0B", server.Url("/fw.bin"), Status::INVALID_PARAM},
               {"short id", "01020304", server.Url("/fw.bin"), Status::INVALID_PARAM}};
  for (const auto& c : cases) {
    journal.clear();
    EXPECT_EQ(updater->PerformUpdate(c.id, c.url), c.status) << c.name;
    EXPECT_FALSE(HasPrefix("ProbeConnection")) << c.name;
    EXPECT_FALSE(updater->IsPendingProbe(c.id)) << c.name;
  }
  loop.RunPending();
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(dir.Names().empty());
}

TEST_F(DeviceUpdaterTest, AFailedProbeDropsTheRequestSilently) {
  server.Serve("/fw.bin", TestImage(100));
  ASSERT_EQ(updater->PerformUpdate(kPeer, server.Url("/fw.bin")), Status::OK);
  EXPECT_TRUE(Has("ProbeConnection " + std::string(kPeer)));
  EXPECT_TRUE(updater->IsPendingProbe(kPeer));
  updater->OnProbeConnection(kPeer, Status::NOT_CONNECTED);
  EXPECT_FALSE(updater->IsPendingProbe(kPeer));
  EXPECT_FALSE(updater->IsDownloading(kPeer));
  EXPECT_FALSE(HasPrefix("Error"));
  // A probe result for a device nobody asked about changes nothing.
  updater->OnProbeConnection(kPeer2, Status::OK);
  EXPECT_FALSE(updater->IsDownloading(kPeer2));
  loop.RunPending();
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(DeviceUpdaterTest, AProfileImageIsInstalledAndARefusedOneIsNotHandedOn) {
  const auto good = ProfileImage(30000).Add(2004, 5, 0x01, 8).Add(51100, 20, 0x01, 32).Bytes();
  const auto broken = ProfileImage(30001, 4, 9).Add(2004, 5, 0x01, 8).Bytes();
  server.Serve("/good.profile", std::string(good.begin(), good.end()));
  server.Serve("/broken.profile", std::string(broken.begin(), broken.end()));

  ASSERT_EQ(updater->PerformUpdate(kOwn, server.Url("/good.profile")), Status::OK);
  ASSERT_TRUE(WaitFor("LocalOtaComplete 216 " + FileOf(kOwn)));
  EXPECT_EQ(profile->GetProfileVersion(), 30000u);
  EXPECT_EQ(ReadFile(profile->GetFilename()), std::string(good.begin(), good.end()));
  EXPECT_TRUE(dir.Names().empty());

  journal.clear();
  ASSERT_EQ(updater->PerformUpdate(kOwn, server.Url("/broken.profile")), Status::OK);
  ASSERT_TRUE(loop.RunUntil([&] { return HasPrefix("Error " + std::string(kOwn)); }));
  EXPECT_FALSE(HasPrefix("LocalOtaComplete"));
  EXPECT_EQ(profile->GetProfileVersion(), 30000u);
  EXPECT_TRUE(dir.Names().empty());
}

TEST_F(DeviceUpdaterTest, ALeftoverThatIsNoFileOfOursIsNeverWrittenThrough) {
  const std::string image = OwnImage(800);
  server.Serve("/hub.bin", image);
  const std::string target = profileDir.Path() + "victim";
  WriteFile(target, "precious");
  for (const char* id : {kOwn, kPeer}) {
    journal.clear();
    ASSERT_EQ(symlink(target.c_str(), FileOf(id).c_str()), 0);
    // A note that would have the hub resume into the link.
    if (std::string(id) == kOwn) WriteFile(FileOf(id) + ".url", server.Url("/hub.bin"));
    if (std::string(id) == kOwn) {
      ASSERT_EQ(updater->PerformUpdate(id, server.Url("/hub.bin")), Status::OK);
      ASSERT_TRUE(WaitFor("LocalOtaComplete 216 " + FileOf(id)));
    } else {
      Download(id, server.Url("/hub.bin"));
      ASSERT_TRUE(WaitFor(StartCommand(id)));
    }
    EXPECT_EQ(server.Requests().back().range, "") << id;
    EXPECT_EQ(ReadFile(target), "precious") << id;
    struct stat info {};
    ASSERT_EQ(lstat(FileOf(id).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << id;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << id;
    EXPECT_EQ(ReadFile(FileOf(id)), image) << id;
  }
}

TEST_F(DeviceUpdaterTest, AReplacedDownloadIsStoppedBeforeTheNewOneWrites) {
  const std::string first = OwnImage(300000, 5);
  const std::string second = OwnImage(200000, 6);
  HttpsFileServer::File stalled;
  stalled.body = first;
  stalled.stallAfter = 100000;
  server.Serve("/first.bin", stalled);
  server.Serve("/second.bin", second);
  ASSERT_EQ(updater->PerformUpdate(kOwn, server.Url("/first.bin")), Status::OK);
  ASSERT_TRUE(loop.RunUntil([&] { return server.Stalled() == 1; }));
  // Whatever libcurl holds of the first answer must never reach the second image's file.
  ASSERT_TRUE(loop.RunUntil([&] { return ReadFile(FileOf(kOwn)).size() >= 100000; }));
  ASSERT_EQ(updater->PerformUpdate(kOwn, server.Url("/second.bin")), Status::OK);
  server.Release();
  ASSERT_TRUE(WaitFor("LocalOtaComplete 216 " + FileOf(kOwn)));
  EXPECT_EQ(ReadFile(FileOf(kOwn)), second);
  EXPECT_EQ(Entries(journal, "LocalOtaComplete").size(), 1u);

  // The same URL again resumes where the stopped download's file ends.
  journal.clear();
  server.Serve("/first.bin", stalled);
  HttpsFileServer server2(credentials.key.get(), credentials.certificate.get());
  server2.Serve("/first.bin", stalled);
  ASSERT_EQ(updater->PerformUpdate(kOwn, server2.Url("/first.bin")), Status::OK);
  ASSERT_TRUE(loop.RunUntil([&] { return server2.Stalled() == 1; }));
  ASSERT_TRUE(loop.RunUntil([&] { return ReadFile(FileOf(kOwn)).size() >= 100000; }));
  ASSERT_EQ(updater->PerformUpdate(kOwn, server2.Url("/first.bin")), Status::OK);
  server2.Release();
  ASSERT_TRUE(WaitFor("LocalOtaComplete 216 " + FileOf(kOwn)));
  EXPECT_EQ(server2.Requests().back().range, "bytes=100000-");
  EXPECT_EQ(ReadFile(FileOf(kOwn)), first);
}

TEST_F(DeviceUpdaterTest, TwoDownloadsWaitOutAConnectivityLoss) {
  const std::string own = OwnImage(200000, 7);
  const std::string peer = TestImage(150000, 8);
  for (const auto& entry : {std::make_pair("/own.bin", own), std::make_pair("/peer.bin", peer)}) {
    HttpsFileServer::File file;
    file.body = entry.second;
    file.stallAfter = 50000;
    server.Serve(entry.first, file);
  }
  ASSERT_EQ(updater->PerformUpdate(kOwn, server.Url("/own.bin")), Status::OK);
  Download(kPeer, server.Url("/peer.bin"));
  ASSERT_TRUE(loop.RunUntil([&] {
    return server.Stalled() == 2 && ReadFile(FileOf(kOwn)).size() >= 50000 &&
           ReadFile(FileOf(kPeer)).size() >= 50000;
  }));

  updater->OnConnectivityChange(false);
  EXPECT_TRUE(updater->IsDownloadInterrupted(kOwn));
  EXPECT_TRUE(updater->IsDownloadInterrupted(kPeer));
  EXPECT_FALSE(updater->IsDownloading(kOwn));
  EXPECT_FALSE(updater->IsDownloading(kPeer));
  EXPECT_FALSE(HasPrefix("Error"));
  EXPECT_EQ(Entries(journal, "View ").back(), "View hub-own-1.DeviceUpdater " + std::string(kPeer) + " 0");

  server.Release();
  updater->OnConnectivityChange(true);
  EXPECT_FALSE(updater->IsDownloadInterrupted(kOwn));
  EXPECT_FALSE(updater->IsDownloadInterrupted(kPeer));
  ASSERT_TRUE(WaitFor("LocalOtaComplete 216 " + FileOf(kOwn)));
  ASSERT_TRUE(WaitFor(StartCommand(kPeer)));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 2; i < 4; ++i)
    EXPECT_EQ(requests[i].range, requests[i].path == "/own.bin" ? "bytes=50000-" : "") << requests[i].path;
  EXPECT_EQ(ReadFile(FileOf(kOwn)), own);
  EXPECT_EQ(ReadFile(FileOf(kPeer)), peer);
  EXPECT_FALSE(HasPrefix("Error"));
}

// ---- transfers, routed by the updater ------------------------------------------------------------

class UpdaterTransferTest : public DeviceUpdaterTest {
 protected:
  // Downloads |size| bytes for kPeer; the transfer is active or waiting when it returns. With a
  // |clock| installed, it moves on while the download runs so that libcurl's timers come due
  // (libcurl judges by its own clock what is due; an early call costs nothing).
  void Downloaded(size_t size, bool v2, ManualClock* clock = nullptr) {
    image = TestImage(size);
    server.Serve("/fw.bin", image);
    if (v2) manager->version2.insert(kPeer);
    Download(kPeer, server.Url("/fw.bin"));
    ASSERT_TRUE(loop.RunUntil([&] {
      if (!updater->IsDownloading(kPeer)) return true;
      if (clock) clock->AdvanceMillis(5);
      return false;
    }));
  }
  static std::vector<unsigned char> Ready() { return ReadyMessage(3).Serialize(); }
  std::string V2Start() const {
    for (const auto& entry : Entries(journal, "Write " + std::string(kPeer) + " 65026 0200fc")) return entry;
    return std::string();
  }
  std::string image;
};

TEST_F(UpdaterTransferTest, Version2WaitsForTheReadyMessage) {
  Downloaded(64, true);
  ASSERT_TRUE(updater->GetWaitingTransfer(kPeer));
  EXPECT_FALSE(updater->GetActiveTransfer(kPeer));
  EXPECT_EQ(V2Start(), "");
  // Kept connected meanwhile, so that it can say it is ready.
  EXPECT_EQ(Entries(journal, "View ").back(), "View hub-own-1.DeviceUpdater " + std::string(kPeer) + " 1");
  updater->OnUpdateVAttribute(kPeer, 65025, Ready(), Status::OK);
  EXPECT_TRUE(updater->IsReady(kPeer));
  EXPECT_FALSE(updater->GetWaitingTransfer(kPeer));
  ASSERT_TRUE(updater->GetActiveTransfer(kPeer));
  EXPECT_NE(V2Start(), "");
}

TEST_F(UpdaterTransferTest, Version2ReadyBeforeTheImageStartsAtOnce) {
  updater->OnUpdateVAttribute(kPeer, 65025, Ready(), Status::OK);
  EXPECT_TRUE(updater->IsReady(kPeer));
  Downloaded(64, true);
  ASSERT_TRUE(updater->GetActiveTransfer(kPeer));
  EXPECT_NE(V2Start(), "");
  // A disconnection forgets readiness.
  updater->OnConnect(kPeer, false, 0, 0);
  EXPECT_FALSE(updater->IsReady(kPeer));
  ASSERT_TRUE(updater->GetInterruptedTransfer(kPeer));
  // The ready message of the reconnected device picks the transfer up again.
  updater->OnUpdateVAttribute(kPeer, 65025, Ready(), Status::OK);
  EXPECT_TRUE(updater->GetActiveTransfer(kPeer));
}

TEST_F(UpdaterTransferTest, Version1ResumesAfterReconnectingAtTheDevicesOffset) {
  Downloaded(64, false);
  ASSERT_TRUE(updater->GetActiveTransfer(kPeer));
  updater->OnUpdateVAttribute(kPeer, 65023, {0x10, 0x01, 0x01}, Status::OK);
  updater->OnUpdateVAttribute(kPeer, 65024, LE32Bytes(16), Status::OK);
  updater->OnConnect(kPeer, false, 0, 0);
  ASSERT_TRUE(updater->GetInterruptedTransfer(kPeer));
  journal.clear();
  updater->OnConnect(kPeer, true, 0, 0);
  ASSERT_TRUE(updater->GetActiveTransfer(kPeer));
  EXPECT_EQ(Entries(journal, "Write "), Journal{"Write " + std::string(kPeer) + " 65023 07 "});
  std::vector<unsigned char> answer = {0x10, 0x07, 0x01};
  const auto offset = LE32Bytes(32);
  answer.insert(answer.end(), offset.begin(), offset.end());
  updater->OnUpdateVAttribute(kPeer, 65023, answer, Status::OK);
  EXPECT_TRUE(Has(V1PacketEntry(kPeer, image, 32)));
  EXPECT_TRUE(Has(ProgressEntry(0, kPeer, 32, 64)));
}

TEST_F(UpdaterTransferTest, GivenUpConnectionsEndATransferThatWaitsForTheDevice) {
  for (bool v2 : {false, true}) {
    journal.clear();
    Downloaded(64, v2);
    if (!v2) {
      updater->OnConnectionError(kPeer, Status::CONNECTION_FAILED, {});
      EXPECT_TRUE(updater->GetActiveTransfer(kPeer));  // connected and sending: not waiting
      updater->OnConnect(kPeer, false, 0, 0);
      ASSERT_TRUE(updater->GetInterruptedTransfer(kPeer));
    } else {
      ASSERT_TRUE(updater->GetWaitingTransfer(kPeer));
    }
    updater->OnConnectionError(kPeer, Status::CONNECTION_FAILED, {});
    EXPECT_TRUE(Has(Error(kPeer, Status::CONNECTION_FAILED))) << v2;
    EXPECT_FALSE(updater->GetInterruptedTransfer(kPeer) || updater->GetWaitingTransfer(kPeer)) << v2;
    EXPECT_TRUE(dir.Names().empty()) << v2;
    EXPECT_EQ(Entries(journal, "View ").back(), "View hub-own-1.DeviceUpdater " + std::string(kPeer) + " 0") << v2;
  }
}

TEST_F(UpdaterTransferTest, ATransferWhoseDeviceNeverComesBackEndsAfterItsLimit) {
  const uint32_t limit = DeviceInfo::kDeviceWaitLimitSeconds;
  // Version 1 interrupted, version 1 interrupted twice (a device back in time is awaited afresh
  // when it leaves again), version 2 never ready.
  for (int row = 0; row < 3; ++row) {
    const bool v2 = row == 2;
    journal.clear();
    ManualClock clock;
    Downloaded(64, v2, &clock);
    if (!v2) {
      ASSERT_TRUE(updater->GetActiveTransfer(kPeer)) << row;
      updater->OnUpdateVAttribute(kPeer, 65023, {0x10, 0x01, 0x01}, Status::OK);
      updater->OnUpdateVAttribute(kPeer, 65024, LE32Bytes(16), Status::OK);
      updater->OnConnect(kPeer, false, 0, 0);
      ASSERT_TRUE(updater->GetInterruptedTransfer(kPeer)) << row;
      if (row == 1) {
        clock.Advance(limit - 1);
        updater->OnConnect(kPeer, true, 0, 0);
        ASSERT_TRUE(updater->GetActiveTransfer(kPeer)) << row;
        updater->OnConnect(kPeer, false, 0, 0);
        ASSERT_TRUE(updater->GetInterruptedTransfer(kPeer)) << row;
      }
    } else {
      ASSERT_TRUE(updater->GetWaitingTransfer(kPeer)) << row;
    }
    clock.Advance(limit - 1);
    EXPECT_FALSE(HasPrefix("Error ")) << row;
    EXPECT_FALSE(dir.Names().empty()) << row;
    clock.Advance(1);
    EXPECT_TRUE(Has(Error(kPeer, Status::DEVICE_NOT_AVAILABLE))) << row;
    EXPECT_FALSE(updater->GetInterruptedTransfer(kPeer) || updater->GetWaitingTransfer(kPeer) ||
                 updater->GetActiveTransfer(kPeer))
        << row;
    EXPECT_TRUE(dir.Names().empty()) << row;
    EXPECT_EQ(Entries(journal, "View ").back(), "View hub-own-1.DeviceUpdater " + std::string(kPeer) + " 0") << row;
    EXPECT_EQ(clock.PendingTimers(), 0u) << row;
  }
}

TEST_F(UpdaterTransferTest, ADeviceBackInTimeResumesAndIsNotGivenUp) {
  ManualClock clock;
  Downloaded(64, false, &clock);
  updater->OnUpdateVAttribute(kPeer, 65023, {0x10, 0x01, 0x01}, Status::OK);
  updater->OnConnect(kPeer, false, 0, 0);
  clock.Advance(DeviceInfo::kDeviceWaitLimitSeconds - 1);
  journal.clear();
  updater->OnConnect(kPeer, true, 0, 0);
  ASSERT_TRUE(updater->GetActiveTransfer(kPeer));
  EXPECT_EQ(Entries(journal, "Write "), Journal{"Write " + std::string(kPeer) + " 65023 07 "});
  // Past the limit of the absence, the resumed transfer goes on under its own answer timer.
  clock.Advance(2);
  EXPECT_FALSE(HasPrefix("Error "));
  EXPECT_TRUE(updater->GetActiveTransfer(kPeer));
}

TEST_F(UpdaterTransferTest, WriteErrorsOfTheTransferReachTheDelegates) {
  Downloaded(64, false);
  updater->OnError(kPeer, Status::NOT_CONNECTED, 65024, "");
  EXPECT_TRUE(Has("Error " + std::string(kPeer) + " Status::NOT_CONNECTED 65024"));
  updater->OnError(kPeer, Status::NOT_CONNECTED, 0xFE01, "");
  EXPECT_FALSE(Has("Error " + std::string(kPeer) + " Status::NOT_CONNECTED 65025"));
}

TEST_F(UpdaterTransferTest, AFailedTransferIsReportedAndLeavesNothingBehind) {
  Downloaded(64, false);
  updater->OnUpdateVAttribute(kPeer, 65023, {0x10, 0x01, 0x00}, Status::OK);
  EXPECT_TRUE(Has(Error(kPeer, Status::OTA_START_ERROR)));
  EXPECT_TRUE(Has("Disconnect " + std::string(kPeer)));
  EXPECT_EQ(Entries(journal, "View ").back(), "View hub-own-1.DeviceUpdater " + std::string(kPeer) + " 0");
  EXPECT_FALSE(updater->GetActiveTransfer(kPeer));
  EXPECT_TRUE(dir.Names().empty());
}

TEST_F(UpdaterTransferTest, AnUpdaterThatEndsTakesItsPeripheralImagesAlong) {
  Downloaded(64, false);
  ASSERT_TRUE(updater->GetActiveTransfer(kPeer));
  ASSERT_FALSE(dir.Names().empty());
  updater->Stop();
  updater.reset();
  EXPECT_TRUE(dir.Names().empty());
}

TEST_F(UpdaterTransferTest, StopDropsTheDelegatesAndLeavesTheWatchers) {
  EXPECT_EQ(updater->DelegateCount(), 1u);
  EXPECT_EQ(updater->DeleteDelegate(std::make_shared<RecordingDelegate>(&journal)), Status::NOT_FOUND);
  updater->Stop();
  EXPECT_EQ(updater->DelegateCount(), 0u);
}

}  // namespace
}  // namespace testing
}  // namespace velto
