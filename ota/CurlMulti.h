#pragma once

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>

#include "core/Status.h"
#include "core/Timer.h"

struct event;
struct event_base;

// libcurl's multi interface driven by the main loop: every socket libcurl watches is a libevent
// event on |base| and libcurl's time-outs are one timer, so transfers run without a thread and
// without a blocking call. Finished transfers are handed to the done callback, after the easy
// handle has left the multi handle; the caller owns its easy handles. Main loop thread only.
namespace velto {

class CurlMulti {
 public:
  // |easy| has finished with |result|; it is no longer in the multi handle.
  using DoneCallback = std::function<void(CURL* easy, CURLcode result)>;

  // |base| is not owned and must outlive this object.
  CurlMulti(event_base* base, DoneCallback done);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  bool IsValid() const { return mMulti != nullptr; }
  // Starts |easy|; FAIL (logged) when libcurl refuses it.
  Status Add(CURL* easy);
  // Stops |easy| without a done call. Not from inside a libcurl callback.
  void Remove(CURL* easy);
  int RunningHandles() const { return mRunning; }

 private:
  struct SockInfo;

  static int SocketCallback(CURL* easy, curl_socket_t socket, int action, void* user, void* socketData);
  static int TimerCallback(CURLM* multi, long timeoutMs, void* user);
  static void EventCallback(int fd, short what, void* arg);

  void OnSocket(CURL* easy, curl_socket_t socket, int action, SockInfo* info);
  void OnTimeout();
  void CheckMultiInfos();

  event_base* mBase;
  DoneCallback mDone;
  CURLM* mMulti = nullptr;
  int mRunning = 0;
  Timer mTimer;
  std::map<curl_socket_t, std::unique_ptr<SockInfo>> mSockets;
};

}  // namespace velto
