/*
 * Turns the hub's Bluetooth requests into text lines on a socket to the BLE daemon and reports the
 * link's state back. Create() joins the socket, its delegate and the peripheral role; StartScan()
 * opens the link, and OnOpen and OnClose pass its changes to the listener and the role. Requests
 * on an open connection look up its id by address in one of two mirrored maps, write numbers as
 * hex and leave through SendLine(). Success there means only that the line was handed to the
 * socket. OnClose empties both maps, so later requests answer NOT_CONNECTED until a connection is
 * entered again.
 */
#include "peripherals/LinuxBluetoothAdapter.h"

#include <cstring>
#include <utility>

#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/DaemonLineTokens.h"

namespace velto {

using namespace daemonline;

namespace {

// Weak, so Instance() never keeps an adapter alive; it names the adapter created last.
std::weak_ptr<LinuxBluetoothAdapter> sInstance;
// Read only in Create(), so a factory set later leaves an existing adapter's role as it is.
LinuxBluetoothAdapter::PeripheralRoleFactory sPeripheralRoleFactory;

// Until the hub's own peripheral role is wired in, its lines have nowhere to go.
class DefaultPeripheralRole : public IPeripheralRoleHandler {
 public:
  void SetListener(std::shared_ptr<IBlueToothAdapterListener>) override {}
  void WebSocketConnectionChange(bool) override {}
  // Answers NOT_FOUND for every line, the interface's result for an unknown word. An empty token
  // list is allowed, hence the guard in the log call.
  Status HandleCommand(const std::vector<std::string>& tokens) override {
    LOG_DEBUG("LinuxBluetoothAdapter::DefaultPeripheralRole::HandleCommand(%s): no local peripheral role",
              tokens.empty() ? "" : tokens[0].c_str());
    return Status::NOT_FOUND;
  }
};

}  // namespace

// Passes socket events to the adapter. The adapter owns this delegate, so a strong reference back
// would form a cycle and neither would be destroyed. Each lock() also holds the adapter for the
// length of the call; once it is gone, events are dropped and OnRead returns 0.
class LinuxBluetoothAdapter::SocketDelegate : public IWebSocketDelegate {
 public:
  explicit SocketDelegate(std::weak_ptr<LinuxBluetoothAdapter> adapter) : mAdapter(std::move(adapter)) {}
  int OnRead(std::shared_ptr<WebSocket> socket) override {
    if (auto adapter = mAdapter.lock()) return adapter->OnRead(std::move(socket));
    return 0;
  }
  void OnOpen(std::shared_ptr<WebSocket> socket) override {
    if (auto adapter = mAdapter.lock()) adapter->OnOpen(std::move(socket));
  }
  void OnClose(std::shared_ptr<WebSocket> socket) override {
    if (auto adapter = mAdapter.lock()) adapter->OnClose(std::move(socket));
  }

