#include "cloud/Synod.h"

#include "core/Account.h"
#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/SecretMask.h"
#include "core/Utils.h"
#include "softhub/IAuthenticator.h"

namespace velto {

namespace {

// A line refused whole keeps one meaning from the socket up to the session: it may be sent again.
static_assert(WebSocket::kSendNotTaken == SendGatherer::kNotTaken && SendGatherer::kNotTaken == ISynod::kNotSent,
              "a refused line must read the same at every layer");

// Socket number as log text.
std::string SocketText(const std::shared_ptr<WebSocket>& socket) {
  return std::to_string(socket ? socket->GetSocket() : -1);
}

}  // namespace

std::shared_ptr<Synod> Synod::Create(event_base* base, std::shared_ptr<Configuration> configuration,
                                     std::shared_ptr<IAuthenticator> authenticator) {
  return std::make_shared<Synod>(base, std::move(configuration), std::move(authenticator));
}

Synod::Synod(event_base* base, std::shared_ptr<Configuration> configuration,
             std::shared_ptr<IAuthenticator> authenticator)
    : mBase(base),
      mConfiguration(std::move(configuration)),
      mAuthenticator(std::move(authenticator)),
      mReceiveBuffer(SynodLineBuffer::kInitialSize),
      mHeartbeatTimer(base),
      mOutgoing(base, kMaxGatheredBytes) {
  // Both callbacks may hold a plain this, because the gatherer is a member and goes away with the
  // client. The second one tells it whether the connection still has unsent bytes, in which case
  // new lines are gathered.
  mOutgoing.Attach([this](const std::string& text) { return SendToTransport(text); },
                   [this] { return mTransport && mTransport->PendingSendBytes() > 0; });
}

// The delegate is cleared before the close so that closing cannot call back into an object under
// destruction, where shared_from_this() no longer works.
Synod::~Synod() {
  if (mTransport) {
    mTransport->SetDelegate(nullptr);
    mTransport->Close();
  }
}

// Null without an authenticator, so callers test the result before using it.
std::shared_ptr<Account> Synod::GetAccount() const {
  return mAuthenticator ? mAuthenticator->GetAccount() : nullptr;
}

void Synod::UpdateAccount(std::shared_ptr<Account> account) {
  if (mAuthenticator) mAuthenticator->UpdateAccount(std::move(account));
}

// Host and port fall back separately: an account that names a host but no port gets its own host
// with the configured port, or 443 when the configuration has none.
std::shared_ptr<WebSocket> Synod::CreateTransport() const {
  const std::shared_ptr<Account> account = GetAccount();
  std::string host = account ? account->GetSynodHost() : std::string();
  if (host.empty() && mConfiguration) host = mConfiguration->GetConfigValueAsString(ConfigName::SYNOD_HOST, "");
  std::string port = account ? account->GetSynodPort() : std::string();
  if (port.empty() && mConfiguration) port = mConfiguration->GetConfigValueAsString(ConfigName::SYNOD_PORT, "443");
  const bool tls = account && account->GetEncryption();
  const bool zlib = account && account->GetCompression();
  return WebSocket::Create(mBase, mConfiguration, host, port,
                           tls ? WebSocket::Encryption::TLS : WebSocket::Encryption::NONE,
                           zlib ? WebSocket::Compression::ZLIB : WebSocket::Compression::NONE);
}

int Synod::Open() {
  LOG_INFO("Synod::Open()");
  // A transport still running would keep this client alive as its delegate and keep
  // reconnecting beside the new one.
  if (mTransport) Close();
  mOutgoing.Clear();
  mTransport = CreateTransport();
  mTransport->SetDelegate(shared_from_this());
  // The transport stores this callback, so a strong reference here would make the two keep each
  // other alive.
  std::weak_ptr<Synod> weak = weak_from_this();
  mTransport->SetDrainedCallback([weak] {
    if (auto self = weak.lock()) self->mOutgoing.Drained();
  });
  return mTransport->Open();
}

// Calling it again is harmless: without a transport it only cancels the timer and returns 0.
int Synod::Close() {
  LOG_INFO("Synod::Close()");
  mHeartbeatTimer.Cancel();
  if (!mTransport) return 0;
  // The transport may hold the last strong reference to this client, and clearing its delegate
  // below would then destroy the client in the middle of this method.
  auto self = shared_from_this();
  // Whatever was written before the close (a good-bye, say) still goes out.
  mOutgoing.Flush();
  mOutgoing.Clear();
  // The local copy keeps the transport alive while it closes. Its delegate and mTransport are
  // still set at that point, so an OnClose raised by the close passes its socket check and the
  // delegate hears of the leave.
  std::shared_ptr<WebSocket> transport = mTransport;
  transport->Close();
  transport->SetDelegate(nullptr);
  transport->SetDrainedCallback(nullptr);
  // A delegate may have called Open() during the close; the new transport it created then must not
  // be dropped here.
  if (mTransport == transport) mTransport.reset();
  return 0;
}

std::string Synod::ForLog(const std::string& text) { return SecretMask::MaskJsonText(text); }

std::string Synod::ForLog(json_object* object) { return SecretMask::MaskJsonText(Json::ToString(object)); }

int Synod::Send(JsonPtr message) {
  const std::string text = Json::ToString(message.get()) + "\n";
  // The caller's reference ends here; one still held elsewhere means a leak in the caller.
  json_object* raw = message.release();
  if (raw != nullptr && json_object_put(raw) != 1)
    LOG_ERROR("Synod::Send(): json object %s not freed %d", ForLog(text).c_str(), 1);
  return SendLine(text);
}

int Synod::SendLine(const std::string& line) {
  LOG_DEBUG("Synod::Send(): message %s", ForLog(line).c_str());
  if (!mTransport) {
    LOG_VERBOSE("Synod::Send(): message %s websocket closed", ForLog(line).c_str());
    return kNotSent;
  }
  const int result = Write(line);
  if (result < 0) LOG_ERROR("Synod::Send(): error sending message %s, retVal = %d", ForLog(line).c_str(), result);
  return result;
}

int Synod::Bye() {
  JsonPtr message = Json::NewObject();
  Json::SetValue(message.get(), "bye", Json::NewObject());
  return Send(std::move(message));
}

int Synod::Reauth() {
  LOG_INFO("Synod::Reauth()");
  const std::shared_ptr<Account> account = GetAccount();
  JsonPtr body = Json::NewObject();
  Json::SetString(body.get(), "accessToken", account ? account->GetSynodToken() : std::string());
  JsonPtr message = Json::NewObject();
  Json::SetValue(message.get(), "reauth", std::move(body));
  return Send(std::move(message));
}

// A heartbeat is a bare newline, the same empty line that the receive buffer reports as HEARTBEAT.
// It goes through Write, so it keeps its place behind lines already gathered.
void Synod::SendHeartbeat() {
  if (!mTransport) {
    LOG_VERBOSE("Synod::SendHeartbeat(): websocket closed");
    return;
  }
  const int result = Write("\n");
  if (result < 0) LOG_ERROR("Synod::SendHeartbeat: error sending heartbeat message %d", result);
}

// The gatherer is used only on an open connection. Otherwise text would be held for a link that is
// not up and could reach the next one ahead of its log-in.
int Synod::Write(const std::string& text) {
  if (!mTransport) return -1;
  if (!mTransport->IsOpen()) return mTransport->Send(text);  // logs and returns -1
  return mOutgoing.Write(text);
}

int Synod::SendToTransport(const std::string& text) {
  // The transport logs its own failures, also for gathered lines whose senders are gone.
  return mTransport ? mTransport->Send(text) : -1;
}

void Synod::OnOpen(std::shared_ptr<WebSocket> socket) {
  LOG_VERBOSE("Synod::OnOpen(%s)", SocketText(socket).c_str());
  // An event of a transport that has since been replaced must not reset the state of the current
  // one.
  if (socket != mTransport) return;
  mAwaitingFirstMessage = true;
  // Half a line left from the previous connection would otherwise be joined to the first bytes of
  // this one.
  mReceiveBuffer.Clear();
  mOutgoing.Clear();
  // A new connection starts with a clean count; otherwise misses of the link that was just
  // replaced would cut the new one short.
  mMissedHeartbeats = 0;
  // The server speaks first. Waiting for its hello is guarded like any silence.
  SetHeartbeatTimer();
}

// Alternates between filling the buffer and dispatching its lines until the transport has no more
// to give. With a 4096-byte buffer and 10000 bytes waiting, it may read 4096, dispatch, and read
// on behind the partial line that was kept. Returns 1 on a read error and 0 otherwise, also when a
// handler replaced the transport.
int Synod::OnRead(std::shared_ptr<WebSocket> socket) {
  if (socket != mTransport) return 0;
  // A handler may close the stream and so drop the transport's reference; this one keeps the
  // client alive until the loop is done.
  auto self = shared_from_this();
  const std::string socketText = SocketText(socket);
  int total = 0;
  int result = 0;
  while (true) {
    while (mReceiveBuffer.FreeSpace() > 0) {
      result = socket->Read(mReceiveBuffer.FreeStart(), static_cast<unsigned>(mReceiveBuffer.FreeSpace()));
      if (result <= 0) break;
      mReceiveBuffer.Commit(static_cast<size_t>(result));
      total += result;
    }
    // Complete lines are dispatched even when the read failed: a message sent just before the
    // server closed (an error 905, say) must not be lost to the reconnect.
    if (!DispatchBuffered(socket)) return 0;
    if (result <= 0) break;  // else the buffer was full: make room was done above, read on
  }
  if (result < 0) {
    LOG_ERROR("Synod::OnRead(%s): error reading socket %d", socketText.c_str(), result);
    return 1;
  }
  LOG_VERBOSE("Synod::OnRead(%s): totalRead=%d", socketText.c_str(), total);
  const std::shared_ptr<Account> account = GetAccount();
  if (mAwaitingFirstMessage && !(account && account->GetCompression())) {
    // An uncompressed link that has not yet produced a message: nudge the server and forget
    // the unfinished start.
    Write("{}\n");
    mReceiveBuffer.Clear();
  }
  return 0;
}

// Handles items until the buffer has no complete line left. That last call also moves a partial
// line to the front, which gives OnRead its free space back.
bool Synod::DispatchBuffered(const std::shared_ptr<WebSocket>& socket) {
  const char* line = nullptr;
  size_t length = 0;
  while (true) {
    switch (mReceiveBuffer.Next(line, length)) {
      case SynodLineBuffer::Item::NONE:
        return true;
      case SynodLineBuffer::Item::HEARTBEAT:
        LOG_VERBOSE("Synod::OnRead(%s): heartbeat received", SocketText(socket).c_str());
        // Only an empty line clears the missed count here; a line with a message does not. The
        // heartbeat is answered with one of our own, and the wait starts over.
        mLastHeartbeatTime = Utils::GetCurrentTimeSeconds();
        mMissedHeartbeats = 0;
        SendHeartbeat();
        SetHeartbeatTimer();
        break;
      case SynodLineBuffer::Item::OVERLONG:
        LOG_ERROR("Synod::OnRead(%s): line longer than the %d-byte buffer, skipped to its end",
                  SocketText(socket).c_str(), static_cast<int>(mReceiveBuffer.Size()));
        break;
      case SynodLineBuffer::Item::LINE:
        // The pointer leads into the receive buffer, which a handler may resize. Next() copies the
        // line before it does anything else.
        Next(line);
        break;
    }
    // Tested after each item, because a handler may have closed or reopened the stream; what is
    // left in the buffer then no longer belongs to this socket.
    if (socket != mTransport) return false;
  }
}

// The range is tested on the signed 64-bit value before the cast, so -1 is refused instead of
// turning into a huge size. The transport's buffer follows only once the receive buffer has
// accepted the size.
void Synod::ResizeBuffers(const char* where, int64_t size) {
  if (size < static_cast<int64_t>(SynodLineBuffer::kMinSize) || size > static_cast<int64_t>(SynodLineBuffer::kMaxSize) ||
      !mReceiveBuffer.Resize(static_cast<size_t>(size))) {
    LOG_WARNING("Synod::%s(): bufferSize %lld refused (allowed %d to %d and not below the %d bytes held), keeping %d",
                where, static_cast<long long>(size), static_cast<int>(SynodLineBuffer::kMinSize),
                static_cast<int>(SynodLineBuffer::kMaxSize), static_cast<int>(mReceiveBuffer.Fill()),
                static_cast<int>(mReceiveBuffer.Size()));
    return;
  }
  if (mTransport) mTransport->ResizeCompressionBuffer(static_cast<int>(size));
}

// Waits for the period plus the configured extra seconds: a period of 30 with 5 extra gives 35,
// and before any hello it is 60 plus 5. The period used is always positive, so the cast cannot
// wrap.
void Synod::SetHeartbeatTimer() {
  const int period = mHeartbeatPeriod > 0 ? mHeartbeatPeriod : kDefaultHeartbeatSeconds;
  const unsigned fudge =
      mConfiguration ? mConfiguration->GetConfigValueAsUInt32(ConfigName::HEARTBEAT_TIMER_FUDGE_SECONDS, 0) : 0;
  std::weak_ptr<Synod> weak = weak_from_this();
  if (!mHeartbeatTimer.Arm(static_cast<uint32_t>(period) + fudge, [weak] {
        if (auto self = weak.lock()) self->HandleHeartbeatTimerFire();
      }))
    LOG_ERROR("Synod::SetHeartbeatTimer(): unable to create heartbeat timer");
}

// With a maximum of 3, the first two silent periods each send a heartbeat and wait again, and the
// third reconnects. With a maximum of 0, or no configuration, the first one reconnects.
void Synod::HandleHeartbeatTimerFire() {
  auto self = shared_from_this();
  // Stops at 255, since a wrap to 0 would make a long silence look like a fresh link.
  if (mMissedHeartbeats < UINT8_MAX) ++mMissedHeartbeats;
  LOG_INFO("Synod::HandleHeartbeatTimerFire(): last heartbeat received %d greater than heartbeat period %d, now %d, "
           "missed %d",
           static_cast<int>(mLastHeartbeatTime), mHeartbeatPeriod, static_cast<int>(Utils::GetCurrentTimeSeconds()),
           static_cast<int>(mMissedHeartbeats));
  const unsigned maximum =
      mConfiguration ? mConfiguration->GetConfigValueAsUInt32(ConfigName::SYNOD_MAX_MISSED_HEARTBEATS, 0) : 0;
  if (mMissedHeartbeats < maximum) {
    SendHeartbeat();
    SetHeartbeatTimer();
    return;
  }
  Close();
  // The missed count is not reset here but in OnOpen, once the new connection is up.
  Open();
}

void Synod::OnClose(std::shared_ptr<WebSocket> socket) {
  LOG_VERBOSE("Synod::OnClose(%s)", SocketText(socket).c_str());
  if (socket != mTransport) return;
  auto self = shared_from_this();
  mReceiveBuffer.Clear();
  // Lines gathered for the lost connection must not reach the next one ahead of its log-in:
  // they go back to the session, which decides what is worth sending after the next one.
  const std::string unsent = mOutgoing.TakeGathered();
  mOutgoing.Clear();
  mHeartbeatTimer.Cancel();
  if (mDelegate == nullptr) return;
  if (!unsent.empty()) mDelegate->OnUnsentLines(unsent);
  if (mDelegate != nullptr) mDelegate->OnLeave(mSessionId, mSessionType, mSessionDeviceId);
}

}  // namespace velto
