#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/ISynod.h"
#include "cloud/SynodDelegate.h"
#include "core/Account.h"
#include "core/Json.h"
#include "softhub/IAuthenticator.h"

// Stand-in for the stream client under a hub session: records every message the session sends,
// in order, as compact JSON text ({"say":{...}}, {"whisper":{...}}, {"bye":{}}, {"reauth":...}),
// and lets a test play the server by calling the session's SynodDelegate operations.
// Open/Close mirror the real client: closing (or reopening) an open stream reports the own
// session as left.
namespace velto {
namespace testing {

class FakeSynod : public ISynod {
 public:
  using Factory = std::function<std::shared_ptr<ISynod>(event_base*, std::shared_ptr<Configuration>,
                                                         std::shared_ptr<IAuthenticator>)>;

  // A factory for HubSynod that makes one FakeSynod and stores it in |*made|.
  static Factory MakeFactory(std::shared_ptr<FakeSynod>* made) {
    return [made](event_base*, std::shared_ptr<Configuration>, std::shared_ptr<IAuthenticator> authenticator) {
      auto synod = std::make_shared<FakeSynod>(std::move(authenticator));
      *made = synod;
      return std::static_pointer_cast<ISynod>(synod);
    };
  }

  explicit FakeSynod(std::shared_ptr<IAuthenticator> authenticator = nullptr)
      : mAuthenticator(std::move(authenticator)) {}

  // ISynod
  void SetDelegate(SynodDelegate* delegate) override { mDelegate = delegate; }
  void SetHubType(int hubType) override { hubType_ = hubType; }
  int Open() override {
    if (open) ReportOwnLeave();
    ++openCount;
    open = openResult == 0;
    return openResult;
  }
  int Close() override {
    ++closeCount;
    if (open) {
      open = false;
      ReportOwnLeave();
    }
    return 0;
  }
  int Send(JsonPtr message) override { return Record(Json::ToString(message.get())); }
  int SendLine(const std::string& line) override {
    ++lineCount;
    return Record(!line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line);
  }
  int Bye() override { return Record("{\"bye\":{}}"); }
  int Reauth() override {
    ++reauthCount;
    return Record("{\"reauth\":{}}");
  }
  std::shared_ptr<Account> GetAccount() const override {
    return mAuthenticator ? mAuthenticator->GetAccount() : mAccount;
  }
  void UpdateAccount(std::shared_ptr<Account> account) override {
    ++accountUpdates;
    if (mAuthenticator) {
      mAuthenticator->UpdateAccount(std::move(account));
    } else {
      mAccount = std::move(account);
    }
  }
  int GetSessionId() const override { return sessionId; }

  // Playing the server. Texts are parsed as JSON (a test error when they don't parse).
  SynodDelegate* Delegate() const { return mDelegate; }
  void Hello() { mDelegate->OnHello(); }
  void Welcome(int session, int seq = 1, const std::string& channelId = "channel") {
    sessionId = session;
    mDelegate->OnWelcome(seq, session, channelId);
  }
  void Join(int session, const std::string& deviceId, const std::string& type = "device") {
    mDelegate->OnJoin(session, type, deviceId);
  }
  void Leave(int session, const std::string& deviceId, const std::string& type = "device") {
    mDelegate->OnLeave(session, type, deviceId);
  }
  void Public(int session, const std::string& event, const std::string& dataText, int seq = 1) {
    JsonPtr data = Json::Parse(dataText);
    mDelegate->OnPublicMessage(seq, session, event, data.get());
  }
  void Private(int session, const std::string& event, const std::string& dataText) {
    JsonPtr data = Json::Parse(dataText);
    mDelegate->OnPrivateMessage(session, event, data.get());
  }
  void Error(int code, const std::string& message, const std::string& bodyText = "{}") {
    JsonPtr body = Json::Parse(bodyText);
    mDelegate->OnError(code, message, body.get());
  }
  // The connection dropped: the real client reports the own session as left.
  void Drop() {
    open = false;
    ReportOwnLeave();
  }

  // Every message sent so far, in order.
  std::vector<std::string> sent;
  // The "data" texts of the "say" messages with |event|, in order.
  std::vector<std::string> Said(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& text : sent) {
      JsonPtr message = Json::Parse(text);
      json_object* say = Json::GetObject(message.get(), "say");
      std::string name;
      if (say == nullptr || !Json::GetString(say, "event", name) || name != event) continue;
      json_object* data = nullptr;
      json_object_object_get_ex(say, "data", &data);
      out.push_back(Json::ToString(data));
    }
    return out;
  }

  // Result of the next Open() calls (0: opened).
  int openResult = 0;
  // Result of sends; 0 or more means "the byte count of the line".
  int sendResult = 0;
  bool open = false;
  int openCount = 0;
  int closeCount = 0;
  int reauthCount = 0;
  int accountUpdates = 0;
  // Lines sent already serialised (SendLine), such as events replayed after an outage.
  int lineCount = 0;
  int sessionId = 0;
  int hubType_ = 0;
  // When set, every sent message is also written here as "sent <text>" (a journal shared with
  // other fakes shows the order of everything that happened).
  std::vector<std::string>* journal = nullptr;

 private:
  int Record(const std::string& text) {
    sent.push_back(text);
    if (journal != nullptr) journal->push_back("sent " + text);
    return sendResult < 0 ? sendResult : static_cast<int>(text.size()) + 1;
  }
  void ReportOwnLeave() {
    if (mDelegate != nullptr) mDelegate->OnLeave(sessionId, "", "");
  }

  SynodDelegate* mDelegate = nullptr;
  std::shared_ptr<IAuthenticator> mAuthenticator;
  std::shared_ptr<Account> mAccount;
};

}  // namespace testing
}  // namespace velto
