// The stream client's inbound side: one received line is parsed and each of its messages is
// checked key by key (presence and type) before the delegate or the authenticator sees it.
#include <cstring>

#include "cloud/Synod.h"
#include "core/Logger.h"
#include "softhub/IAuthenticator.h"

namespace velto {

namespace {

// Authentication errors: the service refused the stream token.
constexpr int kErrorTokenRejected = 905;
// In OnError both codes go to the authenticator before the delegate hears of them.
constexpr int kErrorTokenExpired = 906;

// json-c represents a JSON null as a null pointer, so a missing value and a null are both refused
// by the first test.
bool IsObject(json_object* value) { return value != nullptr && json_object_is_type(value, json_type_object); }

// Borrowed value of |key| of any type but null; nullptr when missing or null.
json_object* GetAny(json_object* object, const char* key) {
  json_object* value = nullptr;
  if (!IsObject(object) || !json_object_object_get_ex(object, key, &value)) return nullptr;
  return value;
}

// The device id of a join or leave: "deviceId", else "mobileDeviceId".
bool GetDeviceId(json_object* body, std::string& deviceId) {
  // When a message carries both keys, "deviceId" wins and the other is not looked at.
  return Json::GetString(body, "deviceId", deviceId) || Json::GetString(body, "mobileDeviceId", deviceId);
}

}  // namespace

// The authenticator may call back after the client is gone; the message is then dropped and freed
// with its JsonPtr. A null message is never sent, and is logged only if |whereNull| was given.
// That text is kept as a bare pointer, so it must outlive the callback, as a string literal does.
std::function<void(JsonPtr)> Synod::SendCallback(const char* whereNull) const {
  std::weak_ptr<const Synod> weak = weak_from_this();
  return [weak, whereNull](JsonPtr message) {
    // The cast is needed because this method is const and its weak pointer therefore is too, while
    // Send() is not.
    auto self = std::const_pointer_cast<Synod>(weak.lock());
    if (!self) return;
    if (!message) {
      if (whereNull != nullptr) LOG_WARNING("%s", whereNull);
      return;
    }
    self->Send(std::move(message));
  };
}

// Parses one line and offers each of its keys first to the delegate's OnMessage and then to the
// handler of that type. A line that is not a JSON object is logged and skipped, and the stream
// goes on.
void Synod::Next(const char* line) {
  // Copied because |line| may point into the receive buffer, which hello and welcome can resize,
  // while the text is still needed for logging.
  const std::string text(line);
  JsonPtr parsed = Json::Parse(text, SynodLineBuffer::kMaxSize);
  if (!IsObject(parsed.get())) {
    LOG_WARNING("Synod::Next(%s): unable to parse json", ForLog(text).c_str());
    return;
  }
  // Set only after a successful parse, so an unreadable line does not count as the first message
  // that OnRead is waiting for.
  mAwaitingFirstMessage = false;
  // A handler may close the stream and release the transport's reference while the loop is still
  // running.
  auto self = shared_from_this();

  // A message normally has one key; several are handled one after the other, as written.
  json_object_iterator it = json_object_iter_begin(parsed.get());
  const json_object_iterator end = json_object_iter_end(parsed.get());
  // A handler that closes the stream does not end this loop: the remaining keys of the line are
  // still handled, and DispatchBuffered notices the change afterwards.
  for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
    const std::string key = json_object_iter_peek_name(&it);
    // Borrowed from the parsed message and valid only until that is released at the end.
    json_object* body = json_object_iter_peek_value(&it);
    // Tested for each key, as a handler may clear the delegate. Without one, no handler runs at
    // all, so the authenticator is not reached either.
    if (mDelegate == nullptr) {
      LOG_ERROR("Synod::Next(%s): no delegate", ForLog(text).c_str());
      continue;
    }
    mDelegate->OnMessage(key, body);
    if (key == "hello") {
      OnHello(body);
    } else if (key == "welcome") {
      OnWelcome(body);
    } else if (key == "join") {
      OnJoin(body);
    } else if (key == "leave") {
      OnLeave(body);
    } else if (key == "public") {
      OnPublic(body);
    } else if (key == "private") {
      OnPrivate(body);
    } else if (key == "echo") {
      OnEcho(body);
    } else if (key == "error") {
      OnError(body);
    } else if (key == "link") {
      OnLink(body);
    } else if (key == "whispered") {
      OnWhispered(body);
    } else {
      LOG_ERROR("Synod::Next(%s): unknown message %s", ForLog(text).c_str(), key.c_str());
    }
  }

