#include "peripherals/LinuxBluetoothAdapter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"

namespace velto {

namespace {

std::weak_ptr<LinuxBluetoothAdapter> sInstance;
LinuxBluetoothAdapter::PeripheralRoleFactory sPeripheralRoleFactory;

// Enough for every central-role line; longer lines are counted, not stored.
constexpr size_t kMaxTokens = 8;
// Bounds one read callback, so a daemon that never pauses can't starve the rest of the loop
// (the socket's read event fires again while data is left).
constexpr int kMaxReadsPerCallback = 64;
// Connection ids and attributes go back to the daemon as four hex digits.
constexpr uint32_t kMaxWireNumber = 0xFFFF;
constexpr uint32_t kMaxIntNumber = 0x7FFFFFFF;
// What an answer's status reads as when its token is not a hex number: a failure that matches
// none of the daemon's special codes, so the request still ends (as failed) for its caller.
constexpr uint32_t kUnreadableStatus = 0xFFFFFFFF;

const char* CommandName(int command) {
  switch (command) {
    case 1: return "CMD_ADVERTISEMENT";
    case 2: return "CMD_CONNECT";
    case 3: return "CMD_DISCONNECT";
    case 5: return "CMD_DISCOVER";
    case 6: return "CMD_WRITE";
    case 7: return "CMD_READ";
    case 8: return "CMD_SET_NOTIFY";
    case 9: return "CMD_NOTIFICATION";
    case 11: return "CMD_CANCEL_CONNECT";
    default: return "CMD_UNKNOWN";
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One to eight hex digits, nothing else, at most |max|.
bool ParseHexNumber(std::string_view token, uint32_t max, uint32_t& out) {
  if (token.empty() || token.size() > 8) return false;
  uint32_t value = 0;
  for (char c : token) {
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  if (value > max) return false;
  out = value;
  return true;
}

// The status token of an answer, hexadecimal. A token that is no number reads as a failure (and
// is logged) instead of dropping the answer: the caller's request must still end.
uint32_t ReadStatus(const std::string& line, std::string_view token, const char* command) {
  uint32_t status = 0;
  if (ParseHexNumber(token, kMaxIntNumber, status)) return status;
  LOG_ERROR("LinuxBluetoothAdapter::Next(%s): malformed status for command %s, taken as a failure", line.c_str(),
            command);
  return kUnreadableStatus;
}

// An optional sign and one to nine decimal digits.
bool ParseDecimal(std::string_view token, int& out) {
  size_t i = 0;
  bool negative = false;
  if (!token.empty() && (token[0] == '-' || token[0] == '+')) {
    negative = token[0] == '-';
    i = 1;
  }
  if (i == token.size() || token.size() - i > 9) return false;
  int value = 0;
  for (; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
    value = value * 10 + (token[i] - '0');
  }
  out = negative ? -value : value;
  return true;
}

// Two hex digits per byte, either case; an odd length or a stray character (NUL included)
// rejects the whole token rather than losing a nibble.
bool ParseHexData(std::string_view token, std::vector<unsigned char>& out) {
  if (token.size() % 2 != 0) return false;
  out.resize(token.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = HexDigit(token[2 * i]);
    const int low = HexDigit(token[2 * i + 1]);
    if (high < 0 || low < 0) {
      out.clear();
      return false;
    }
    out[i] = static_cast<unsigned char>((high << 4) | low);
  }
  return true;
}

// Splits at every single space (two spaces make an empty token). Returns the token count;
// only the first |max| are stored.
size_t SplitTokens(std::string_view line, std::string_view* tokens, size_t max) {
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t space = line.find(' ', start);
    if (count < max) tokens[count] = line.substr(start, space == std::string_view::npos ? space : space - start);
    ++count;
    if (space == std::string_view::npos) return count;
    start = space + 1;
  }
}

// An address goes back to the daemon as one token of a line.
bool IsSendableAddress(const std::string& address) {
  return !address.empty() && address.find_first_of(std::string(" \n\r\0", 4)) == std::string::npos;
}

std::string Hex4(uint32_t value) { return Utils::Hex(static_cast<int>(value), 4); }

const std::map<std::string, int, std::less<>>& Commands() {
  static const std::map<std::string, int, std::less<>> sCmds = {
      {"adv", 1}, {"con", 2}, {"dis", 3}, {"rsi", 4}, {"kat", 5}, {"wri", 6},
      {"rea", 7}, {"nen", 8}, {"not", 9}, {"deb", 10}, {"can", 11},
  };
  return sCmds;
}

// Until the hub's own peripheral role is wired in, its lines have nowhere to go.
class DefaultPeripheralRole : public IPeripheralRoleHandler {
 public:
  void SetListener(std::shared_ptr<IBlueToothAdapterListener>) override {}
  void WebSocketConnectionChange(bool) override {}
  Status HandleCommand(const std::vector<std::string>& tokens) override {
    LOG_DEBUG("LinuxBluetoothAdapter::DefaultPeripheralRole::HandleCommand(%s): no local peripheral role",
              tokens.empty() ? "" : tokens[0].c_str());
    return Status::NOT_FOUND;
  }
};

}  // namespace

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

std::shared_ptr<LinuxBluetoothAdapter> LinuxBluetoothAdapter::Instance() { return sInstance.lock(); }

LinuxBluetoothAdapter::LinuxBluetoothAdapter(event_base* base, std::shared_ptr<Configuration> configuration,
                                             std::shared_ptr<CommandExecutor> executor)
    : mBase(base),
      mConfiguration(std::move(configuration)),
      mCommandExecutor(std::move(executor)),
      mBuffer(kReceiveBufferSize),
      mPeripheralRole(std::make_shared<DefaultPeripheralRole>()),
      mConnectSettleTimer(base) {
  std::string host;
  std::string port;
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

void LinuxBluetoothAdapter::SetListener(std::shared_ptr<IBlueToothAdapterListener> listener) {
  IBlueToothAdapter::SetListener(listener);
  mPeripheralRole->SetListener(std::move(listener));
}

void LinuxBluetoothAdapter::SetPeripheralRoleHandler(std::shared_ptr<IPeripheralRoleHandler> handler) {
  mPeripheralRole = handler ? std::move(handler) : std::make_shared<DefaultPeripheralRole>();
  mPeripheralRole->SetListener(mListener);
  if (mConnected) mPeripheralRole->WebSocketConnectionChange(true);
}

void LinuxBluetoothAdapter::StartScan() {
  if (mConnected) return;
  mScanRequested = true;
  mSocket->Open();
}

void LinuxBluetoothAdapter::StopScan() {
  // Also while the link is still being set up, or the transport would bring it up anyway.
  if (!mConnected && !mScanRequested) return;
  mScanRequested = false;
  mSocket->Close();
}

bool LinuxBluetoothAdapter::SendLine(const std::string& line) {
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line).push_back('\n');
  return mSocket->Send(data) > 0;
}

bool LinuxBluetoothAdapter::Connect(const std::string& address) {
  LOG_DEBUG("LinuxBluetoothAdapter::Connect(%s):", address.c_str());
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

bool LinuxBluetoothAdapter::CancelConnect(const std::string& address) {
  auto it = std::find(mWaitingList.begin(), mWaitingList.end(), address);
  const bool waiting = it != mWaitingList.end();
  LOG_DEBUG("LinuxBluetoothAdapter::CancelConnect(%s): removed address from waiting list %s", address.c_str(),
            waiting ? "true" : "false");
  if (waiting) {
    mWaitingList.erase(it);
    if (auto listener = mListener) listener->OnConnect(address, Status::CANCELLED);
    return true;
  }
  if (!IsSendableAddress(address)) {
    LOG_ERROR("LinuxBluetoothAdapter::CancelConnect(%s): address can't be sent in a line", address.c_str());
    return false;
  }
  return SendLine("can " + address);
}

Status LinuxBluetoothAdapter::FindConnection(const char* operation, const std::string& address, int& id) const {
  auto it = mAddressSocketMap.find(address);
  if (it == mAddressSocketMap.end()) {
    LOG_ERROR("LinuxBluetoothAdapter::%s(%s): couldn't find address", operation, address.c_str());
    return Status::NOT_CONNECTED;
  }
  id = it->second;
  return Status::OK;
}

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
  return SendLine("kat " + Hex4(id)) ? Status::OK : Status::FAIL;
}

Status LinuxBluetoothAdapter::SetNotify(const std::string& address, unsigned attribute) {
  int id = 0;
  Status status = FindConnection("SetNotify", address, id);
  if (status != Status::OK) return status;
  if (attribute > kMaxWireNumber) {
    LOG_ERROR("LinuxBluetoothAdapter::SetNotify(%s): attribute %u out of range", address.c_str(), attribute);
    return Status::INVALID_PARAM;
  }
  LOG_VERBOSE("LinuxBluetoothAdapter::SetNotify(%s): set notify for attribute %d started on connection id %d",
              address.c_str(), static_cast<int>(attribute), id);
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

int LinuxBluetoothAdapter::ConnectionId(const std::string& address) const {
  auto it = mAddressSocketMap.find(address);
  return it == mAddressSocketMap.end() ? -1 : it->second;
}

// ---- receiving --------------------------------------------------------------------------------

int LinuxBluetoothAdapter::OnRead(std::shared_ptr<WebSocket> socket) {
  auto self = weak_from_this().lock();
  const uint64_t generation = mLinkGeneration;
  int total = 0;
  int result = 0;
  for (int i = 0; i < kMaxReadsPerCallback; ++i) {
    result = socket->Read(mBuffer.data() + mFill, static_cast<unsigned>(mBuffer.size() - mFill));
    if (result <= 0) break;
    mFill += static_cast<size_t>(result);
    total += result;
    // Lines are handled as they complete, so those that came just before a broken read still
    // count.
    ConsumeBuffer();
    if (generation != mLinkGeneration) return 0;  // a callback closed the link
  }
  const std::string fd = std::to_string(socket->GetSocket());
  if (result < 0) {
    LOG_ERROR("LinuxBluetoothAdapter::OnRead(%s): error reading socket %d, data left in buf %d", fd.c_str(), result,
              static_cast<int>(mFill));
    return 1;
  }
  LOG_TRACE("LinuxBluetoothAdapter::OnRead(%s): totalRead=%d", fd.c_str(), total);
  return 0;
}

void LinuxBluetoothAdapter::ProcessReceivedBytes(const char* data, size_t size) {
  auto self = weak_from_this().lock();
  const uint64_t generation = mLinkGeneration;
  while (size > 0) {
    const size_t count = std::min(size, mBuffer.size() - mFill);
    std::memcpy(mBuffer.data() + mFill, data, count);
    mFill += count;
    data += count;
    size -= count;
    ConsumeBuffer();
    if (generation != mLinkGeneration) return;
  }
}

void LinuxBluetoothAdapter::ConsumeBuffer() {
  const uint64_t generation = mLinkGeneration;
  size_t start = 0;
  size_t position = mScanned;
  std::string line;  // one buffer for every line of this read
  while (position < mFill) {
    const void* found = std::memchr(mBuffer.data() + position, '\n', mFill - position);
    if (found == nullptr) break;
    const size_t end = static_cast<size_t>(static_cast<const char*>(found) - mBuffer.data());
    if (mDiscarding) {
      mDiscarding = false;  // the over-long line ends here; the link is in step again
    } else {
      line.assign(mBuffer.data() + start, end - start);
      HandleLine(line);
      if (generation != mLinkGeneration) return;  // the link closed; its buffer is gone
    }
    start = end + 1;
    position = start;
  }
  const size_t remaining = mFill - start;
  if (mDiscarding) {
    mFill = 0;
    mScanned = 0;
    return;
  }
  if (remaining == mBuffer.size()) {
    LOG_ERROR("LinuxBluetoothAdapter::ConsumeBuffer(): line longer than %d bytes dropped",
              static_cast<int>(mBuffer.size()));
    mDiscarding = true;
    mFill = 0;
    mScanned = 0;
    return;
  }
  if (start > 0 && remaining > 0) std::memmove(mBuffer.data(), mBuffer.data() + start, remaining);
  mFill = remaining;
  mScanned = remaining;
}

void LinuxBluetoothAdapter::HandleLine(const std::string& line) {
  if (mSettling) {
    if (mHeldLines.size() >= kMaxHeldLines) {
      LOG_ERROR("LinuxBluetoothAdapter::HandleLine(%s): %d lines already held while a connection settles, line dropped",
                line.c_str(), static_cast<int>(mHeldLines.size()));
      return;
    }
    mHeldLines.push_back(line);
    return;
  }
  Next(line);
}

bool LinuxBluetoothAdapter::LookUpConnection(const std::string& line, std::string_view token, const char* command,
                                             std::string& address) {
  uint32_t id = 0;
  if (!ParseHexNumber(token, kMaxWireNumber, id)) {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): malformed connection id in handling command %s", line.c_str(), command);
    return false;
  }
  auto it = mSocketAddressMap.find(static_cast<int>(id));
  if (it == mSocketAddressMap.end()) {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): unable to find address for socket %d in handling command %s",
              line.c_str(), static_cast<int>(id), command);
    return false;
  }
  address = it->second;
  return true;
}

void LinuxBluetoothAdapter::Next(const std::string& line) {
  if (line.empty()) return;
  auto self = weak_from_this().lock();
  std::string_view tokens[kMaxTokens];
  const size_t count = SplitTokens(line, tokens, kMaxTokens);
  const auto& commands = Commands();
  auto command = commands.find(tokens[0]);
  if (command == commands.end()) {
    HandleUnknownCommand(line);
    return;
  }
  const int number = command->second;
  const char* name = CommandName(number);
  auto badCount = [&] {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): incorrect number of tokens %d for command %s", line.c_str(),
              static_cast<int>(count), name);
  };
  auto malformed = [&](const char* field) {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): malformed %s for command %s", line.c_str(), field, name);
  };
  auto readStatus = [&](std::string_view token) { return ReadStatus(line, token, name); };
  auto listener = mListener;
  std::string address;
  std::vector<unsigned char> data;
  uint32_t attribute = 0;
  uint32_t status = 0;

  switch (static_cast<Command>(number)) {
    case Command::ADVERTISEMENT: {
      int rssi = 0;
      if (count != 4) return badCount();
      if (tokens[1].empty()) return malformed("address");
      if (!ParseHexData(tokens[2], data)) return malformed("data");
      if (!ParseDecimal(tokens[3], rssi)) return malformed("rssi");
      if (listener) listener->OnAdvertisement(std::string(tokens[1]), data, rssi);
      return;
    }
    case Command::CONNECT:
      HandleConnectAnswer(line, tokens, count);
      return;
    case Command::DISCONNECT:
      HandleDisconnectAnswer(line, tokens, count);
      return;
    case Command::RSSI:
      LOG_ERROR("Bad cmd (%s) in recv", line.c_str());
      return;
    case Command::DEBUG_TEXT:
      return;
    case Command::DISCOVER: {
      uint32_t properties = 0;
      if (count != 4 && count != 5) return badCount();
      if (!ParseHexNumber(tokens[2], kMaxIntNumber, status)) return malformed("status");
      if (!ParseHexNumber(tokens[3], kMaxWireNumber, attribute)) return malformed("attribute");
      if (count == 5 && !ParseHexNumber(tokens[4], kMaxIntNumber, properties)) return malformed("properties");
      if (!LookUpConnection(line, tokens[1], name, address)) return;
      if (status != 0) {
        LOG_VERBOSE("LinuxBluetoothAdapter::Next(%s): processing command CMD_DISCOVER, ignoring due to status %d for "
                    "attribute %d",
                    line.c_str(), static_cast<int>(status), static_cast<int>(attribute));
        return;
      }
      if (listener) listener->OnDiscovery(address, attribute, properties, attribute == 0);
      return;
    }
    case Command::WRITE:
      if (count != 4) return badCount();
      if (!ParseHexNumber(tokens[2], kMaxWireNumber, attribute)) return malformed("attribute");
      if (!LookUpConnection(line, tokens[1], name, address)) return;
      status = readStatus(tokens[3]);
      if (listener) listener->OnWrite(address, attribute, status == 0 ? Status::OK : Status::FAIL);
      return;
    case Command::READ:
      if (count < 4) return badCount();
      if (!ParseHexNumber(tokens[2], kMaxWireNumber, attribute)) return malformed("attribute");
      if (!LookUpConnection(line, tokens[1], name, address)) return;
      status = readStatus(tokens[3]);
      // Data that does not decode fails the read instead of dropping the answer.
      if (status == 0 && count >= 5 && !ParseHexData(tokens[4], data)) {
        malformed("data");
        status = kUnreadableStatus;
      }
      if (status != 0) data.clear();
      if (listener) listener->OnRead(address, attribute, data, status == 0 ? Status::OK : Status::FAIL);
      return;
    case Command::SET_NOTIFY:
      if (count != 4) return badCount();
      if (!ParseHexNumber(tokens[2], kMaxWireNumber, attribute)) return malformed("attribute");
      if (!LookUpConnection(line, tokens[1], name, address)) return;
      status = readStatus(tokens[3]);
      if (listener) listener->OnSetNotify(address, attribute, status == 0 ? Status::OK : Status::FAIL);
      return;
    case Command::NOTIFICATION:
      if (count != 4) return badCount();
      if (!ParseHexNumber(tokens[2], kMaxWireNumber, attribute)) return malformed("attribute");
      if (!ParseHexData(tokens[3], data)) return malformed("data");
      if (!LookUpConnection(line, tokens[1], name, address)) return;
      if (listener) listener->OnNotification(address, attribute, data);
      return;
    case Command::CANCEL_CONNECT:
      if (count != 3) return badCount();
      if (tokens[1].empty()) return malformed("address");
      if (!ParseHexNumber(tokens[2], kMaxIntNumber, status)) return malformed("err");
      address.assign(tokens[1]);
      if (status != 0)
        LOG_ERROR("LinuxBluetoothAdapter::Next(%s): error trying to cancel connect to address %s, err %d",
                  line.c_str(), address.c_str(), static_cast<int>(status));
      if (listener) listener->OnConnect(address, Status::CANCELLED);
      return;
  }
}