 private:
  std::weak_ptr<LinuxBluetoothAdapter> mAdapter;
};

std::shared_ptr<IBlueToothAdapter> IBlueToothAdapter::Create(event_base* base,
                                                             std::shared_ptr<Configuration> configuration,
                                                             std::shared_ptr<CommandExecutor> executor) {
  return LinuxBluetoothAdapter::Create(base, std::move(configuration), std::move(executor));
}

void LinuxBluetoothAdapter::SetPeripheralRoleFactory(PeripheralRoleFactory factory) {
  sPeripheralRoleFactory = std::move(factory);
}

// The delegate needs a weak pointer to the adapter, which exists only once make_shared has
// returned, so this wiring can't move into the constructor. |configuration| is copied, not moved,
// into the adapter because the role factory still needs it. A factory that returns null leaves the
// default role in place.
std::shared_ptr<LinuxBluetoothAdapter> LinuxBluetoothAdapter::Create(event_base* base,
                                                                     std::shared_ptr<Configuration> configuration,
                                                                     std::shared_ptr<CommandExecutor> executor) {
  auto adapter = std::make_shared<LinuxBluetoothAdapter>(base, configuration, std::move(executor));
  adapter->mSocketDelegate = std::make_shared<SocketDelegate>(adapter);
  adapter->mSocket->SetDelegate(adapter->mSocketDelegate);
  if (sPeripheralRoleFactory) {
    if (auto role = sPeripheralRoleFactory(adapter->mSocket, configuration)) adapter->mPeripheralRole = std::move(role);
  }
  sInstance = adapter;
  return adapter;
}

// Null before the first Create() and after the last created adapter is destroyed.
std::shared_ptr<LinuxBluetoothAdapter> LinuxBluetoothAdapter::Instance() { return sInstance.lock(); }

LinuxBluetoothAdapter::LinuxBluetoothAdapter(event_base* base, std::shared_ptr<Configuration> configuration,
                                             std::shared_ptr<CommandExecutor> executor)
    : mBase(base),
      mConfiguration(std::move(configuration)),
      mCommandExecutor(std::move(executor)),
      mBuffer(new char[kReceiveBufferSize]),
      mPeripheralRole(std::make_shared<DefaultPeripheralRole>()),
      mConnectSettleTimer(base) {
  std::string host;
  std::string port;
  // Tests the member, since the parameter has already been moved from. With no configuration, host
  // and port stay empty and the socket is created all the same.
  if (mConfiguration) {
    (void)mConfiguration->GetConfigValue(ConfigName::OSTREL_HOST, host);
    (void)mConfiguration->GetConfigValue(ConfigName::OSTREL_PORT, port);
  }
  mSocket = WebSocket::Create(mBase, mConfiguration, host, port, WebSocket::Encryption::NONE,
                              WebSocket::Compression::NONE);
}

LinuxBluetoothAdapter::~LinuxBluetoothAdapter() {
  // The delegate can no longer reach us here, so the close notifies nobody.
  if (mSocket) {
    mSocket->Close();
    mSocket->SetDelegate(nullptr);
  }
}

// The base takes a copy and the role gets the same listener, so SetListener(nullptr) reaches both
// holders.
void LinuxBluetoothAdapter::SetListener(std::shared_ptr<IBlueToothAdapterListener> listener) {
  IBlueToothAdapter::SetListener(listener);
  mPeripheralRole->SetListener(std::move(listener));
}

void LinuxBluetoothAdapter::SetPeripheralRoleHandler(std::shared_ptr<IPeripheralRoleHandler> handler) {
  // Null brings back the default role, because the calls below and SetListener() use the pointer
  // unchecked.
  mPeripheralRole = handler ? std::move(handler) : std::make_shared<DefaultPeripheralRole>();
  mPeripheralRole->SetListener(mListener);
  // A handler installed while the link is up has missed OnOpen, so it is told here.
  if (mConnected) mPeripheralRole->WebSocketConnectionChange(true);
}

void LinuxBluetoothAdapter::StartScan() {
  if (mConnected) return;
  // Stays set after OnClose, so a StopScan() that follows a lost link still reaches Close().
  mScanRequested = true;
  mSocket->Open();
}

void LinuxBluetoothAdapter::StopScan() {
  // Also while the link is still being set up, or the transport would bring it up anyway.
  if (!mConnected && !mScanRequested) return;
  mScanRequested = false;
  mSocket->Close();
}

// Line and terminator go out in a single Send(). A result of zero or less counts as refused.
// Callers must keep line breaks out of |line|, since one would start a second command.
bool LinuxBluetoothAdapter::SendLine(const std::string& line) {
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line).push_back('\n');
  return mSocket->Send(data) > 0;
}

bool LinuxBluetoothAdapter::Connect(const std::string& address) {
  LOG_DEBUG("LinuxBluetoothAdapter::Connect(%s):", address.c_str());
  // A space would add a token: "con A B" reads as three tokens instead of two.
  if (!IsSendableAddress(address)) {
    LOG_ERROR("LinuxBluetoothAdapter::Connect(%s): address can't be sent in a line", address.c_str());
    return false;
  }
  // Remembered only once the line left: a later "con f" refusal belongs to a request the
  // daemon actually saw.
  if (!SendLine("con " + address)) return false;
  mLastConnectAddress = address;
  return true;
}

