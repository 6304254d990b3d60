// The connectivity monitor end to end against the real kernel: private network namespaces made
// by the test, a veth pair between a "hub" namespace and a "peer" namespace that holds the check
// host, and real link changes. Skips when namespaces, veth links or `ip` are unavailable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ConnectivityTestUtil.h"
#include "core/ConnectivityManager.h"
#include "core/Configuration.h"
#include "support/CapturingLogger.h"
#include "support/MainLoop.h"

namespace velto {
namespace {

using testing::MainLoop;
using testing::ScopedCapturingLogger;

constexpr char kHubAddress[] = "10.213.0.1/24";
constexpr char kPeerAddress[] = "10.213.0.2";
constexpr char kTimerCheckOffline[] = "LinuxConnectivityManager::CheckConnectivity(): connected = false";
constexpr char kCheckStarted[] = "LinuxConnectivityManager::CheckConnection(): getaddrinfo started";

// Runs |body| on a thread of its own that has entered the network namespace |ns|. Namespaces
// belong to threads, so the test's own thread never leaves its namespace.
bool InNamespace(int ns, const std::function<void()>& body) {
  bool entered = false;
  std::thread worker([&] {
    if (setns(ns, CLONE_NEWNET) != 0) return;
    entered = true;
    body();
  });
  worker.join();
  return entered;
}

// A network namespace of its own (with the loopback up), kept alive by the returned
// descriptor; -1 and |failure| set when this machine doesn't allow it.
int NewNamespace(std::string& failure) {
  int ns = -1;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
      return;
    }
    ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ns < 0) failure = std::string("opening the namespace: ") + strerror(errno);
  });
  worker.join();
  return ns;
}

int Shell(int ns, const std::string& command) {
  int status = -1;
  if (!InNamespace(ns, [&] { status = std::system(("(" + command + ") >/dev/null 2>&1").c_str()); })) return -1;
  return status;
}

std::string NamespacePath(int ns) { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ns); }

class RecordingWatcher : public ConnectivityManager::IConnectivityWatcher {
 public:
  void OnConnectivityChange(bool connected) override { verdicts.push_back(connected); }
  std::vector<bool> verdicts;
};

using testing::StopWithin;

// Two namespaces joined by a veth pair: "vt0" in the hub namespace (address 10.213.0.1/24, link
// down) and "vt0p" in the peer namespace (10.213.0.2/24, up), where the check host listens.
// With vt0 down the check host has no route; with it up, it answers.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs the ip command (iproute2)";
    std::string failure;
    mHub = NewNamespace(failure);
    if (mHub >= 0) mPeer = NewNamespace(failure);
    if (mHub < 0 || mPeer < 0) GTEST_SKIP() << "needs private network namespaces: " << failure;
    // IPv6 would add address messages of its own (link-local, duplicate detection) at moments
    // the test doesn't choose.
    const std::string quietIpv6 =
        "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6; ";
    Shell(mHub, quietIpv6 + "true");
    Shell(mPeer, quietIpv6 + "true");
    if (Shell(mHub, "ip link set lo up && ip link add vt0 type veth peer name vt0p && ip link set vt0p netns " +
                        NamespacePath(mPeer) + " && ip addr add " + kHubAddress + " dev vt0") != 0)
      GTEST_SKIP() << "needs veth links in a network namespace (CAP_NET_ADMIN)";
    ASSERT_EQ(Shell(mPeer, std::string("ip link set lo up && ip addr add ") + kPeerAddress +
                               "/24 dev vt0p && ip link set vt0p up"),
              0);
    bool listening = false;
    InNamespace(mPeer, [&] {
      mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      inet_pton(AF_INET, kPeerAddress, &address.sin_addr);
      socklen_t length = sizeof(address);
      listening = bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  listen(mListener, 64) == 0 &&
                  getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
      mPort = ntohs(address.sin_port);
    });
    ASSERT_TRUE(listening);

    mConfiguration = std::make_shared<Configuration>();
    mConfiguration->SetupDefaults();
    mConfiguration->SetConfigValue(ConfigName::CONNECTIVITY_CHECK_HOST, kPeerAddress);
    mConfiguration->SetConfigValue(ConfigName::CONNECTIVITY_CHECK_PORT, std::to_string(mPort));
    mConfiguration->SetConfigValue(ConfigName::CONNECTIVITY_CHECK_TIME_LIMIT_SECONDS, "2");
    mManager = ConnectivityManager::Create(mLoop.base(), mConfiguration);
    mManager->RegisterConnectivityWatcher(&mWatcher);
  }

  void TearDown() override {
    if (mManager) {
      EXPECT_EQ(StopWithin(*mManager), Status::OK);
      mManager->UnregisterConnectivityWatcher(&mWatcher);
      mManager.reset();
    }
    if (mListener >= 0) close(mListener);
    if (mPeer >= 0) close(mPeer);
    if (mHub >= 0) close(mHub);  // the namespaces and their links go with their last reference
  }

  // The worker thread is created by Start and inherits the namespace of the thread that calls it.
  void StartInHubNamespace() {
    Status status = Status::FAIL;
    ASSERT_TRUE(InNamespace(mHub, [&] { status = mManager->Start(); }));
    ASSERT_EQ(status, Status::OK);
  }

  bool WaitForTimerChecks(size_t count) {
    return mLoop.RunUntil([&] { return mLogger->Count(kTimerCheckOffline) >= count; });
  }

  ScopedCapturingLogger mLogger{Logger::TRACE};  // the polling verdicts are logged at TRACE
  MainLoop mLoop;
  int mHub = -1, mPeer = -1, mListener = -1;
  uint16_t mPort = 0;
  std::shared_ptr<Configuration> mConfiguration;
  std::shared_ptr<ConnectivityManager> mManager;
  RecordingWatcher mWatcher;
};