void LinuxBluetoothAdapter::HandleConnectAnswer(const std::string& line, const std::string_view* tokens,
                                                size_t count) {
  auto listener = mListener;
  if (count != 4) {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): incorrect number of tokens %d for command CMD_CONNECT", line.c_str(),
              static_cast<int>(count));
    // "con f": the daemon refused the most recent connect request outright.
    uint32_t code = 0;
    if (count == 2 && ParseHexNumber(tokens[1], kMaxIntNumber, code) && code == 0xf) {
      if (mLastConnectAddress.empty()) {
        LOG_ERROR("LinuxBluetoothAdapter::Next(%s): connect refused but no connect was requested", line.c_str());
        return;
      }
      if (listener) listener->OnConnect(mLastConnectAddress, Status::NOT_ALLOWED);
    }
    return;
  }
  if (tokens[1].empty()) {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): malformed address for command CMD_CONNECT", line.c_str());
    return;
  }
  const uint32_t status = ReadStatus(line, tokens[2], "CMD_CONNECT");
  const std::string address(tokens[1]);
  if (status == 8) {
    mWaitingList.push_back(address);
    LOG_INFO("LinuxBluetoothAdapter::CMD_CONNECT(%s): added connection request for device to waiting queue, size = %d",
             address.c_str(), static_cast<int>(mWaitingList.size()));
    return;
  }
  if (status == 0 || status == 7) {
    uint32_t id = 0;
    if (!ParseHexNumber(tokens[3], kMaxWireNumber, id)) {
      LOG_ERROR("LinuxBluetoothAdapter::Next(%s): malformed connection id for command CMD_CONNECT", line.c_str());
      return;
    }
    RecordConnection(static_cast<int>(id), address);
    StartSettling(address);
    return;
  }
  if (listener) listener->OnConnect(address, Status::FAIL);
}

