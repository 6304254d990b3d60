#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/Json.h"

struct event_base;

// What the hub session needs of its stream client: open and close the stream, publish and
// whisper JSON messages, re-authenticate, and reach the account the stream serves. Synod is the
// real client; tests give the session a fake through HubSynod's factory.
// Main loop thread only.
namespace velto {

class Account;
class Configuration;
class IAuthenticator;
class SynodDelegate;

class ISynod {
 public:
  virtual ~ISynod() = default;

  // |delegate| is not owned; clear it (nullptr) before it dies.
  virtual void SetDelegate(SynodDelegate* delegate) = 0;
  // 0 consumer, 1 enterprise.
  virtual void SetHubType(int hubType) = 0;

  // Opens the stream (closing a previous one first); 0 when the attempt started.
  virtual int Open() = 0;
  // Closes the stream; the delegate sees the own session leave.
  virtual int Close() = 0;

  // Result of a send whose line was not handed on at all (no open stream, or the connection
  // was gone): the line may be sent again later. Any other negative result means the connection
  // broke while it was taking the line.
  static constexpr int kNotSent = -1;

  // Each consumes its JSON value. A positive count when the line was handed on (or gathered to
  // leave with others), else a negative result (see kNotSent).
  virtual int Send(JsonPtr message) = 0;
  // Sends one line already serialised, "\n" included, as Send would have written it.
  virtual int SendLine(const std::string& line) = 0;
  // {"say": {"event": event, "data": data}}
  static JsonPtr SayMessage(const std::string& event, JsonPtr data) {
    JsonPtr body = Json::NewObject();
    Json::SetString(body.get(), "event", event);
    Json::SetValue(body.get(), "data", std::move(data));
    JsonPtr message = Json::NewObject();
    Json::SetValue(message.get(), "say", std::move(body));
    return message;
  }
  // SayMessage through Send.
  int Say(const std::string& event, JsonPtr data) { return Send(SayMessage(event, std::move(data))); }
  // {"whisper": {"sessionId": sessionId, "event": event, "data": data}} through Send.
  int SendPrivateMessage(int sessionId, const std::string& event, JsonPtr data) {
    JsonPtr body = Json::NewObject();
    Json::SetInt64(body.get(), "sessionId", sessionId);
    Json::SetString(body.get(), "event", event);
    Json::SetValue(body.get(), "data", std::move(data));
    JsonPtr message = Json::NewObject();
    Json::SetValue(message.get(), "whisper", std::move(body));
    return Send(std::move(message));
  }
  virtual int Bye() = 0;
  // Sends the account's current stream token to the open stream.
  virtual int Reauth() = 0;

  virtual std::shared_ptr<Account> GetAccount() const = 0;
  // Hands a new account to the authenticator; takes effect at the next log-in or Reauth.
  virtual void UpdateAccount(std::shared_ptr<Account> account) = 0;
  // The session id the server gave in its last welcome (0 before the first).
  virtual int GetSessionId() const = 0;
};

}  // namespace velto