  // The delegates were told not to keep the message; a reference still held is a leak.
  json_object* raw = parsed.release();
  if (json_object_put(raw) != 1) LOG_ERROR("Synod::Next(): json object %s not freed %d", ForLog(text).c_str(), 1);
}

// The server's greeting starts the log-in. Its fields are optional: each one that is present is
// applied, then the delegate is told, and the authenticator is asked for its message last, so the
// new period and buffer size are already in force.
void Synod::OnHello(json_object* body) {
  std::string version;
  if (Json::GetString(body, "version", version)) LOG_DEBUG("Synod::onHello(): version is %s", version.c_str());
  int heartbeat = 0;
  if (Json::GetInt(body, "heartbeat", heartbeat)) {
    if (heartbeat > 0) {
      mHeartbeatPeriod = heartbeat;
      LOG_DEBUG("Synod::onHello(): heartbeat is %d seconds", heartbeat);
      // Arms the timer with the new period, in place of the 60 seconds assumed until now.
      SetHeartbeatTimer();
    } else {
      // A period of zero or less would never (or at once) fire: keep the current guard.
      LOG_WARNING("Synod::onHello(): heartbeat %d refused, keeping %d seconds", heartbeat, mHeartbeatPeriod);
    }
  }
  int64_t bufferSize = 0;
  if (Json::GetInt64(body, "bufferSize", bufferSize)) {
    LOG_DEBUG("Synod::onHello(): bufferSize is %lld bytes", static_cast<long long>(bufferSize));
    // Other hub types keep their size here; a size in the welcome is applied for every type.
    if (mHubType == 0) ResizeBuffers("onHello", bufferSize);
  }
  if (mDelegate != nullptr) mDelegate->OnHello();
  if (mAuthenticator)
    mAuthenticator->Authenticate(SendCallback("Synod::onHello(): authenticator returned NULL authenticate message"));
}

// The session id, seq and channel id are all required before the delegate is told; the buffer size
// is optional.
void Synod::OnWelcome(json_object* body) {
  if (!IsObject(body)) {
    LOG_ERROR("Synod::onWelcome(): no data");
    return;
  }
  int sessionId = 0, seq = 0;
  std::string channelId;
  if (!Json::GetInt(body, "sessionId", sessionId)) {
    LOG_ERROR("Synod::onWelcome(%s): no sessionId", ForLog(body).c_str());
    return;
  }
  // Kept for OnJoin, which recognises the own session by it, so the welcome has to come before
  // that join.
  mSessionId = sessionId;
  if (!Json::GetInt(body, "seq", seq)) {
    LOG_ERROR("Synod::onWelcome(%s): no seq", ForLog(body).c_str());
    return;
  }
  if (!Json::GetString(body, "channelId", channelId)) {
    LOG_ERROR("Synod::onWelcome(%s): no channelId", ForLog(body).c_str());
    return;
  }
  int64_t bufferSize = 0;
  if (Json::GetInt64(body, "bufferSize", bufferSize)) {
    LOG_DEBUG("Synod::OnWelcome(): bufferSize is %lld bytes", static_cast<long long>(bufferSize));
    ResizeBuffers("OnWelcome", bufferSize);
  }
  if (mDelegate != nullptr) mDelegate->OnWelcome(seq, sessionId, channelId);
}

void Synod::OnJoin(json_object* body) {
  if (!IsObject(body)) {
    LOG_ERROR("Synod::onJoin(): no data");
    return;
  }
  int sessionId = 0;
  std::string type, deviceId;
  if (!Json::GetInt(body, "sessionId", sessionId)) {
    LOG_ERROR("Synod::OnJoin(%s): no sessionId", ForLog(body).c_str());
    return;
  }
  if (!Json::GetString(body, "type", type)) {
    LOG_ERROR("Synod::OnJoin(%s): no type", ForLog(body).c_str());
    return;
  }
  // A join without a device id is still reported, under a name built from its type and session:
  // type "mobile" in session 7 becomes "mobile_7".
  if (!GetDeviceId(body, deviceId)) {
    LOG_INFO("Synod::OnJoin(%s): no deviceId/mobileDeviceId", ForLog(body).c_str());
    deviceId = type + "_" + std::to_string(sessionId);
  }
  // The own join is remembered because OnClose reports these values when the connection is lost,
  // with no message from the server to take them from.
  if (sessionId == mSessionId) {
    mSessionType = type;
    mSessionDeviceId = deviceId;
  }
  if (mDelegate != nullptr) mDelegate->OnJoin(sessionId, type, deviceId);
}