void LinuxBluetoothAdapter::HandleDisconnectAnswer(const std::string& line, const std::string_view* tokens,
                                                   size_t count) {
  if (count != 3 && count != 4) {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): incorrect number of tokens %d for command CMD_DISCONNECT",
              line.c_str(), static_cast<int>(count));
    return;
  }
  uint32_t id = 0;
  uint32_t reason = 0;
  if (!ParseHexNumber(tokens[1], kMaxWireNumber, id) ||
      (count == 4 && !ParseHexNumber(tokens[3], kMaxIntNumber, reason))) {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): malformed number for command CMD_DISCONNECT", line.c_str());
    return;
  }
  const uint32_t status = ReadStatus(line, tokens[2], "CMD_DISCONNECT");
  auto it = mSocketAddressMap.find(static_cast<int>(id));
  if (it == mSocketAddressMap.end()) {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): unable to find address for socket %d in handling command "
              "CMD_DISCONNECT",
              line.c_str(), static_cast<int>(id));
  } else {
    const std::string address = it->second;
    mSocketAddressMap.erase(it);
    mAddressSocketMap.erase(address);
    if (auto listener = mListener)
      listener->OnDisconnect(address, status == 0 ? Status::OK : Status::FAIL,
                             count == 4 ? static_cast<int>(reason) : kReasonNone);
  }
  // A clean close frees a slot in the daemon: the oldest busy request may go now.
  if (status == 0) ProcessNextWaitingConnection();
}

