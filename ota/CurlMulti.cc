/*
 * Joins libcurl's socket-action interface to libevent. libcurl reports what it wants watched
 * through SocketCallback and TimerCallback; when a socket or the timer fires, EventCallback or
 * OnTimeout tells libcurl, which may call the first two again from inside that call. Both then run
 * CheckMultiInfos, which takes finished transfers out of the multi handle and passes them on.
 */
#include "ota/CurlMulti.h"

#include <event2/event.h>

#include "core/Logger.h"

namespace velto {

namespace {

const char* ActionName(int action) {
  switch (action) {
    case CURL_POLL_NONE: return "none";
    case CURL_POLL_IN: return "IN";
    case CURL_POLL_OUT: return "OUT";
    case CURL_POLL_INOUT: return "INOUT";
    case CURL_POLL_REMOVE: return "REMOVE";
  }
  return "unknown";
}

}  // namespace

// One socket that libcurl watches, with the event that watches it for libcurl.
struct CurlMulti::SockInfo {
  // event_free also takes a pending event off the loop, so erasing the map entry is enough to stop
  // watching the socket.
  ~SockInfo() {
    if (ev != nullptr) event_free(ev);
  }
  curl_socket_t socket = CURL_SOCKET_BAD;
  CURL* easy = nullptr;
  int action = CURL_POLL_NONE;
  event* ev = nullptr;
};

CurlMulti::CurlMulti(event_base* base, DoneCallback done) : mBase(base), mDone(std::move(done)), mTimer(base) {
  mMulti = curl_multi_init();
  if (mMulti == nullptr) {
    LOG_ERROR("DeviceUpdater::DeviceUpdater(): curl_multi_init() failed");
    // mMulti stays null, which makes Add return FAIL and Remove do nothing.
    return;
  }
  curl_multi_setopt(mMulti, CURLMOPT_SOCKETFUNCTION, &CurlMulti::SocketCallback);
  curl_multi_setopt(mMulti, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(mMulti, CURLMOPT_TIMERFUNCTION, &CurlMulti::TimerCallback);
  curl_multi_setopt(mMulti, CURLMOPT_TIMERDATA, this);
}

CurlMulti::~CurlMulti() {
  mTimer.Cancel();
  // libcurl may still tell about its sockets while it cleans up; they are all freed below.
  if (mMulti != nullptr) curl_multi_cleanup(mMulti);
  mMulti = nullptr;
  mSockets.clear();
}

// No data moves here: libcurl asks for a time-out through TimerCallback, and OnTimeout takes the
// first step of the transfer.
Status CurlMulti::Add(CURL* easy) {
  if (mMulti == nullptr) return Status::FAIL;
  const CURLMcode code = curl_multi_add_handle(mMulti, easy);
  if (code != CURLM_OK) {
    LOG_ERROR("CurlMulti::Add(%p): error from curl_multi_add_handle %d", static_cast<void*>(easy),
              static_cast<int>(code));
    return Status::FAIL;
  }
  return Status::OK;
}

void CurlMulti::Remove(CURL* easy) {
  if (mMulti == nullptr || easy == nullptr) return;
  curl_multi_remove_handle(mMulti, easy);
}

// |socketData| is what curl_multi_assign stored for this socket, null when libcurl names it for
// the first time.
int CurlMulti::SocketCallback(CURL* easy, curl_socket_t socket, int action, void* user, void* socketData) {
  static_cast<CurlMulti*>(user)->OnSocket(easy, socket, action, static_cast<SockInfo*>(socketData));
  return 0;
}

void CurlMulti::OnSocket(CURL* easy, curl_socket_t socket, int action, SockInfo* info) {
  LOG_VERBOSE("DeviceUpdater::CurlSocketCallback(): s=%d e=%p what=%s ", static_cast<int>(socket),
              static_cast<void*>(easy), ActionName(action));
  if (action == CURL_POLL_REMOVE) {
    // Clears libcurl's pointer before the record it points to is freed, so a later socket with the
    // same number starts with a null |info|.
    curl_multi_assign(mMulti, socket, nullptr);
    mSockets.erase(socket);
    return;
  }
  if (info == nullptr) {
    LOG_VERBOSE("DeviceUpdater::CurlSocketCallback(): Adding data: %s", ActionName(action));
    auto created = std::make_unique<SockInfo>();
    created->socket = socket;
    info = created.get();
    mSockets[socket] = std::move(created);
    // The map owns the record and libcurl keeps a plain pointer to it, which stays good while
    // other entries come and go.
    curl_multi_assign(mMulti, socket, info);
  } else {
    LOG_VERBOSE("DeviceUpdater::CurlSocketCallback(): Changing action from %s to %s", ActionName(info->action),
                ActionName(action));
  }
  info->easy = easy;
  info->action = action;
  // An event's flags are fixed when it is made, so a changed action needs a new event. The old one
  // may be the event now being dispatched; libevent allows freeing it from its own callback.
  if (info->ev != nullptr) {
    event_free(info->ev);
    info->ev = nullptr;
  }
  // libcurl only calls again when its wishes change, so the event must stay pending after it
  // fires. CURL_POLL_INOUT has both bits set and gives EV_READ and EV_WRITE.
  short what = EV_PERSIST;
  if (action & CURL_POLL_IN) what |= EV_READ;
  if (action & CURL_POLL_OUT) what |= EV_WRITE;
  if ((what & (EV_READ | EV_WRITE)) == 0) return;
  info->ev = event_new(mBase, socket, what, &CurlMulti::EventCallback, this);
  if (info->ev == nullptr || event_add(info->ev, nullptr) != 0)
    LOG_ERROR("DeviceUpdater::CurlSocketCallback(): unable to watch socket %d", static_cast<int>(socket));
}

int CurlMulti::TimerCallback(CURLM* /*multi*/, long timeoutMs, void* user) {
  auto* self = static_cast<CurlMulti*>(user);
  // A negative time-out is libcurl's request to delete the timer.
  if (timeoutMs < 0) {
    self->mTimer.Cancel();
    return 0;
  }
  LOG_TRACE("DeviceUpdater::CurlTimerCallback(): setting timeout to %ld ms", timeoutMs);
  // Even 0 goes through the timer, since libcurl must not be entered again from its own callback.
  self->mTimer.ArmMillis(static_cast<uint64_t>(timeoutMs), [self] { self->OnTimeout(); });
  return 0;
}

void CurlMulti::EventCallback(int fd, short what, void* arg) {
  auto* self = static_cast<CurlMulti*>(arg);
  int flags = 0;
  if (what & EV_READ) flags |= CURL_CSELECT_IN;
  if (what & EV_WRITE) flags |= CURL_CSELECT_OUT;
  // This call can reach OnSocket and free the event that fired, so |arg| is the CurlMulti and not
  // the socket's record.
  const CURLMcode code = curl_multi_socket_action(self->mMulti, fd, flags, &self->mRunning);
  if (code != CURLM_OK)
    LOG_ERROR("DeviceUpdater::CurlEventCallback(%d): error from curl_multi_socket_action %d", fd,
              static_cast<int>(code));
  self->CheckMultiInfos();
  if (self->mRunning <= 0 && self->mTimer.IsPending()) {
    LOG_INFO("DeviceUpdater::CurlEventCallback(): last transfer done, kill timeout");
    self->mTimer.Cancel();
  }
}

void CurlMulti::OnTimeout() {
  const CURLMcode code = curl_multi_socket_action(mMulti, CURL_SOCKET_TIMEOUT, 0, &mRunning);
  if (code != CURLM_OK)
    LOG_ERROR("DeviceUpdater::CurlEventTimerCallback(%d): error from curl_multi_socket_action %d",
              static_cast<int>(CURL_SOCKET_TIMEOUT), static_cast<int>(code));
  CheckMultiInfos();
}

void CurlMulti::CheckMultiInfos() {
  LOG_TRACE("DeviceUpdater::CheckMultiInfos(): remaining running handles: %d", mRunning);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(mMulti, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message belongs to libcurl and does not survive curl_multi_remove_handle, so both values
    // are copied first. The done callback must not destroy this object, because the loop goes on
    // with mMulti.
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    curl_multi_remove_handle(mMulti, easy);
    if (mDone) mDone(easy, result);
  }
}

}  // namespace velto
