#pragma once

#include <string>

struct json_object;

// Receiver of the stream client's incoming messages (the hub session). Main loop thread only.
// JSON values are borrowed for the call: the client releases them right after the dispatch, so
// a delegate that needs one later takes its own reference (Json::Retain) or copies what it uses.
namespace velto {

class SynodDelegate {
 public:
  // Every incoming message, by type, before it is dispatched to one of the operations below.
  virtual void OnMessage(const std::string& type, json_object* body) = 0;
  virtual void OnHello() = 0;
  virtual void OnWelcome(int seq, int sessionId, const std::string& channelId) = 0;
  virtual void OnJoin(int sessionId, const std::string& type, const std::string& deviceId) = 0;
  // Also called when the connection closes, for the own session.
  virtual void OnLeave(int sessionId, const std::string& type, const std::string& deviceId) = 0;
  virtual void OnPublicMessage(int seq, int sessionId, const std::string& event, json_object* data) = 0;
  virtual void OnPrivateMessage(int sessionId, const std::string& event, json_object* data) = 0;
  virtual void OnEcho(json_object* body) = 0;
  virtual void OnError(int code, const std::string& message, json_object* body) = 0;
  // The connection closed before these lines (each ending in "\n", in the order written) reached
  // its socket; called just before the own session's leave. They were never sent.
  virtual void OnUnsentLines(const std::string& lines) { (void)lines; }

 protected:
  // Not deleted through this interface: the client does not own its delegate.
  ~SynodDelegate() = default;
};

}  // namespace velto