void LinuxBluetoothAdapter::HandleUnknownCommand(const std::string& line) {
  std::vector<std::string> tokens;
  Utils::Split(tokens, line, " ");
  auto role = mPeripheralRole;
  const Status status = role ? role->HandleCommand(tokens) : Status::NOT_FOUND;
  if (status != Status::OK)
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): bad cmd in recv status=%s", line.c_str(), StatusToString(status));
}

void LinuxBluetoothAdapter::RecordConnection(int id, const std::string& address) {
  // The two maps must stay mirror images: a reused id or a reconnected address replaces the
  // stale pair instead of leaving half of it behind.
  auto oldId = mAddressSocketMap.find(address);
  if (oldId != mAddressSocketMap.end() && oldId->second != id) mSocketAddressMap.erase(oldId->second);
  auto oldAddress = mSocketAddressMap.find(id);
  if (oldAddress != mSocketAddressMap.end() && oldAddress->second != address)
    mAddressSocketMap.erase(oldAddress->second);
  mAddressSocketMap[address] = id;
  mSocketAddressMap[id] = address;
}

void LinuxBluetoothAdapter::StartSettling(const std::string& address) {
  if (!mClosing) {
    mSettling = true;
    mSettlingAddress = address;
    if (mConnectSettleTimer.ArmMillis(kConnectSettleMillis, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->HandleConnectSettleTimerFire();
        }))
      return;
    mSettling = false;  // no timer: report at once rather than never
    mSettlingAddress.clear();
  }
  if (auto listener = mListener) listener->OnConnect(address, Status::OK);
}