void Synod::OnLeave(json_object* body) {
  if (!IsObject(body)) {
    LOG_ERROR("Synod::onLeave(): no data");
    return;
  }
  int sessionId = 0;
  std::string type, deviceId;
  if (!Json::GetInt(body, "sessionId", sessionId)) {
    LOG_ERROR("Synod::OnLeave(%s): no sessionId", ForLog(body).c_str());
    return;
  }
  if (!Json::GetString(body, "type", type)) {
    LOG_ERROR("Synod::OnLeave(%s): no type", ForLog(body).c_str());
    return;
  }
  // No name is built here as in OnJoin; a leave without a device id is logged and goes no further.
  if (!GetDeviceId(body, deviceId)) {
    LOG_ERROR("Synod::OnLeave(%s): no deviceId/mobileDeviceId", ForLog(body).c_str());
    return;
  }
  if (mDelegate != nullptr) mDelegate->OnLeave(sessionId, type, deviceId);
}

// Checks the keys one by one and logs the first that is missing, so the delegate sees complete
// messages only.
void Synod::OnPublic(json_object* body) {
  if (!IsObject(body)) {
    LOG_ERROR("Synod::onPublic(): no data");
    return;
  }
  int seq = 0, sessionId = 0;
  std::string event;
  if (!Json::GetInt(body, "seq", seq)) {
    LOG_ERROR("Synod::onPublic(%s): no sequence", ForLog(body).c_str());
    return;
  }
  if (!Json::GetInt(body, "sessionId", sessionId)) {
    LOG_ERROR("Synod::onPublic(%s): no sessionId", ForLog(body).c_str());
    return;
  }
  if (!Json::GetString(body, "event", event)) {
    LOG_ERROR("Synod::onPublic(%s): no event", ForLog(body).c_str());
    return;
  }
  // The value may be of any type: 0, false or an empty object passes, while null is treated like a
  // missing key.
  json_object* data = GetAny(body, "data");
  if (data == nullptr) {
    LOG_ERROR("Synod::onPublic(%s): no data", ForLog(body).c_str());
    return;
  }
  if (mDelegate != nullptr) mDelegate->OnPublicMessage(seq, sessionId, event, data);
}

// Works like OnPublic, except that a private message has no sequence number to check or pass on.
void Synod::OnPrivate(json_object* body) {
  if (!IsObject(body)) {
    LOG_ERROR("Synod::onPrivate(): no data");
    return;
  }
  int sessionId = 0;
  std::string event;
  if (!Json::GetInt(body, "sessionId", sessionId)) {
    LOG_ERROR("Synod::onPrivate(%s): no sessionId", ForLog(body).c_str());
    return;
  }
  if (!Json::GetString(body, "event", event)) {
    LOG_ERROR("Synod::onPrivate(%s): no event", ForLog(body).c_str());
    return;
  }
  json_object* data = GetAny(body, "data");
  if (data == nullptr) {
    LOG_ERROR("Synod::onPrivate(%s): no data", ForLog(body).c_str());
    return;
  }
  if (mDelegate != nullptr) mDelegate->OnPrivateMessage(sessionId, event, data);
}

// The body is passed on unchecked, so for {"echo": null} the delegate receives a null pointer.
void Synod::OnEcho(json_object* body) {
  if (mDelegate != nullptr) mDelegate->OnEcho(body);
}

// Needs both a code and a message before anyone is told. A 905 or 906 then goes to the
// authenticator, which can send its answer through the callback, and afterwards to the delegate
// like any other code.
void Synod::OnError(json_object* body) {
  if (!IsObject(body)) {
    LOG_ERROR("Synod::OnError(): no data");
    return;
  }
  int code = 0;
  std::string message;
  if (!Json::GetInt(body, "code", code)) {
    LOG_ERROR("Synod::OnError(%s): no code", ForLog(body).c_str());
    return;
  }
  if (!Json::GetString(body, "message", message)) {
    LOG_ERROR("Synod::OnError(%s): no message", ForLog(body).c_str());
    return;
  }
  if ((code == kErrorTokenRejected || code == kErrorTokenExpired) && mAuthenticator)
    mAuthenticator->HandleAuthError(code, SendCallback(nullptr));
  if (mDelegate != nullptr) mDelegate->OnError(code, message, body);
}

// Passed to the authenticator as it came, without a type check here. The delegate sees it only
// through OnMessage.
void Synod::OnLink(json_object* body) {
  if (mAuthenticator) mAuthenticator->HandleAuthPacket(body, SendCallback(nullptr));
}

// Does nothing itself, but having a handler keeps Next() from logging the type as unknown; the
// delegate has already seen it in OnMessage.
void Synod::OnWhispered(json_object* /*body*/) {}

}  // namespace velto