// Doesn't check that an attempt is pending, and leaves mLastConnectAddress as it was.
bool LinuxBluetoothAdapter::CancelConnect(const std::string& address) {
  if (!IsSendableAddress(address)) {
    LOG_ERROR("LinuxBluetoothAdapter::CancelConnect(%s): address can't be sent in a line", address.c_str());
    return false;
  }
  LOG_DEBUG("LinuxBluetoothAdapter::CancelConnect(%s):", address.c_str());
  return SendLine("can " + address);
}

void LinuxBluetoothAdapter::ForgetConnection(const std::string& address) {
  auto it = mAddressSocketMap.find(address);
  if (it == mAddressSocketMap.end()) return;
  LOG_INFO("LinuxBluetoothAdapter::ForgetConnection(%s): connection id %d forgotten", address.c_str(), it->second);
  // The id is read through |it|, so this erase has to come before the one that invalidates |it|.
  // Both maps must lose the entry together. Nothing is sent to the daemon.
  mSocketAddressMap.erase(it->second);
  mAddressSocketMap.erase(it);
}

// |id| is written only on OK; |operation| serves just the log line.
Status LinuxBluetoothAdapter::FindConnection(const char* operation, const std::string& address, int& id) const {
  auto it = mAddressSocketMap.find(address);
  if (it == mAddressSocketMap.end()) {
    LOG_ERROR("LinuxBluetoothAdapter::%s(%s): couldn't find address", operation, address.c_str());
    return Status::NOT_CONNECTED;
  }
  id = it->second;
  return Status::OK;
}

// False means either no known connection or a refused send. The map entries stay here, so the
// address still resolves after the request.
bool LinuxBluetoothAdapter::Disconnect(const std::string& address) {
  int id = 0;
  if (FindConnection("Disconnect", address, id) != Status::OK) return false;
  LOG_VERBOSE("LinuxBluetoothAdapter::Disconnect(%s): disconnect started on connection id %d", address.c_str(), id);
  return SendLine("dis " + Hex4(id));
}

Status LinuxBluetoothAdapter::DiscoverServices(const std::string& address) {
  int id = 0;
  Status status = FindConnection("DiscoverServices", address, id);
  if (status != Status::OK) return status;
  LOG_DEBUG("LinuxBluetoothAdapter::DiscoverServices(%s): service discovery started on connection id %d",
            address.c_str(), id);
  // Connection id 18 goes out as "kat 0012".
  return SendLine("kat " + Hex4(id)) ? Status::OK : Status::FAIL;
}

Status LinuxBluetoothAdapter::SetNotify(const std::string& address, unsigned attribute) {
  int id = 0;
  Status status = FindConnection("SetNotify", address, id);
  if (status != Status::OK) return status;
  // Four hex digits hold at most 65535; 65536 would need a fifth. The connection is looked up
  // first, so an unknown address gives NOT_CONNECTED even with a bad attribute.
  if (attribute > kMaxWireNumber) {
    LOG_ERROR("LinuxBluetoothAdapter::SetNotify(%s): attribute %u out of range", address.c_str(), attribute);
    return Status::INVALID_PARAM;
  }
  LOG_VERBOSE("LinuxBluetoothAdapter::SetNotify(%s): set notify for attribute %d started on connection id %d",
              address.c_str(), static_cast<int>(attribute), id);
  // Connection 3 and attribute 37 give "nen 0003 0025 0001". The last number is fixed at 1, so
  // this method can't ask for anything else.
  return SendLine("nen " + Hex4(id) + " " + Hex4(attribute) + " " + Hex4(1)) ? Status::OK : Status::FAIL;
}

Status LinuxBluetoothAdapter::Read(const std::string& address, unsigned attribute) {
  int id = 0;
  Status status = FindConnection("Read", address, id);
  if (status != Status::OK) return status;
  if (attribute > kMaxWireNumber) {
    LOG_ERROR("LinuxBluetoothAdapter::Read(%s): attribute %u out of range", address.c_str(), attribute);
    return Status::INVALID_PARAM;
  }
  LOG_VERBOSE("LinuxBluetoothAdapter::Read(%s): read started for attribute %d on connection id %d", address.c_str(),
              static_cast<int>(attribute), id);
  return SendLine("rea " + Hex4(id) + " " + Hex4(attribute)) ? Status::OK : Status::FAIL;
}