void LinuxBluetoothAdapter::HandleConnectSettleTimerFire() {
  auto self = weak_from_this().lock();
  mSettling = false;
  const std::string address = std::move(mSettlingAddress);
  mSettlingAddress.clear();
  if (auto listener = mListener) listener->OnConnect(address, Status::OK);
  DrainHeldLines();
}

void LinuxBluetoothAdapter::DrainHeldLines() {
  while (!mSettling && !mHeldLines.empty()) {
    const std::string line = std::move(mHeldLines.front());
    mHeldLines.pop_front();
    Next(line);
  }
}

void LinuxBluetoothAdapter::ProcessNextWaitingConnection() {
  while (!mWaitingList.empty()) {
    const std::string address = mWaitingList.front();
    mWaitingList.pop_front();
    LOG_INFO("LinuxBluetoothAdapter::ProcessNextWaitingConnection(): starting connection for waiting device %s, "
             "size = %d",
             address.c_str(), static_cast<int>(mWaitingList.size()));
    if (Connect(address)) return;
    LOG_ERROR("LinuxBluetoothAdapter::ProcessNextWaitingConnection(): error starting connection for waiting device %s",
              address.c_str());
    if (auto listener = mListener) listener->OnConnect(address, Status::FAIL);
  }
}

// ---- link up and down -------------------------------------------------------------------------

void LinuxBluetoothAdapter::OnOpen(std::shared_ptr<WebSocket> socket) {
  auto self = weak_from_this().lock();
  mConnected = true;
  LOG_INFO("LinuxBluetoothAdapter::OnOpen(%s)", std::to_string(socket->GetSocket()).c_str());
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

  ++mLinkGeneration;
  mFill = 0;
  mScanned = 0;
  mDiscarding = false;
  mConnected = false;
  LOG_INFO("LinuxBluetoothAdapter::OnClose(%s)", std::to_string(socket->GetSocket()).c_str());
  std::map<int, std::string> connections;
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