TEST_F(NetnsTest, OfflineAtStartOnlineWhenTheLinkComesUpOfflineWhenItGoesDown) {
  StartInHubNamespace();

  // Link down: no route to the check host. Polling goes on; the watchers hear nothing.
  ASSERT_TRUE(WaitForTimerChecks(2));
  mLoop.RunPending();
  EXPECT_TRUE(mWatcher.verdicts.empty());
  EXPECT_FALSE(mManager->IsDeviceConnected());

  ASSERT_EQ(Shell(mHub, "ip link set vt0 up"), 0);
  ASSERT_TRUE(mLoop.RunUntil([&] { return !mWatcher.verdicts.empty(); }));
  EXPECT_EQ(mWatcher.verdicts, std::vector<bool>{true});
  EXPECT_TRUE(mManager->IsDeviceConnected());

  // Online: polling has stopped, and the link going down is what tells the monitor.
  const size_t checksWhileUp = mLogger->Count(kCheckStarted);
  ASSERT_EQ(Shell(mHub, "ip link set vt0 down"), 0);
  ASSERT_TRUE(mLoop.RunUntil([&] { return mWatcher.verdicts.size() >= 2; }));
  EXPECT_EQ(mWatcher.verdicts, (std::vector<bool>{true, false}));
  EXPECT_TRUE(mLogger->Contains("LinuxConnectivityManager::HandleInterfaceChange(): nlmsg_type=16"));
  EXPECT_TRUE(mLogger->Contains("LinuxConnectivityManager::HandleInterfaceChange(): connected = false"));
  EXPECT_EQ(mLogger->Count(kCheckStarted), checksWhileUp + 1) << "one check, made by the link message";

  // Offline again: polling resumes.
  const size_t polled = mLogger->Count(kTimerCheckOffline);
  ASSERT_TRUE(WaitForTimerChecks(polled + 2));
  EXPECT_EQ(StopWithin(*mManager), Status::OK);
  mLoop.RunPending();
  EXPECT_EQ(mWatcher.verdicts, (std::vector<bool>{true, false}));
}

TEST_F(NetnsTest, InterfaceChangesWhilePollingMakeNoExtraChecks) {
  StartInHubNamespace();
  ASSERT_TRUE(WaitForTimerChecks(1));

  // A burst of link and address messages while offline (vt0 stays without a route: its
  // address is removed first).
  ASSERT_EQ(Shell(mHub, std::string("ip addr del ") + kHubAddress +
                            " dev vt0 && ip link set vt0 up && ip addr add 10.213.9.1/24 dev vt0 && "
                            "ip addr del 10.213.9.1/24 dev vt0 && ip link set vt0 down"),
            0);
  ASSERT_TRUE(mLoop.RunUntil([&] { return mLogger->Count("HandleInterfaceChange(): nlmsg_type=") >= 4; }));
  const size_t polled = mLogger->Count(kTimerCheckOffline);
  ASSERT_TRUE(WaitForTimerChecks(polled + 2));
  ASSERT_EQ(StopWithin(*mManager), Status::OK);

  // Every check was the polling timer's: each logged its verdict.
  EXPECT_EQ(mLogger->Count(kCheckStarted), mLogger->Count(kTimerCheckOffline));
  mLoop.RunPending();
  EXPECT_TRUE(mWatcher.verdicts.empty());
}

TEST_F(NetnsTest, StopIsPromptWhileOnlineAndIdle) {
  ASSERT_EQ(Shell(mHub, "ip link set vt0 up"), 0);
  StartInHubNamespace();
  ASSERT_TRUE(mLoop.RunUntil([&] { return !mWatcher.verdicts.empty(); }));
  EXPECT_EQ(mWatcher.verdicts, std::vector<bool>{true});
  // No timer is pending now: only the stop request can wake the worker.
  EXPECT_EQ(StopWithin(*mManager), Status::OK);
}

TEST_F(NetnsTest, LostInterfaceChangesAreNoticedAndMonitoringGoesOn) {
  // The check host is an address nobody answers on: each polling check blocks the worker for
  // the whole time limit, while a burst of link changes overruns the routing socket's queue.
  mConfiguration->SetConfigValue(ConfigName::CONNECTIVITY_CHECK_HOST, "10.213.0.77");
  ASSERT_EQ(Shell(mHub, "ip link set vt0 up && ip link add vt1 type veth peer name vt1p"), 0);
  char batch[] = "/tmp/velto-ip-batch-XXXXXX";
  int fd = mkstemp(batch);
  ASSERT_GE(fd, 0);
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "link set vt1 up\nlink set vt1 down\n";
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);

  StartInHubNamespace();
  ASSERT_TRUE(mLoop.RunUntil([&] { return mLogger->Contains("getaddrinfo succeeded"); }));
  ASSERT_EQ(Shell(mHub, std::string("ip -batch ") + batch), 0);
  unlink(batch);
  ASSERT_TRUE(mLoop.RunUntil([&] { return mLogger->Contains("HandleInterfaceChange(): interface changes lost"); }));

  // Monitoring went on: a later change is still heard.
  EXPECT_EQ(mLogger->Count("nlmsg_type=20"), 0u);
  ASSERT_EQ(Shell(mHub, "ip addr add 10.213.7.1/24 dev vt1"), 0);
  EXPECT_TRUE(mLoop.RunUntil([&] { return mLogger->Count("nlmsg_type=20") >= 1; }));
  EXPECT_FALSE(mLogger->Contains("recv failed"));
}

}  // namespace
}  // namespace velto