// The data travels as one hex token at the end of the line. Its length isn't checked here, so any
// size limit is the caller's to keep.
Status LinuxBluetoothAdapter::Write(const std::string& address, unsigned attribute,
                                    const std::vector<unsigned char>& data) {
  int id = 0;
  Status status = FindConnection("Write", address, id);
  if (status != Status::OK) return status;
  if (attribute > kMaxWireNumber) {
    LOG_ERROR("LinuxBluetoothAdapter::Write(%s): attribute %u out of range", address.c_str(), attribute);
    return Status::INVALID_PARAM;
  }
  LOG_VERBOSE("LinuxBluetoothAdapter::Write(%s): write started for attribute %d on connection id %d", address.c_str(),
              static_cast<int>(attribute), id);
  return SendLine("wri " + Hex4(id) + " " + Hex4(attribute) + " " + Utils::Data2Hex(data)) ? Status::OK
                                                                                             : Status::FAIL;
}

void LinuxBluetoothAdapter::Unavailable(const std::string&) {}

void LinuxBluetoothAdapter::RebootDetected(const std::string&) {}

// Unlike FindConnection(), a miss is not logged. -1 can't be mistaken for an id, as the wire form
// has no negative numbers.
int LinuxBluetoothAdapter::ConnectionId(const std::string& address) const {
  auto it = mAddressSocketMap.find(address);
  return it == mAddressSocketMap.end() ? -1 : it->second;
}

// ---- link up and down -------------------------------------------------------------------------

void LinuxBluetoothAdapter::OnOpen(std::shared_ptr<WebSocket> socket) {
  // Holds the adapter until the method returns, even if a callback below drops the last outside
  // reference.
  auto self = weak_from_this().lock();
  // Set before the callbacks, so a StartScan() made from one of them returns at once.
  mConnected = true;
  mReadHeld = false;  // a new connection reads from the start
  LOG_INFO("LinuxBluetoothAdapter::OnOpen(%s)", std::to_string(socket->GetSocket()).c_str());
  // The local copy keeps the listener alive should it replace itself through SetListener() during
  // the call.
  if (auto listener = mListener) listener->OnBluetoothStateChange(true);
  if (auto role = mPeripheralRole) role->WebSocketConnectionChange(true);
}

void LinuxBluetoothAdapter::OnClose(std::shared_ptr<WebSocket> socket) {
  auto self = weak_from_this().lock();
  // Lines that arrived before the link went down still happened: report the settling
  // connection and the held lines first, so the disconnects below come after them.
  mClosing = true;
  if (mSettling) {
    mConnectSettleTimer.Cancel();
    HandleConnectSettleTimerFire();
  } else {
    DrainHeldLines();
  }
  mClosing = false;

  // Raised after the held lines are reported but before the listener hears of the loss, so
  // whatever those callbacks start already sees the new number.
  ++mLinkGeneration;
  mFill = 0;
  mScanned = 0;
  mDiscarding = false;
  // Must be false before the listener is called, or a StartScan() from its callback would return
  // without reopening the link.
  mConnected = false;
  mReadHeld = false;
  LOG_INFO("LinuxBluetoothAdapter::OnClose(%s)", std::to_string(socket->GetSocket()).c_str());
  std::map<int, std::string> connections;
  // Both maps are emptied before anyone is told: a request made inside OnDisconnect finds no
  // connection, and changes to the members can't upset the loop. With ids 3 and 7 open, the
  // listener gets OnDisconnect for 3, then 7, then the state change.
  connections.swap(mSocketAddressMap);
  mAddressSocketMap.clear();
  auto listener = mListener;
  if (listener) {
    for (const auto& entry : connections)
      listener->OnDisconnect(entry.second, Status::CONNECTION_FAILED, kReasonLinkDown);
    listener->OnBluetoothStateChange(false);
  }
  if (auto role = mPeripheralRole) role->WebSocketConnectionChange(false);
}

}  // namespace velto
