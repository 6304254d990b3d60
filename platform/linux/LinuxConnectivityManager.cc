/*
 * Runs a worker thread that keeps one online or offline verdict current. Start creates an eventfd
 * and the thread; the thread opens a routing socket, passes it with a private event base to
 * SetUpWorker, and dispatches until a stop is requested. The check timer and interface changes
 * both lead to CheckConnection, and a changed verdict is stored and then announced to the
 * watchers. The verdict and the stop flag are atomics shared between threads, while the events,
 * the timer and the base belong to the worker. Stop sets the flag before it writes the eventfd,
 * since whoever wakes on the descriptor looks at the flag next.
 */
#include "platform/linux/LinuxConnectivityManager.h"

#include <event2/event.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "core/ByteReader.h"
#include "core/Logger.h"
#include "core/NameResolver.h"

namespace velto {
namespace {

constexpr uint32_t kCheckPeriodSeconds = 1;
// Fallback passed to the configuration lookup; CheckConnection turns 3 into a limit of 3000 ms for
// each address.
constexpr unsigned kDefaultTimeLimitSeconds = 3;

// Netlink fields are in host order.
template <typename T>
bool ReadNative(ByteReader& reader, T& out) {
  // Too few bytes leave both the reader and |out| untouched. The value is copied with memcpy
  // because the read position need not be aligned for T.
  if (sizeof(T) > reader.Remaining()) return false;
  std::memcpy(&out, reader.Current(), sizeof(T));
  return reader.Skip(sizeof(T));
}

// Accepts -1, so callers need not test first. The descriptor comes by value: a caller that keeps
// its member must reset it to -1 itself.
void CloseSocket(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

// The main base goes unused because the worker creates its own. Shared ownership matters here:
// Stop needs it to keep the manager alive for a worker it leaves behind.
std::shared_ptr<ConnectivityManager> ConnectivityManager::Create(event_base* /*base*/,
                                                                 std::shared_ptr<Configuration>& configuration) {
  return std::make_shared<LinuxConnectivityManager>(configuration);
}

LinuxConnectivityManager::LinuxConnectivityManager(std::shared_ptr<Configuration> configuration)
    : mConfiguration(std::move(configuration)) {}

// Heap-allocated argument of the worker thread. It holds its own reference to the WorkerExit, so
// the mutex and condition variable outlive a manager that is destroyed at the end of
// WorkerThreadMain.
struct LinuxConnectivityManager::WorkerStart {
  LinuxConnectivityManager* manager;
  std::shared_ptr<WorkerExit> exit;
};

// After a Stop the started flag is false and the join is skipped. What remains is the eventfd,
// still open if that Stop left its worker behind.
LinuxConnectivityManager::~LinuxConnectivityManager() {
  if (mWorkerStarted) {
    if (pthread_equal(pthread_self(), mWorkerThread)) {
      // The worker dropped the last reference: it can't join itself, and its frames still use
      // this object. Only reachable when the owner released the manager without stopping it.
      LOG_ERROR("LinuxConnectivityManager::~LinuxConnectivityManager(): released by its own worker without Stop");
      pthread_detach(mWorkerThread);
      return;
    }
    // Released while started, against the contract: nothing can keep this object alive for the
    // worker any more, so this one time it is waited for.
    mStopRequested.store(true);
    uint64_t one = 1;
    while (write(mWakeFd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    if (pthread_join(mWorkerThread, nullptr) != 0)
      LOG_WARNING("LinuxConnectivityManager::Stop(): error joining worker thread!!!");
  }
  CloseSocket(mWakeFd);
}

// OK means that the thread exists, not that monitoring works: the socket and the base are set up
// on the worker, which logs a failure there and ends.
Status LinuxConnectivityManager::Start() {
  if (mWorkerStarted) {
    LOG_ERROR("LinuxConnectivityManager::Start(): already started");
    return Status::ALREADY;
  }
  // Stop leaves mWorkerExit in place, so it is non-null here after any earlier run, and its
  // finished flag tells whether that worker has ended.
  if (mWorkerExit) {
    std::lock_guard<std::mutex> lock(mWorkerExit->mutex);
    if (!mWorkerExit->finished) {
      // Its members are the worker's until it ends.
      LOG_ERROR("LinuxConnectivityManager::Start(): the worker of the last run has not ended yet");
      return Status::BUSY;
    }
  }
  // The stop flag may be cleared only now that the old worker has ended; clearing it earlier would
  // let that worker carry on. After a joined run mWakeFd is already -1, after a left-behind one it
  // is still open and is closed here.
  mWorkerExit.reset();
  CloseSocket(mWakeFd);
  mStopRequested.store(false);
  // Has to exist before the thread does, because SetUpWorker looks at mWakeFd once and skips the
  // stop event when it is -1.
  mWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (mWakeFd < 0) {
    // errno is saved first because the logging calls may overwrite it.
    int error = errno;
    LOG_ERROR("LinuxConnectivityManager::Start(): can't create wake-up descriptor %d:%s", error, strerror(error));
    return Status::FAIL;
  }
  auto exit = std::make_shared<WorkerExit>();
  // Ownership passes to the thread once pthread_create succeeds, where a unique_ptr takes it over.
  // If creation fails, no thread will free it, so this method does.
  auto* start = new WorkerStart{this, exit};
  if (pthread_create(&mWorkerThread, nullptr, &LinuxConnectivityManager::WorkerThreadMain, start) != 0) {
    delete start;
    LOG_ERROR("LinuxConnectivityManager::Start(): error starting worker thread!!!");
    CloseSocket(mWakeFd);
    mWakeFd = -1;
    return Status::FAIL;
  }
  // The worker reports through its own reference, so it may already have ended before this
  // assignment.
  mWorkerExit = std::move(exit);
  mWorkerStarted = true;
  return Status::OK;
}

// Asks the worker to end, waits for its finished flag, then joins it or detaches it with a
// reference to this object. Without a started worker it returns OK, so a second Stop does nothing.
Status LinuxConnectivityManager::Stop() {
  if (!mWorkerStarted) return Status::OK;
  mStopRequested.store(true);
  // The eventfd stays readable once written, so the worker sees the stop whether it is
  // waiting in its loop, in a check, or has not reached its loop yet.
  uint64_t one = 1;
  // Only EINTR is retried. EAGAIN would mean that the counter is full, and then the descriptor is
  // readable already and wakes the worker anyway.
  while (write(mWakeFd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  // Cleared before the wait so that the destructor, which a left-behind worker may run when it
  // drops the last reference, does not try to join a detached thread.
  mWorkerStarted = false;
  {
    std::unique_lock<std::mutex> lock(mWorkerExit->mutex);
    // The predicate covers a worker that finished before this wait began, whose notification would
    // otherwise be missed, as well as spurious wake-ups.
    if (!mWorkerExit->ended.wait_for(lock, std::chrono::milliseconds(kStopGraceMillis),
                                     [&] { return mWorkerExit->finished; })) {
      // Stuck in a name lookup. It ends on its own, reporting nothing; until then it keeps this
      // object (and the eventfd it watches) alive. Only a manager owned by a shared_ptr can be
      // kept alive; any other is waited for.
      mWorkerExit->keepAlive = weak_from_this().lock();
      if (!mWorkerExit->keepAlive) {
        mWorkerExit->ended.wait(lock, [&] { return mWorkerExit->finished; });
        lock.unlock();
        return JoinWorker();
      }
      LOG_WARNING("LinuxConnectivityManager::Stop(): worker busy in a check, leaving it to end on its own");
      // Detached with the lock still held: the worker needs the same mutex to take keepAlive, so
      // it cannot release the manager before this call is done.
      pthread_detach(mWorkerThread);
      return Status::OK;
    }
  }
  return JoinWorker();
}

// The eventfd is closed only after the join, because until then the worker's loop or poll may be
// watching it. If the join fails it stays open, and the next Start or the destructor closes it.
Status LinuxConnectivityManager::JoinWorker() {
  if (pthread_join(mWorkerThread, nullptr) != 0) {
    LOG_WARNING("LinuxConnectivityManager::Stop(): error joining worker thread!!!");
    return Status::FAIL;
  }
  CloseSocket(mWakeFd);
  mWakeFd = -1;
  return Status::OK;
}

// Returns the last stored verdict without starting a check. It is false until a check succeeds,
// and Stop leaves it as it was.
bool LinuxConnectivityManager::IsDeviceConnected() { return mConnected.load(); }

// The finished flag is set after WorkerThread has torn down its events, base and socket, so a
// Start that sees it true can reuse the members.
void* LinuxConnectivityManager::WorkerThreadMain(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  start->manager->WorkerThread();
  // Declared outside the locked block so that the mutex is released before the reference is
  // dropped. It is also destroyed before |start|, whose exit reference keeps that mutex alive
  // while the manager goes.
  std::shared_ptr<ConnectivityManager> keepAlive;
  {
    std::lock_guard<std::mutex> lock(start->exit->mutex);
    start->exit->finished = true;
    keepAlive = std::move(start->exit->keepAlive);
    start->exit->ended.notify_all();
  }
  // |keepAlive| may hold the last reference: the manager may end here, on this thread.
  return nullptr;
}

// Every early return after the socket is open closes it and ends the thread, leaving the verdict
// unchanged.
void LinuxConnectivityManager::WorkerThread() {
  if (mNetlinkSocket != -1) {
    LOG_ERROR("LinuxConnectivityManager::WorkerThread(): already started");
    return;
  }
  // Non-blocking from the start, because the draining loop below relies on EAGAIN to find the
  // queue empty.
  int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) {
    int error = errno;
    LOG_ERROR("LinuxConnectivityManager::WorkerThread(): can't create socket %d:%s", error, strerror(error));
    return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Port id 0 lets the kernel choose: it gives the process id to the process's first netlink
  // socket and a unique id to any other, where a fixed process id would collide.
  local.nl_pid = 0;
  // These groups deliver the link and address messages that ParseNetlinkMessages picks out.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    int error = errno;
    LOG_ERROR("LinuxConnectivityManager::WorkerThread(%d): can't bind socket %d:%s", sock, error, strerror(error));
    close(sock);
    return;
  }
  // Discards changes queued since the bind. Nothing is lost by that, as the first timed check
  // comes after them and judges the network as it then is. EINTR and ENOBUFS do not mean an empty
  // queue, so the loop goes on.
  unsigned char buffer[kReceiveBufferSize];
  for (;;) {
    ssize_t received = recv(sock, buffer, sizeof(buffer), 0);
    if (received > 0) continue;
    if (received < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
    break;
  }
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) {
    int error = errno;
    LOG_ERROR("LinuxConnectivityManager::WorkerThread(%d): can't get socket flags %d:%s", sock, error, strerror(error));
    close(sock);
    return;
  }
  if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
    int error = errno;
    LOG_ERROR("LinuxConnectivityManager::WorkerThread(%d): can't set socket flags %d:%s", sock, error, strerror(error));
    close(sock);
    return;
  }

  event_base* base = event_base_new();
  if (base == nullptr) {
    LOG_ERROR("LinuxConnectivityManager::WorkerThread(%d): can't create event base", sock);
    close(sock);
    return;
  }
  if (SetUpWorker(base, sock) == Status::OK) {
    LOG_DEBUG("LinuxConnectivityManager::WorkerThread(): event loop starting");
    // The flag is tested before the first dispatch too, so a stop requested during setup never
    // enters the loop. If dispatch returns without a stop request or an error, it is entered
    // again.
    while (!mStopRequested.load()) {
      if (event_base_dispatch(base) < 0) {
        LOG_ERROR("LinuxConnectivityManager::WorkerThread(): event loop failed");
        break;
      }
    }
    LOG_DEBUG("LinuxConnectivityManager::WorkerThread(): event loop stopping");
  }
  // Runs after a failed setup as well. The order matters: events go before the base they belong
  // to, and the socket closes once nothing watches it.
  TearDownWorker();
  event_base_free(base);
  close(sock);
}

// On FAIL the parts already created stay in place, so the caller must run TearDownWorker whatever
// the result.
Status LinuxConnectivityManager::SetUpWorker(event_base* base, int netlinkSocket) {
  mWorkerBase = base;
  mNetlinkSocket = netlinkSocket;
  if (mWakeFd >= 0) {
    // Persistent, and the eventfd is never read, so it stays ready: once a stop is requested, any
    // later dispatch breaks out as well.
    mStopEvent = event_new(base, mWakeFd, EV_READ | EV_PERSIST, &LinuxConnectivityManager::OnStopEvent, this);
    if (mStopEvent == nullptr || event_add(mStopEvent, nullptr) != 0) {
      LOG_ERROR("LinuxConnectivityManager::WorkerThread(): can't watch for stop requests");
      return Status::FAIL;
    }
  }
  if (netlinkSocket >= 0) {
    // Not persistent: it fires once and HandleInterfaceChange must add it again. Leaving it out is
    // how monitoring ends after a fatal receive error.
    mInterfaceEvent = event_new(base, netlinkSocket, EV_READ, &LinuxConnectivityManager::OnInterfaceEvent, this);
    if (mInterfaceEvent == nullptr) {
      LOG_ERROR("LinuxConnectivityManager::WorkerThread(%d): can't create interface event", netlinkSocket);
      return Status::FAIL;
    }
    ResumeInterfaceMonitoring();
  }
  // The first verdict comes from this timer. Interface changes that arrive while it is pending
  // start no check of their own.
  mCheckTimer = std::make_unique<Timer>(base);
  ArmCheckTimer();
  return Status::OK;
}

// Copes with a setup that stopped halfway, since members not yet created are null. Resetting
// mNetlinkSocket to -1 lets the next run pass the already-started test in WorkerThread.
void LinuxConnectivityManager::TearDownWorker() {
  mCheckTimer.reset();
  if (mInterfaceEvent != nullptr) event_free(mInterfaceEvent);
  mInterfaceEvent = nullptr;
  if (mStopEvent != nullptr) event_free(mStopEvent);
  mStopEvent = nullptr;
  mWorkerBase = nullptr;
  mNetlinkSocket = -1;
}

// The break takes effect when this callback returns and skips other events already active in the
// same pass, so no further check starts from them.
void LinuxConnectivityManager::OnStopEvent(int /*fd*/, short /*what*/, void* self) {
  auto* manager = static_cast<LinuxConnectivityManager*>(self);
  event_base_loopbreak(manager->mWorkerBase);
}

void LinuxConnectivityManager::OnInterfaceEvent(int /*fd*/, short /*what*/, void* self) {
  static_cast<LinuxConnectivityManager*>(self)->HandleInterfaceChange();
}

// Does nothing when SetUpWorker was given no socket. If the event can't be added, interface
// changes go unnoticed from then on.
void LinuxConnectivityManager::ResumeInterfaceMonitoring() {
  if (mInterfaceEvent != nullptr && event_add(mInterfaceEvent, nullptr) != 0)
    LOG_ERROR("LinuxConnectivityManager::HandleInterfaceChange(): can't re-add interface event");
}

// False from the moment the event fires until it is added again.
bool LinuxConnectivityManager::IsMonitoringInterfaces() const {
  return mInterfaceEvent != nullptr && event_pending(mInterfaceEvent, EV_READ, nullptr) != 0;
}

// Takes one datagram per wake-up. If more are queued, the socket is still readable and the
// re-added event fires again at once.
void LinuxConnectivityManager::HandleInterfaceChange() {
  unsigned char buffer[kReceiveBufferSize];
  sockaddr_nl from{};
  socklen_t fromLength = sizeof(from);
  // A datagram longer than the 8192-byte buffer is cut short here and the kernel discards the
  // rest; ParseNetlinkMessages allows for that.
  ssize_t received =
      recvfrom(mNetlinkSocket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (received < 0) {
    if (HandleReceiveError(errno)) ResumeInterfaceMonitoring();
    return;
  }
  // Any local process may send to our port id; only the kernel speaks for the interfaces.
  if (fromLength >= sizeof(from) && from.nl_family == AF_NETLINK && from.nl_pid == 0) {
    HandleInterfaceMessages(buffer, static_cast<size_t>(received));
    // The loop is about to end, so the event is left out.
    if (mStopRequested.load()) return;
  } else {
    LOG_WARNING("LinuxConnectivityManager::HandleInterfaceChange(): ignoring message from port %u",
                static_cast<unsigned>(from.nl_pid));
  }
  ResumeInterfaceMonitoring();
}

bool LinuxConnectivityManager::HandleReceiveError(int error) {
  if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return true;
  if (error == ENOBUFS) {
    // The kernel dropped changes it could not queue; whatever they said, check now.
    LOG_WARNING("LinuxConnectivityManager::HandleInterfaceChange(): interface changes lost %d:%s", error,
                strerror(error));
    CheckAfterInterfaceChange();
    return true;
  }
  // Retrying would fail again and spin the loop, so false leaves the read event out. A check timer
  // that is already armed keeps running.
  LOG_ERROR("LinuxConnectivityManager::HandleInterfaceChange(): recv failed %d:%s", error, strerror(error));
  return false;
}

void LinuxConnectivityManager::HandleInterfaceMessages(const unsigned char* data, size_t size) {
  std::vector<InterfaceChange> changes;
  (void)ParseNetlinkMessages(data, size, changes);  // a malformed tail is logged; the changes before it count
  // Given three changes, an offline verdict on the first arms the timer and the other two return
  // at once, while after an online verdict each of the three gets its own check.
  for (const InterfaceChange& change : changes) {
    LOG_DEBUG("LinuxConnectivityManager::HandleInterfaceChange(): nlmsg_type=%d, ifi_flags=0x%hx", change.type,
              static_cast<unsigned short>(change.flags));
    CheckAfterInterfaceChange();
    // Each check can block for seconds, so a stop must not wait for the remaining changes.
    if (mStopRequested.load()) return;
  }
}

void LinuxConnectivityManager::CheckAfterInterfaceChange() {
  // While the timer is pending a check is at most about a second away, and it will see this change
  // too.
  if (IsCheckTimerPending()) return;
  bool connected = CheckConnection();
  if (mStopRequested.load()) return;  // a check cut short by Stop says nothing about the network
  if (connected != mConnected.load()) {
    LOG_INFO("LinuxConnectivityManager::HandleInterfaceChange(): connected = %s", connected ? "true" : "false");
    // Stored before the watchers are told, so one that calls IsDeviceConnected in response reads
    // the new verdict.
    mConnected.store(connected);
    NotifyWatchers(connected);
  }
  if (!connected) ArmCheckTimer();
}

void LinuxConnectivityManager::ArmCheckTimer() {
  // libevent measures a new timeout from the time it cached when this loop pass began; a check
  // can block for seconds, after which "one second from then" is already over and checks would
  // run back to back, starving the routing socket.
  if (mWorkerBase != nullptr) event_base_update_cache_time(mWorkerBase);
  if (mCheckTimer) mCheckTimer->Arm(kCheckPeriodSeconds, [this] { HandleCheckTimerFire(); });
}

bool LinuxConnectivityManager::IsCheckTimerPending() const { return mCheckTimer && mCheckTimer->IsPending(); }

// Applies the same verdict rules as CheckAfterInterfaceChange. A stop during the check returns
// before the store and the re-arm, so a check cut short can't report the network as lost.
void LinuxConnectivityManager::HandleCheckTimerFire() {
  bool connected = CheckConnection();
  if (mStopRequested.load()) return;
  LOG_TRACE("LinuxConnectivityManager::CheckConnectivity(): connected = %s", connected ? "true" : "false");
  if (connected != mConnected.load()) {
    LOG_INFO("LinuxConnectivityManager::CheckConnectivity(): connected = %s", connected ? "true" : "false");
    mConnected.store(connected);
    NotifyWatchers(connected);
  }
  // Online: polling stops until the next interface change.
  if (!connected) ArmCheckTimer();
}

Status LinuxConnectivityManager::ParseNetlinkMessages(const unsigned char* data, size_t size,
                                                      std::vector<InterfaceChange>& changes) {
  ByteReader reader(data, size);
  while (reader.Remaining() > 0) {
    uint32_t length = 0;
    uint16_t type = 0, flags = 0;
    uint32_t sequence = 0, port = 0;
    // The five fields make up the 16-byte netlink header, read in wire order. Fewer bytes than
    // that end the walk with INVALID_PARAM.
    if (!ReadNative(reader, length) || !ReadNative(reader, type) || !ReadNative(reader, flags) ||
        !ReadNative(reader, sequence) || !ReadNative(reader, port)) {
      LOG_WARNING("LinuxConnectivityManager::HandleInterfaceChange(): truncated message header");
      return Status::INVALID_PARAM;
    }
    // The length includes the header, so a value under 16 would make the subtraction below wrap
    // around to a huge payload.
    if (length < NLMSG_HDRLEN) {
      LOG_WARNING("LinuxConnectivityManager::HandleInterfaceChange(): bad message length %u", length);
      return Status::INVALID_PARAM;
    }
    const size_t payload = length - NLMSG_HDRLEN;
    const bool cutOff = payload > reader.Remaining();
    // Bounded to this message, so a short body can't borrow fields from the next one. With a full
    // buffer of 8192 bytes and a first message claiming a payload of 9000, the body gets the 8176
    // bytes left.
    ByteReader body(reader.Current(), cutOff ? reader.Remaining() : payload);
    if (type == RTM_NEWLINK || type == RTM_DELLINK) {
      InterfaceChange change{type, 0};
      uint8_t family = 0, pad = 0;
      uint16_t linkType = 0;
      int32_t index = 0;
      uint32_t linkFlags = 0;
      // The order is that of ifinfomsg. If the body ends early the flags stay 0, but the change is
      // still recorded, since its type alone is reason enough for a check.
      if (ReadNative(body, family) && ReadNative(body, pad) && ReadNative(body, linkType) && ReadNative(body, index) &&
          ReadNative(body, linkFlags))
        change.flags = linkFlags;
      changes.push_back(change);
    } else if (type == RTM_NEWADDR || type == RTM_DELADDR) {
      InterfaceChange change{type, 0};
      uint8_t family = 0, prefixLength = 0, addressFlags = 0;
      // The order is that of ifaddrmsg, whose flags are a single byte.
      if (ReadNative(body, family) && ReadNative(body, prefixLength) && ReadNative(body, addressFlags))
        change.flags = addressFlags;
      changes.push_back(change);
    }
    if (cutOff) break;  // the rest of the datagram did not fit the buffer
    // The last message of a datagram may lack its alignment padding.
    const size_t aligned = NLMSG_ALIGN(length) - NLMSG_HDRLEN;
    if (!reader.Skip(aligned < reader.Remaining() ? aligned : reader.Remaining())) break;
  }
  return Status::OK;
}

bool LinuxConnectivityManager::CheckConnection() {
  const std::string host = mConfiguration->GetConfigValueAsString(ConfigName::CONNECTIVITY_CHECK_HOST, "");
  const std::string port = mConfiguration->GetConfigValueAsString(ConfigName::CONNECTIVITY_CHECK_PORT, "");
  const unsigned limitSeconds =
      mConfiguration->GetConfigValueAsUInt32(ConfigName::CONNECTIVITY_CHECK_TIME_LIMIT_SECONDS, kDefaultTimeLimitSeconds);
  // Capped at one day so the milliseconds fit an int: 86400 s gives 86,400,000, while 3,000,000 s
  // would exceed the limit of 2,147,483,647.
  const int limitMillis = limitSeconds > 86400 ? 86400 * 1000 : static_cast<int>(limitSeconds) * 1000;

  LOG_VERBOSE("LinuxConnectivityManager::CheckConnection(): getaddrinfo started for %s:%s", host.c_str(), port.c_str());
  // Accepts IPv4 and IPv6 alike; naming the stream type keeps each address from being listed once
  // per socket type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  // An empty host must not resolve: getaddrinfo would take a null host for the loopback address.
  int resolved = ResolveName(host.c_str(), port.c_str(), &hints, &addresses);
  if (resolved != 0) {
    LOG_VERBOSE("LinuxConnectivityManager::CheckConnection(): getaddrinfo failed for %s:%s: %s", host.c_str(),
                port.c_str(), gai_strerror(resolved));
    return false;
  }
  LOG_VERBOSE("LinuxConnectivityManager::CheckConnection(): getaddrinfo succeeded for %s:%s", host.c_str(),
              port.c_str());

  bool connected = false;
  // The limit applies to each address, so four silent addresses at 3 s take 12 s. The flag is
  // tested between them to cut that short.
  for (addrinfo* address = addresses; address != nullptr && !mStopRequested.load(); address = address->ai_next) {
    ConnectResult result = ConnectWithin(address->ai_family, address->ai_socktype, address->ai_protocol,
                                         address->ai_addr, address->ai_addrlen, limitMillis, mWakeFd);
    if (result == ConnectResult::CONNECTED) {
      connected = true;
      break;
    }
    // FAILED moves on to the next address; these two outcomes end the check as offline.
    if (result == ConnectResult::NO_SOCKET || result == ConnectResult::STOPPED) break;
  }
  freeaddrinfo(addresses);
  return connected;
}

LinuxConnectivityManager::ConnectResult LinuxConnectivityManager::ConnectWithin(int family, int type, int protocol,
                                                                                const sockaddr* address,
                                                                                socklen_t length, int limitMillis,
                                                                                int wakeFd) {
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    int error = errno;
    LOG_ERROR("LinuxConnectivityManager::CheckConnection(): creating socket failed %d:%s", error, strerror(error));
    return ConnectResult::NO_SOCKET;
  }
  // Set before connect, which on a blocking socket could hold the worker far beyond the limit.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    int error = errno;
    LOG_ERROR("LinuxConnectivityManager::CheckConnection(%d): can't get socket flags %d:%s", fd, error, strerror(error));
    close(fd);
    return ConnectResult::FAILED;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int error = errno;
    LOG_ERROR("LinuxConnectivityManager::CheckConnection(%d): can't set socket flags %d:%s", fd, error, strerror(error));
    close(fd);
    return ConnectResult::FAILED;
  }

  if (connect(fd, address, length) == 0) {
    close(fd);  // completed at once: the host answered
    return ConnectResult::CONNECTED;
  }
  // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final for this
  // address.
  if (errno != EINPROGRESS) {
    LOG_VERBOSE("LinuxConnectivityManager::CheckConnection(%d): error connecting %d", fd, errno);
    close(fd);
    return ConnectResult::FAILED;
  }

  // poll rather than select: a descriptor numbered past FD_SETSIZE would overrun an fd_set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMillis);
  for (;;) {
    // Worked out anew on each turn so that signals can't stretch the limit: interrupted after 1200
    // of 3000 ms, the next poll waits 1800. Once the deadline has passed, 0 makes poll return at
    // once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int waitMillis = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    pollfd waits[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    // Without a wake descriptor the count of 1 hides the second entry from poll.
    int ready = poll(waits, wakeFd >= 0 ? 2 : 1, waitMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      int error = errno;
      LOG_WARNING("LinuxConnectivityManager::CheckConnection(%d): error waiting %d:%s", fd, error, strerror(error));
      close(fd);
      return ConnectResult::FAILED;
    }
    if (ready == 0) {
      // Still neither connected nor refused: a host that can't answer in time counts as absent.
      LOG_VERBOSE("LinuxConnectivityManager::CheckConnection(%d): error connecting %d", fd, ETIMEDOUT);
      close(fd);
      return ConnectResult::FAILED;
    }
    // Looked at before the socket, so a stop wins when both are ready.
    if (wakeFd >= 0 && waits[1].revents != 0) {
      close(fd);
      return ConnectResult::STOPPED;
    }
    // Error and hang-up bits end the wait as well; whether the connect worked is settled below.
    if (waits[0].revents != 0) break;
  }

  // A refused connect also makes the socket ready, so readiness proves nothing by itself. SO_ERROR
  // holds the outcome, with 0 for success.
  int pending = 0;
  socklen_t pendingLength = sizeof(pending);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pendingLength) != 0) {
    int error = errno;
    LOG_WARNING("LinuxConnectivityManager::CheckConnection(%d): error calling getsockopt %d:%s", fd, error,
                strerror(error));
    close(fd);
    return ConnectResult::FAILED;
  }
  if (pending != 0) {
    LOG_VERBOSE("LinuxConnectivityManager::CheckConnection(%d): error connecting %d", fd, pending);
    close(fd);
    return ConnectResult::FAILED;
  }
  // The completed handshake is the whole proof; no data is exchanged.
  close(fd);
  return ConnectResult::CONNECTED;
}

}  // namespace velto
