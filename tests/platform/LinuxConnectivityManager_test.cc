/*
 * Tests the connectivity monitor in four layers, each using more of the real machinery. Hand-built
 * netlink bytes go through the parser; CheckConnection and ConnectWithin run against local sockets
 * that accept, refuse or stay silent; a fixture plays the worker on the test thread with a manual
 * clock; and the last group runs the real worker thread through Start and Stop. Captured log text
 * is the main probe: it counts checks, tells apart reasons for the same verdict and shows how far
 * a worker has got. Sockets are bound before the configuration is made, because the kernel picks
 * the port the configuration has to name.
 */
#include "platform/linux/LinuxConnectivityManager.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ConnectivityTestUtil.h"
#include "core/Configuration.h"
#include "core/Timer.h"
#include "support/CapturingLogger.h"
#include "support/HangingResolver.h"
#include "support/MainLoop.h"

namespace velto {
namespace {

using testing::MainLoop;
using testing::ScopedCapturingLogger;

// Checks() counts this text in the captured log, so it has to match what the check writes, once
// per check; a reworded log line would make the counts wrong.
constexpr char kCheckStarted[] = "CheckConnection(): getaddrinfo started";

// ---- helpers ---------------------------------------------------------------------------------

struct Socket {
  // -1 means nothing to close. Code that closes fd by hand must put -1 back, or the destructor
  // closes that number again, by then perhaps another owner's descriptor.
  int fd = -1;
  uint16_t port = 0;
  Socket() = default;
  // A copy would close the same descriptor a second time, which is why the helpers fill a Socket
  // passed by reference.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// A TCP socket bound to 127.0.0.1, port 0; listening with |backlog| unless |backlog| < 0, in
// which case connects to its port are refused until Listen().
void BindLoopback(Socket& socket_, int backlog) {
  socket_.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The ASSERT macros need a function returning void, hence the out parameter. A failure returns
  // from this helper only, and the calling test runs on with port still 0.
  ASSERT_GE(socket_.fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(socket_.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  // Binding to port 0 lets the kernel choose a free port; only getsockname tells which one, in
  // network byte order.
  ASSERT_EQ(getsockname(socket_.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  socket_.port = ntohs(address.sin_port);
  if (backlog >= 0) {
    ASSERT_EQ(listen(socket_.fd, backlog), 0);
  }
}

// Fills the accept queue of a backlog-0 listener, so that the next SYN is dropped and a connect
// to it stays pending.
void FillBacklog(const Socket& listener, Socket& filler) {
  filler.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(filler.fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener.port);
  // Linux lets a listener with backlog 0 queue one connection, so this blocking connect completes.
  // Nobody accepts it, so it keeps the only place in the queue and later connects get no answer,
  // neither success nor refusal.
  ASSERT_EQ(connect(filler.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
}

// Values are passed as text, which lets a test supply an empty host or a port that is no number.
// The limit is in seconds. Defaults are set first so that the three values given here are the ones
// in force.
std::shared_ptr<Configuration> MakeConfiguration(const std::string& host, const std::string& port,
                                                 const std::string& limit = "3") {
  auto configuration = std::make_shared<Configuration>();
  configuration->SetupDefaults();
  configuration->SetConfigValue(ConfigName::CONNECTIVITY_CHECK_HOST, host);
  configuration->SetConfigValue(ConfigName::CONNECTIVITY_CHECK_PORT, port);
  configuration->SetConfigValue(ConfigName::CONNECTIVITY_CHECK_TIME_LIMIT_SECONDS, limit);
  return configuration;
}

size_t OpenDescriptorCount() {
  size_t count = 0;
  // The count also takes in the "." and ".." entries and the descriptor opendir itself uses, so
  // one result means nothing alone. Those extras are the same in each call, which makes the
  // difference between two calls exact.
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Exposes the worker's steps so a test can play the worker thread on its own loop.
class TestableConnectivityManager : public LinuxConnectivityManager {
 public:
  using LinuxConnectivityManager::HandleCheckTimerFire;
  using LinuxConnectivityManager::HandleInterfaceChange;
  using LinuxConnectivityManager::HandleInterfaceMessages;
  using LinuxConnectivityManager::HandleReceiveError;
  using LinuxConnectivityManager::IsCheckTimerPending;
  using LinuxConnectivityManager::IsMonitoringInterfaces;
  using LinuxConnectivityManager::LinuxConnectivityManager;
  using LinuxConnectivityManager::SetUpWorker;
  using LinuxConnectivityManager::TearDownWorker;
};

class RecordingWatcher : public ConnectivityManager::IConnectivityWatcher {
 public:
  // Repeats are kept, so a test expecting {true, false} also proves that no verdict was reported
  // twice.
  void OnConnectivityChange(bool connected) override { verdicts.push_back(connected); }
  std::vector<bool> verdicts;
};

// One netlink message: header plus payload, padded to the netlink alignment unless |pad| is
// false; |declared| overrides the header's length field.
std::vector<unsigned char> Message(uint16_t type, const std::vector<unsigned char>& payload, bool pad = true,
                                   int64_t declared = -1) {
  nlmsghdr header{};
  // A signed 64-bit parameter lets -1 mean "not given" while 0 stays a length a test can declare.
  // The computed length leaves out the padding: an address message of 16 + 13 bytes says 29 though
  // it fills 32.
  header.nlmsg_len = declared >= 0 ? static_cast<uint32_t>(declared) : NLMSG_LENGTH(payload.size());
  header.nlmsg_type = type;
  std::vector<unsigned char> bytes(reinterpret_cast<unsigned char*>(&header),
                                   reinterpret_cast<unsigned char*>(&header) + sizeof(header));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  if (pad) bytes.resize(NLMSG_ALIGN(bytes.size()), 0);
  return bytes;
}

// The flags sit at offset 8 of this 16-byte structure, so at bytes 24 to 27 of a message, after
// the 16-byte header. The cut-off cases in the parser table depend on that position.
std::vector<unsigned char> LinkPayload(uint32_t flags) {
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = 2;
  info.ifi_flags = flags;
  return std::vector<unsigned char>(reinterpret_cast<unsigned char*>(&info),
                                    reinterpret_cast<unsigned char*>(&info) + sizeof(info));
}

std::vector<unsigned char> AddressPayload(uint8_t flags) {
  ifaddrmsg address{};
  address.ifa_family = AF_INET;
  address.ifa_prefixlen = 24;
  address.ifa_flags = flags;
  address.ifa_index = 2;
  // An attribute of odd length follows: the message needs padding.
  const unsigned char attribute[] = {5, 0, 1, 0, 9};
  std::vector<unsigned char> bytes(sizeof(address) + sizeof(attribute));
  std::memcpy(bytes.data(), &address, sizeof(address));
  std::memcpy(bytes.data() + sizeof(address), attribute, sizeof(attribute));
  return bytes;
}

// Parts are joined as they are. A part that another message follows must already be padded,
// because the next header is expected at a 4-byte boundary.
std::vector<unsigned char> Concat(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

using testing::StopWithin;

// ---- parsing ---------------------------------------------------------------------------------

TEST(LinuxConnectivityManagerParse, Table) {
  using Change = LinuxConnectivityManager::InterfaceChange;
  // This flag value needs 17 bits, so a parser that kept only 16 would yield 0x1043 and fail the
  // comparison.
  const auto link = Message(RTM_NEWLINK, LinkPayload(0x11043));
  // Imitates a datagram larger than the receive buffer: the header still declares 1468 bytes, but
  // only the first keep bytes are there. With 40 the flags at bytes 24 to 27 survive and 0x1002 is
  // expected; with 20 they are missing, and the change is still reported, with flags 0.
  const auto linkCutOff = [&](size_t keep) {
    auto bytes = Message(RTM_NEWLINK, LinkPayload(0x1002), true, 1468);  // a real link message is ~1.5 KB
    bytes.resize(keep);
    return bytes;
  };
  // Status and changes are checked separately, because bad input doesn't discard what came before
  // it: five stray bytes after a good link message give INVALID_PARAM and still one change. A
  // declared length below the 16-byte header must be rejected; with 0, a walk by declared length
  // would never move on.
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    Status status;
    std::vector<std::pair<uint16_t, uint32_t>> want;
  } cases[] = {
      {"empty", {}, Status::OK, {}},
      {"new link", link, Status::OK, {{RTM_NEWLINK, 0x11043}}},
      {"every kind in one datagram, padded",
       Concat({link, Message(RTM_NEWADDR, AddressPayload(0x80)), Message(RTM_DELADDR, AddressPayload(0)),
               Message(RTM_DELLINK, LinkPayload(0x1002))}),
       Status::OK,
       {{RTM_NEWLINK, 0x11043}, {RTM_NEWADDR, 0x80}, {RTM_DELADDR, 0}, {RTM_DELLINK, 0x1002}}},
      {"other types skipped",
       Concat({Message(RTM_NEWROUTE, {1, 2, 3, 4}), Message(NLMSG_DONE, {0, 0, 0, 0}), link}),
       Status::OK,
       {{RTM_NEWLINK, 0x11043}}},
      {"last message without padding", Concat({link, Message(RTM_NEWADDR, AddressPayload(7), false)}), Status::OK,
       {{RTM_NEWLINK, 0x11043}, {RTM_NEWADDR, 7}}},
      {"link message cut off by the buffer", linkCutOff(40), Status::OK, {{RTM_NEWLINK, 0x1002}}},
      {"cut off before its flags", linkCutOff(20), Status::OK, {{RTM_NEWLINK, 0}}},
      {"link message without payload", Message(RTM_NEWLINK, {}), Status::OK, {{RTM_NEWLINK, 0}}},
      {"header one byte short", std::vector<unsigned char>(link.begin(), link.begin() + 15), Status::INVALID_PARAM,
       {}},
      {"length below the header", Message(RTM_NEWLINK, LinkPayload(1), true, 8), Status::INVALID_PARAM, {}},
      {"zero length", Message(RTM_NEWLINK, LinkPayload(1), true, 0), Status::INVALID_PARAM, {}},
      {"garbage after a good message", Concat({link, {1, 2, 3, 4, 5}}), Status::INVALID_PARAM,
       {{RTM_NEWLINK, 0x11043}}},
  };
  ScopedCapturingLogger logger;
  for (const auto& c : cases) {
    std::vector<Change> changes;
    // For the empty case the size is 0 and data() may be null, so the parser must not read before
    // looking at the size.
    EXPECT_EQ(LinuxConnectivityManager::ParseNetlinkMessages(c.bytes.data(), c.bytes.size(), changes), c.status)
        << c.name;
    // Pairs of plain numbers can be compared and printed by the test macros directly.
    std::vector<std::pair<uint16_t, uint32_t>> got;
    for (const auto& change : changes) got.push_back({change.type, change.flags});
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ---- the connection check --------------------------------------------------------------------

TEST(LinuxConnectivityManagerCheck, Table) {
  // The refusing socket keeps its port bound without listening. That is surer than picking an
  // unused port, which another process could take before the check runs.
  Socket listening, refusing;
  BindLoopback(listening, 8);
  BindLoopback(refusing, -1);
  // Three rows expect the same false verdict, so the logged text is what tells a refusal from a
  // failed lookup. The empty-host row uses the listening port on purpose: if an empty name were
  // taken as the loopback, the check would connect and return true.
  const struct {
    const char* name;
    std::string host, port;
    bool want;
    const char* logged;
  } cases[] = {
      {"listening host", "127.0.0.1", std::to_string(listening.port), true, "getaddrinfo succeeded"},
      {"refused", "127.0.0.1", std::to_string(refusing.port), false, "error connecting 111"},
      {"empty host is not the loopback", "", std::to_string(listening.port), false, "getaddrinfo failed"},
      {"bad port", "127.0.0.1", "not-a-port", false, "getaddrinfo failed"},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so a line logged by an earlier row can't satisfy a later one.
    ScopedCapturingLogger logger;
    // Taken before the manager exists and compared while it is still alive, so a descriptor kept
    // by its constructor would show up as well as one left by the check.
    const size_t descriptors = OpenDescriptorCount();
    LinuxConnectivityManager manager(MakeConfiguration(c.host, c.port));
    EXPECT_EQ(manager.CheckConnection(), c.want) << c.name;
    EXPECT_TRUE(logger->Contains(c.logged)) << c.name;
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << c.name << ": a socket was left open";
  }
}

TEST(LinuxConnectivityManagerCheck, ConnectStillPendingAtTheTimeLimitIsOffline) {
  Socket listener, filler;
  BindLoopback(listener, 0);
  FillBacklog(listener, filler);  // the check's SYN is now dropped: its connect stays pending
  ScopedCapturingLogger logger;
  // One second is far below the kernel's own connect timeout, so the ETIMEDOUT expected in the log
  // stems from the configured limit.
  LinuxConnectivityManager manager(MakeConfiguration("127.0.0.1", std::to_string(listener.port), "1"));
  EXPECT_FALSE(manager.CheckConnection());
  EXPECT_TRUE(logger->Contains("error connecting " + std::to_string(ETIMEDOUT)));
}

TEST(LinuxConnectivityManagerCheck, ConnectCompletingAtOnceIsOnlineAndClosed) {
  // TCP connects on Linux are always in progress first; a listening Unix socket accepts at once.
  char directory[] = "/tmp/velto-conn-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/check", directory);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  // The listener is already open and part of this count, so any difference afterwards is a
  // descriptor left by ConnectWithin.
  const size_t descriptors = OpenDescriptorCount();
  EXPECT_EQ(LinuxConnectivityManager::ConnectWithin(AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<sockaddr*>(&address),
                                                    sizeof(address), 1000, -1),
            LinuxConnectivityManager::ConnectResult::CONNECTED);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);

  // With the socket file gone, the next connect fails at once instead of waiting, which covers the
  // immediate failure path. The count is taken anew because the listener's descriptor no longer
  // belongs in it.
  close(listener);
  unlink(address.sun_path);
  const size_t withoutListener = OpenDescriptorCount();
  EXPECT_EQ(LinuxConnectivityManager::ConnectWithin(AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<sockaddr*>(&address),
                                                    sizeof(address), 1000, -1),
            LinuxConnectivityManager::ConnectResult::FAILED);
  EXPECT_EQ(OpenDescriptorCount(), withoutListener);
  // rmdir removes only an empty directory, so it has to come after the unlink.
  rmdir(directory);
}

TEST(LinuxConnectivityManagerCheck, StopRequestEndsAPendingConnect) {
  Socket listener, filler;
  BindLoopback(listener, 0);
  FillBacklog(listener, filler);
  // The starting count of 1 makes the descriptor readable before the wait begins, so the test
  // needs no second thread and no sleep to time the stop request.
  int wake = eventfd(1, EFD_CLOEXEC);  // already signalled
  ASSERT_GE(wake, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener.port);
  // A day-long limit: only the wake-up can end this wait.
  EXPECT_EQ(LinuxConnectivityManager::ConnectWithin(AF_INET, SOCK_STREAM, 0, reinterpret_cast<sockaddr*>(&address),
                                                    sizeof(address), 86400 * 1000, wake),
            LinuxConnectivityManager::ConnectResult::STOPPED);
  close(wake);
}

// Runs |body| on a thread of its own mount namespace in which /etc/hosts says |hosts|. Returns
// an empty string, or why it could not (the test then skips).
std::string WithHostsFile(const std::string& hosts, const std::function<void()>& body) {
  // Written by the worker and read here only after join(), so it needs no lock. Each later step
  // runs only while it is empty, so the first failure is the one returned.
  std::string failure;
  // unshare(CLONE_NEWNS) moves only the calling thread to a new mount namespace. On a thread of
  // its own the change can't reach other tests, and the bind mount vanishes with the namespace
  // when the thread ends, so nothing has to be unmounted.
  std::thread worker([&] {
    char path[] = "/tmp/velto-hosts-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
      failure = "mkstemp failed";
      return;
    }
    if (write(fd, hosts.data(), hosts.size()) != static_cast<ssize_t>(hosts.size())) failure = "write failed";
    close(fd);
    if (failure.empty() && unshare(CLONE_NEWNS) != 0) failure = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    // A new namespace starts with the propagation settings of the old one. Where / is shared, a
    // bind mount made before this step would also appear in the rest of the system, replacing its
    // /etc/hosts.
    if (failure.empty() && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      failure = std::string("making mounts private: ") + strerror(errno);
    if (failure.empty() && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      failure = std::string("bind-mounting /etc/hosts: ") + strerror(errno);
    if (failure.empty()) body();
    // Runs on success and on failure alike. Removing the name is possible even while the file is
    // mounted, since the mount refers to the file and not to its path.
    unlink(path);
  });
  worker.join();
  return failure;
}

TEST(LinuxConnectivityManagerCheck, SecondAddressAnswersAfterTheFirstRefuses) {
  ScopedCapturingLogger logger;
  // GTEST_SKIP returns only from the function it stands in, here the lambda. The body therefore
  // records its reason and the test skips after WithHostsFile has returned.
  std::string skip;
  bool checked = false, verdict = false;
  std::string failure = WithHostsFile("::1 velto-check-host\n127.0.0.1 velto-check-host\n", [&] {
    addrinfo hints{};
    // Without a socket type, getaddrinfo lists each address once per type, and the test for
    // exactly two results below would fail.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo("velto-check-host", "1", &hints, &found) != 0) {
      skip = "velto-check-host does not resolve";
      return;
    }
    // The addresses are copied because freeaddrinfo releases the list; sockaddr_storage has room
    // for either family.
    std::vector<sockaddr_storage> addresses;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      sockaddr_storage copy{};
      std::memcpy(&copy, a->ai_addr, a->ai_addrlen);
      addresses.push_back(copy);
    }
    freeaddrinfo(found);
    // Either family may come first, since the resolver sorts its results. The rest of the body
    // works with "first" and "second" and takes the family from each address.
    if (addresses.size() != 2 || addresses[0].ss_family == addresses[1].ss_family) {
      skip = "velto-check-host does not resolve to an IPv6 and an IPv4 address";
      return;
    }
    auto length = [](const sockaddr_storage& a) {
      return a.ss_family == AF_INET6 ? socklen_t(sizeof(sockaddr_in6)) : socklen_t(sizeof(sockaddr_in));
    };
    auto setPort = [](sockaddr_storage& a, uint16_t port) {
      if (a.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(port);
      else reinterpret_cast<sockaddr_in&>(a).sin_port = htons(port);
    };
    // Listen on the second address only; hold the same port on the first without listening,
    // so the first connect is refused for sure.
    Socket listener, refuser;
    listener.fd = socket(addresses[1].ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    refuser.fd = socket(addresses[0].ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel picks the port on the second address and the first address then takes the same
    // number, because the check is given one port for both addresses.
    setPort(addresses[1], 0);
    if (bind(listener.fd, reinterpret_cast<sockaddr*>(&addresses[1]), length(addresses[1])) != 0 ||
        listen(listener.fd, 8) != 0) {
      skip = std::string("can't listen on the second address: ") + strerror(errno);
      return;
    }
    socklen_t size = sizeof(addresses[1]);
    getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addresses[1]), &size);
    uint16_t port = addresses[1].ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6&>(addresses[1]).sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in&>(addresses[1]).sin_port);
    setPort(addresses[0], port);
    // Another process may hold this number on the first address. The refusal would then not be
    // certain, so the test is skipped, not failed.
    if (bind(refuser.fd, reinterpret_cast<sockaddr*>(&addresses[0]), length(addresses[0])) != 0) {
      skip = std::string("can't hold the port on the first address: ") + strerror(errno);
      return;
    }
    // CheckConnection is called directly on this thread, the one that sees the replaced
    // /etc/hosts.
    LinuxConnectivityManager manager(MakeConfiguration("velto-check-host", std::to_string(port)));
    verdict = manager.CheckConnection();
    checked = true;
  });
  if (!failure.empty()) GTEST_SKIP() << "needs a private mount namespace (" << failure << ")";
  if (!skip.empty()) GTEST_SKIP() << skip;
  // Tells a false verdict apart from a body that ended without making the check.
  ASSERT_TRUE(checked);
  EXPECT_TRUE(verdict);
  // The true verdict alone could come from a check that went straight to the second address.
  // Exactly one refusal shows that the first was tried and the check went on.
  EXPECT_EQ(logger->Count("error connecting " + std::to_string(ECONNREFUSED)), 1u);
}

// ---- the worker's decisions, driven by a manual clock ----------------------------------------

// The test thread plays the worker: it owns the loop the timer is created on, and the manual
// clock fires the check timer when the test says so.
class ConnectivityWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BindLoopback(mHost, -1);  // refuses until Listen()
    mManager = std::make_shared<TestableConnectivityManager>(MakeConfiguration("127.0.0.1", std::to_string(mHost.port)));
    // Registered before the worker is set up, so the watcher misses no verdict.
    mManager->RegisterConnectivityWatcher(&mWatcher);
    // -1 stands in place of a routing socket: tests feed interface messages by hand, and only the
    // routing socket test sets the worker up again with a real one.
    ASSERT_EQ(mManager->SetUpWorker(mLoop.base(), -1), Status::OK);
  }
  void TearDown() override {
    // The worker's state goes while the loop and the watcher still exist. The routing socket test
    // has already called TearDownWorker by then, so a second call has to be harmless.
    mManager->TearDownWorker();
    mManager->UnregisterConnectivityWatcher(&mWatcher);
  }

  size_t Checks() const { return mLogger->Count(kCheckStarted); }
  // Listening on the socket that is already bound keeps the configured port valid. Nobody accepts,
  // so each successful check takes a place in the queue; the backlog of 64 leaves room for them.
  void HostUp() { ASSERT_EQ(listen(mHost.fd, 64), 0); }
  // After this, connects to the port are refused. HostUp can't bring the host back, since listen
  // on -1 fails.
  void HostDown() {
    close(mHost.fd);
    mHost.fd = -1;
  }
  // Hands the bytes over as if one receive had returned them, then runs what the handling has
  // queued. The clock doesn't advance, so a pending one-second timer doesn't fire here.
  void Messages(const std::vector<unsigned char>& bytes) {
    mManager->HandleInterfaceMessages(bytes.data(), bytes.size());
    mClock.RunUntilIdle();
  }
  // Brings the verdict online through the polling timer.
  void GoOnline() {
    // The order matters: the host must listen before the clock reaches the timer, or the check is
    // refused and polling goes on. Afterwards no timer is pending, so further checks come from
    // messages or receive errors, and the watcher has recorded one true.
    HostUp();
    mClock.Advance(1);
    mClock.RunUntilIdle();
    ASSERT_TRUE(mManager->IsDeviceConnected());
    ASSERT_FALSE(mManager->IsCheckTimerPending());
  }

  // Members are destroyed in reverse order, so the manager goes before the watcher registered with
  // it and the loop it was set up on.
  ScopedCapturingLogger mLogger;
  MainLoop mLoop;
  ManualClock mClock;
  Socket mHost;
  RecordingWatcher mWatcher;
  std::shared_ptr<TestableConnectivityManager> mManager;
};

TEST_F(ConnectivityWorkerTest, PollsEverySecondWhileOfflineAndStopsOnceOnline) {
  EXPECT_FALSE(mManager->IsDeviceConnected());
  // Setting up the worker has armed the timer but made no check: the first advance brings the
  // count to 1, not 2. Each failed check arms the timer again for one second.
  EXPECT_EQ(mClock.NextTimerDelaySeconds(), 1.0);
  for (size_t round = 1; round <= 3; ++round) {
    mClock.Advance(1);
    mClock.RunUntilIdle();
    EXPECT_EQ(Checks(), round);
    EXPECT_EQ(mClock.NextTimerDelaySeconds(), 1.0);
  }
  EXPECT_TRUE(mWatcher.verdicts.empty()) << "an unchanged verdict is not news";

  HostUp();
  mClock.Advance(1);
  mClock.RunUntilIdle();
  EXPECT_EQ(mWatcher.verdicts, std::vector<bool>{true});
  EXPECT_TRUE(mManager->IsDeviceConnected());
  EXPECT_TRUE(mLogger->Contains("LinuxConnectivityManager::CheckConnectivity(): connected = true"));
  EXPECT_EQ(mClock.PendingTimers(), 0u) << "polling stops once online";
  mClock.Advance(10);
  mClock.RunUntilIdle();
  // Three refused rounds and one successful check make 4; ten more seconds add none.
  EXPECT_EQ(Checks(), 4u);
}

TEST_F(ConnectivityWorkerTest, InterfaceMessagesWhileTheTimerIsPendingCauseNoCheck) {
  Messages(Concat({Message(RTM_NEWLINK, LinkPayload(0x1003)), Message(RTM_NEWADDR, AddressPayload(0)),
                   Message(RTM_NEWLINK, LinkPayload(0x11043))}));
  // Each of the three messages is logged, yet none leads to a check, because the timer armed in
  // SetUp is still pending and will make one within a second.
  EXPECT_EQ(Checks(), 0u);
  EXPECT_EQ(mLogger->Count("HandleInterfaceChange(): nlmsg_type="), 3u);
  EXPECT_TRUE(mLogger->Contains("LinuxConnectivityManager::HandleInterfaceChange(): nlmsg_type=16, ifi_flags=0x1043"));
  mClock.Advance(1);
  mClock.RunUntilIdle();
  EXPECT_EQ(Checks(), 1u) << "the timer makes the one check";
}

TEST_F(ConnectivityWorkerTest, LinkLossWhileOnlineReportsOfflineAndStartsPolling) {
  GoOnline();
  const size_t before = Checks();
  // The host has to be gone before the messages arrive, because the check is made while they are
  // handled.
  HostDown();
  // Two messages in one receive: the first check finds the host gone and arms the timer, so the
  // second makes no check of its own.
  Messages(Concat({Message(RTM_NEWLINK, LinkPayload(0x1002)), Message(RTM_DELADDR, AddressPayload(0))}));
  EXPECT_EQ(Checks(), before + 1);
  EXPECT_EQ(mWatcher.verdicts, (std::vector<bool>{true, false}));
  EXPECT_FALSE(mManager->IsDeviceConnected());
  EXPECT_EQ(mClock.NextTimerDelaySeconds(), 1.0);
}

TEST_F(ConnectivityWorkerTest, InterfaceMessageWhileOnlineChecksAndStaysQuietWhenStillOnline) {
  GoOnline();
  const size_t before = Checks();
  Messages(Message(RTM_NEWADDR, AddressPayload(0)));
  EXPECT_EQ(Checks(), before + 1);
  // Still the single entry from going online: the extra check succeeded, and an unchanged verdict
  // isn't reported.
  EXPECT_EQ(mWatcher.verdicts, std::vector<bool>{true});
  EXPECT_EQ(mClock.PendingTimers(), 0u);
}

TEST_F(ConnectivityWorkerTest, ReceiveErrors) {
  GoOnline();
  HostDown();
  // The rows share one manager and depend on their order. The first two leave it online without a
  // check. The third checks, finds the host gone and arms the timer. The fourth passes the same
  // error, but with the timer pending it makes no check. The last reports that monitoring can't
  // resume.
  const struct {
    const char* name;
    int error;
    bool resumes;
    size_t checks;  // checks made by the call
  } cases[] = {
      {"interrupted", EINTR, true, 0},
      {"spurious wake-up", EAGAIN, true, 0},
      {"changes lost while online: check now", ENOBUFS, true, 1},
      {"changes lost while polling: the timer checks", ENOBUFS, true, 0},
      {"socket broken", EBADF, false, 0},
  };
  for (const auto& c : cases) {
    const size_t before = Checks();
    EXPECT_EQ(mManager->HandleReceiveError(c.error), c.resumes) << c.name;
    // Runs queued work without moving the clock, so the timer armed by the third row can't add a
    // check to the later rows.
    mClock.RunUntilIdle();
    EXPECT_EQ(Checks() - before, c.checks) << c.name;
  }
  EXPECT_EQ(mWatcher.verdicts, (std::vector<bool>{true, false})) << "the check after lost changes found the host gone";
  EXPECT_TRUE(mLogger->Contains("LinuxConnectivityManager::HandleInterfaceChange(): recv failed 9:"));
}

TEST_F(ConnectivityWorkerTest, OnlyTheKernelIsHeardOnTheRoutingSocket) {
  // Non-blocking, because HandleInterfaceChange is called further down with nothing to read, where
  // a blocking receive would hang the test.
  int routing = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  int forger = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (routing < 0 || forger < 0) GTEST_SKIP() << "no netlink route sockets here";
  // The zeroed fields matter: port id 0 asks the kernel to assign one, and an empty group mask
  // means this bind joins no multicast group.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  ASSERT_EQ(bind(routing, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  socklen_t length = sizeof(local);
  // Reads back the assigned port id, so that local can serve as the destination of the forged
  // message.
  ASSERT_EQ(getsockname(routing, reinterpret_cast<sockaddr*>(&local), &length), 0);

  // SetUp has already set the worker up without a socket, so that has to be undone before the
  // second setup.
  mManager->TearDownWorker();
  ASSERT_EQ(mManager->SetUpWorker(mLoop.base(), routing), Status::OK);
  GoOnline();
  EXPECT_TRUE(mManager->IsMonitoringInterfaces());
  const size_t before = Checks();

  // Another local process addressing our port id directly with a made-up link change.
  auto forged = Message(RTM_NEWLINK, LinkPayload(0x1002));
  ASSERT_EQ(sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&local), sizeof(local)),
            static_cast<ssize_t>(forged.size()));
  ASSERT_TRUE(mLoop.RunUntil([&] { return mLogger->Contains("ignoring message from port"); }));
  EXPECT_EQ(Checks(), before);
  // A message that is handled logs its type, as the interface message test shows, so the missing
  // text means this one was dropped before it was acted on.
  EXPECT_FALSE(mLogger->Contains("nlmsg_type="));
  EXPECT_TRUE(mManager->IsMonitoringInterfaces()) << "the read event is re-added";

  // Nothing to read (a spurious wake-up): monitoring goes on.
  mManager->HandleInterfaceChange();
  EXPECT_TRUE(mManager->IsMonitoringInterfaces());

  // The worker lets go of the routing socket before it is closed; otherwise its read event would
  // refer to a closed descriptor.
  mManager->TearDownWorker();
  close(forger);
  close(routing);
}

// ---- the worker thread -----------------------------------------------------------------------

TEST(LinuxConnectivityManagerThread, GoesOnlineAndStopsPromptlyWhileWaitingForEvents) {
  MainLoop loop;
  ScopedCapturingLogger logger;
  Socket host;
  BindLoopback(host, 64);
  auto configuration = MakeConfiguration("127.0.0.1", std::to_string(host.port));
  auto manager = ConnectivityManager::Create(loop.base(), configuration);
  RecordingWatcher watcher;
  manager->RegisterConnectivityWatcher(&watcher);
  ASSERT_EQ(manager->Start(), Status::OK);
  EXPECT_EQ(manager->Start(), Status::ALREADY);
  // Verdicts reach the watcher through this loop, so the test has to run it and can't just wait.
  ASSERT_TRUE(loop.RunUntil([&] { return !watcher.verdicts.empty(); }));
  EXPECT_EQ(watcher.verdicts, std::vector<bool>{true});
  EXPECT_TRUE(manager->IsDeviceConnected());
  EXPECT_TRUE(logger->Contains("LinuxConnectivityManager::WorkerThread(): event loop starting"));

  // Online: no timer is pending, so only the stop request can end the worker's wait.
  EXPECT_EQ(StopWithin(*manager), Status::OK);
  EXPECT_TRUE(logger->Contains("LinuxConnectivityManager::WorkerThread(): event loop stopping"));
  manager->UnregisterConnectivityWatcher(&watcher);
}

TEST(LinuxConnectivityManagerThread, StopRightAfterStartIsNeverLost) {
  MainLoop loop;
  // An empty host fails in name lookup, so each round's check is short and needs no network.
  auto configuration = MakeConfiguration("", "80");
  auto manager = ConnectivityManager::Create(loop.base(), configuration);
  // Many rounds let Stop arrive at different points of the worker's start-up. A lost request would
  // make StopWithin fail, and a worker left over from one round would make the next Start fail.
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(manager->Start(), Status::OK) << round;
    ASSERT_EQ(StopWithin(*manager), Status::OK) << round;
  }
}

TEST(LinuxConnectivityManagerThread, StopEndsACheckInProgressWithoutAVerdict) {
  MainLoop loop;
  ScopedCapturingLogger logger;
  Socket host, filler;
  BindLoopback(host, 0);
  FillBacklog(host, filler);
  // A day-long time limit: the check can only end early because Stop asks it to.
  auto configuration = MakeConfiguration("127.0.0.1", std::to_string(host.port), "86400");
  auto manager = ConnectivityManager::Create(loop.base(), configuration);
  RecordingWatcher watcher;
  manager->RegisterConnectivityWatcher(&watcher);
  ASSERT_EQ(manager->Start(), Status::OK);
  // This line is logged before the connect, which then hangs on the full queue. Stopping earlier
  // could end the worker before its check had begun and prove nothing.
  ASSERT_TRUE(loop.RunUntil([&] { return logger->Contains("getaddrinfo succeeded"); }));
  EXPECT_EQ(StopWithin(*manager), Status::OK);
  // Delivers whatever the worker may have posted before it ended; without this, the empty verdict
  // list would prove little.
  loop.RunPending();
  EXPECT_TRUE(watcher.verdicts.empty());
  EXPECT_FALSE(logger->Contains("CheckConnectivity(): connected ="));
  manager->UnregisterConnectivityWatcher(&watcher);
}

TEST(LinuxConnectivityManagerThread, StopWithoutStartAndReleaseWhileRunning) {
  MainLoop loop;
  auto configuration = MakeConfiguration("", "80");
  auto manager = ConnectivityManager::Create(loop.base(), configuration);
  // Stopping a manager that was never started succeeds and must not prevent the Start that
  // follows.
  EXPECT_EQ(manager->Stop(), Status::OK);
  ASSERT_EQ(manager->Start(), Status::OK);
  manager.reset();  // the destructor stops and joins the worker
}

// Name resolution can't be interrupted: a Stop while the check hangs in it returns at once and
// leaves the worker to finish on its own, and whatever that check finds is never reported. The
// manager can start again once that worker has ended.
TEST(LinuxConnectivityManagerThread, StopNeverWaitsForAHangingNameResolution) {
  MainLoop loop;
  ScopedCapturingLogger logger;
  Socket host;
  BindLoopback(host, 64);
  // In place before Start, so that the worker's first lookup runs into it. Only that one hangs:
  // the second run at the end of the test resolves without another Release().
  testing::HangingResolver resolver(1, "127.0.0.1");
  auto configuration = MakeConfiguration("velto-check-host", std::to_string(host.port));
  auto manager = ConnectivityManager::Create(loop.base(), configuration);
  RecordingWatcher watcher;
  manager->RegisterConnectivityWatcher(&watcher);
  ASSERT_EQ(manager->Start(), Status::OK);
  // Waits until the worker is inside the lookup; an earlier Stop would find it where it can still
  // be interrupted.
  ASSERT_TRUE(loop.RunUntil([&] { return resolver.Entered() == 1; }));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(StopWithin(*manager), Status::OK);
  // Generous: the resolver hangs for 30 s; a stop that waits for it takes all of that.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The old worker still owns the monitor's state: no second worker beside it.
  EXPECT_EQ(manager->Start(), Status::BUSY);

  // The old check now resolves and would find the host: nothing is reported.
  resolver.Release();
  ASSERT_TRUE(resolver.WaitReturned(1));
  ASSERT_TRUE(loop.RunUntil([&] { return logger->Contains("WorkerThread(): event loop stopping"); }));
  // The predicate is never true, so the loop runs for the full 100 ms and a verdict posted late
  // has time to show up.
  loop.RunUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(watcher.verdicts.empty());

  // Once it has ended, a new run checks as usual.
  ASSERT_TRUE(loop.RunUntil([&] { return manager->Start() == Status::OK; }));
  ASSERT_TRUE(loop.RunUntil([&] { return !watcher.verdicts.empty(); }));
  EXPECT_EQ(watcher.verdicts, std::vector<bool>{true});
  EXPECT_EQ(StopWithin(*manager), Status::OK);
  manager->UnregisterConnectivityWatcher(&watcher);
}

// The manager's last owner lets go while a worker it left behind still hangs: the worker keeps
// it alive and ends cleanly afterwards.
TEST(LinuxConnectivityManagerThread, ReleasedWhileALeftBehindWorkerHangs) {
  MainLoop loop;
  ScopedCapturingLogger logger;
  testing::HangingResolver resolver(1, "127.0.0.1");
  // What the check would find doesn't matter here, so no host is set up and any port will do.
  auto configuration = MakeConfiguration("velto-check-host", "1");
  auto manager = ConnectivityManager::Create(loop.base(), configuration);
  ASSERT_EQ(manager->Start(), Status::OK);
  ASSERT_TRUE(loop.RunUntil([&] { return resolver.Entered() == 1; }));
  EXPECT_EQ(StopWithin(*manager), Status::OK);
  manager.reset();
  resolver.Release();
  // With the manager pointer gone, the log is the test's only sign that the worker has finished.
  // Waiting for it keeps the loop, the logger and the resolver alive until that point.
  ASSERT_TRUE(loop.RunUntil([&] { return logger->Contains("WorkerThread(): event loop stopping"); }));
}
}  // namespace
}  // namespace velto
