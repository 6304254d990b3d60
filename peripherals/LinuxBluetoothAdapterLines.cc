/*
 * Turns bytes from the daemon socket into listener calls. OnRead and ProcessReceivedBytes fill one
 * buffer, ConsumeBuffer cuts it at each "\n", and HandleLine passes a line to Next or queues it
 * while a new connection settles. Next parses the tokens and calls the listener; connect and
 * disconnect answers also update the id and address maps in which later lines are looked up. A
 * successful connect answer starts the settling pause, whose timer reports the connection, drains
 * the queued lines in order and reconsiders reading. A listener callback may close the link, so
 * the loops over received data compare mLinkGeneration as they go.
 */
#include "peripherals/LinuxBluetoothAdapter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/Configuration.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "peripherals/DaemonLineTokens.h"

// The receiving half of the daemon link: bytes to lines, lines to listener calls, and the lines
// held back while a new connection settles.
namespace velto {

using namespace daemonline;

// One read per callback, at most one buffer: its events reach the listener together, and the
// next read waits until the listener has handled them (UpdateReading). The socket's read event
// fires again while data is left.
int LinuxBluetoothAdapter::OnRead(std::shared_ptr<WebSocket> socket) {
  auto self = weak_from_this().lock();
  const uint64_t generation = mLinkGeneration;
  // The space asked for is not zero: ConsumeBuffer leaves mFill below kReceiveBufferSize, because
  // a full buffer without a "\n" is thrown away there.
  const int result = socket->Read(mBuffer.get() + mFill, static_cast<unsigned>(kReceiveBufferSize - mFill));
  if (result > 0) {
    mFill += static_cast<size_t>(result);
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
  LOG_TRACE("LinuxBluetoothAdapter::OnRead(%s): totalRead=%d", fd.c_str(), result);
  UpdateReading();
  return 0;
}

// The listener is asked only when no connection settles and no earlier request is outstanding. If
// it answers true, the socket stays paused until its callback arrives through HandleEventsHandled.
// Without a listener, only settling can hold the socket.
void LinuxBluetoothAdapter::UpdateReading() {
  if (!mConnected) return;
  if (!mSettling && !mAwaitingListener) {
    auto listener = mListener;
    mAwaitingListener = listener && listener->DeferUntilEventsHandled([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->HandleEventsHandled();
    });
  }
  const bool hold = mSettling || mAwaitingListener;
  if (hold == mReadHeld) return;
  mReadHeld = hold;
  mSocket->SetReadPaused(hold);
}

// The flag has to fall before UpdateReading runs, or the listener would not be asked again and the
// socket would stay paused.
void LinuxBluetoothAdapter::HandleEventsHandled() {
  mAwaitingListener = false;
  UpdateReading();
}

// Feeds the input in pieces that fit the free space: 70000 bytes into an empty buffer go in as
// 65536 and then, if the first piece ended on a "\n", 4464. When a callback closes the link, the
// rest is abandoned.
void LinuxBluetoothAdapter::ProcessReceivedBytes(const char* data, size_t size) {
  auto self = weak_from_this().lock();
  const uint64_t generation = mLinkGeneration;
  while (size > 0) {
    const size_t count = std::min(size, kReceiveBufferSize - mFill);
    std::memcpy(mBuffer.get() + mFill, data, count);
    mFill += count;
    data += count;
    size -= count;
    ConsumeBuffer();
    if (generation != mLinkGeneration) return;
  }
}

// With "dis 1 0\nco" in the buffer, the "\n" at offset 7 ends the first line and "co" moves to the
// front. mFill and mScanned both become 2, so the next search starts behind "co" instead of going
// over it again.
void LinuxBluetoothAdapter::ConsumeBuffer() {
  const auto heldListener = mListener;  // the callers hold the adapter
  const uint64_t generation = mLinkGeneration;
  size_t start = 0;
  size_t position = mScanned;
  std::string line;  // one buffer for every line of this read
  while (position < mFill) {
    const void* found = std::memchr(mBuffer.get() + position, '\n', mFill - position);
    if (found == nullptr) break;
    const size_t end = static_cast<size_t>(static_cast<const char*>(found) - mBuffer.get());
    if (mDiscarding) {
      mDiscarding = false;  // the over-long line ends here; the link is in step again
    } else {
      line.assign(mBuffer.get() + start, end - start);
      HandleLine(line);
      if (generation != mLinkGeneration) return;  // the link closed; its buffer is gone
    }
    start = end + 1;
    position = start;
  }
  const size_t remaining = mFill - start;
  // Still inside an over-long line: the leftover bytes belong to it, so they are thrown away until
  // a "\n" turns mDiscarding off.
  if (mDiscarding) {
    mFill = 0;
    mScanned = 0;
    return;
  }
  // Only possible with start at 0, so the whole buffer is one unfinished line. The longest line
  // that gets through is 65535 bytes plus its "\n".
  if (remaining == kReceiveBufferSize) {
    LOG_ERROR("LinuxBluetoothAdapter::ConsumeBuffer(): line longer than %d bytes dropped",
              static_cast<int>(kReceiveBufferSize));
    mDiscarding = true;
    mFill = 0;
    mScanned = 0;
    return;
  }
  if (start > 0 && remaining > 0) std::memmove(mBuffer.get(), mBuffer.get() + start, remaining);
  mFill = remaining;
  mScanned = remaining;
}

// Lines that follow a connect answer in the same read are queued here too, so the listener hears
// of the connection before it hears of its traffic.
void LinuxBluetoothAdapter::HandleLine(const std::string& line) {
  if (!mSettling) {
    Next(line);
    return;
  }
  if (mHeldLines.size() >= kMaxHeldLines && line.compare(0, 4, "adv ") == 0) {
    LOG_ERROR("LinuxBluetoothAdapter::HandleLine(%s): %d lines already held while a connection settles, "
              "advertisement dropped",
              line.c_str(), static_cast<int>(mHeldLines.size()));
    return;
  }
  mHeldLines.push_back(line);
}

// The id is parsed as hex, so token "1f" looks up connection 31. On false |address| is untouched
// and the failure is already logged, so callers just return.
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

// Callers hold the adapter and the listener for the whole run of lines (a listener may drop
// either), so a line costs no reference counting of its own.
void LinuxBluetoothAdapter::Next(const std::string& line) {
  if (line.empty()) return;
  std::string_view tokens[kMaxTokens];
  const size_t count = SplitTokens(line, tokens, kMaxTokens);
  const int number = CommandNumber(tokens[0]);
  // Number 0 means the first word is not one of the link's own commands; the line then goes to the
  // peripheral role.
  if (number == 0) {
    HandleUnknownCommand(line);
    return;
  }
  const char* name = CommandName(number);
  auto badCount = [&] {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): incorrect number of tokens %d for command %s", line.c_str(),
              static_cast<int>(count), name);
  };
  auto malformed = [&](const char* field) {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): malformed %s for command %s", line.c_str(), field, name);
  };
  auto readStatus = [&](std::string_view token) { return ReadStatus(line, token, name); };
  // The raw pointer relies on the hold that ConsumeBuffer and DrainHeldLines take, so a new path
  // into Next needs one too. It may be null, hence the check before each call.
  IBlueToothAdapterListener* const listener = mListener.get();
  std::string address;
  std::vector<unsigned char> data;
  uint32_t attribute = 0;
  uint32_t status = 0;

  switch (static_cast<Command>(number)) {
    case Command::ADVERTISEMENT: {
      int rssi = 0;
      if (count != 4) return badCount();
      if (tokens[1].empty()) return malformed("address");
      // The one buffer every advertisement is decoded into (taken out while in use).
      std::vector<unsigned char> advertisement = std::move(mAdvertisementData);
      if (!ParseHexData(tokens[2], advertisement)) return malformed("data");
      if (!ParseDecimal(tokens[3], rssi)) return malformed("rssi");
      // The address too goes in a buffer kept from line to line (it is longer than a short string).
      mAdvertisementAddress.assign(tokens[1]);
      if (listener) listener->OnAdvertisement(mAdvertisementAddress, advertisement, rssi);
      // Hands the storage back so the next advertisement reuses its capacity. While the listener
      // ran the member was empty, so a nested advertisement could not overwrite the data in use.
      mAdvertisementData = std::move(advertisement);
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
    // The properties token is optional and counts as 0 when absent. A non-zero status ends here
    // without a listener call; attribute 0 is passed on with the last argument true.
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
    // Without a readable attribute and an open connection there is nothing to report against, so
    // the answer is dropped. Otherwise the listener is told whatever the status: OK for 0, FAIL
    // for the rest. SET_NOTIFY works the same way.
    case Command::WRITE:
      if (count != 4) return badCount();
      if (!ParseHexNumber(tokens[2], kMaxWireNumber, attribute)) return malformed("attribute");
      if (!LookUpConnection(line, tokens[1], name, address)) return;
      status = readStatus(tokens[3]);
      if (listener) listener->OnWrite(address, attribute, status == 0 ? Status::OK : Status::FAIL);
      return;
    // Tokens after the fifth are ignored. Status 0 with only four tokens is a successful read of
    // no data.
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
    // The listener gets CANCELLED whatever the err value; a non-zero one is logged as well.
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

// A full answer is command, address, status and hex connection id: "con A 0 1f" records id 31 for
// A and starts settling. Success is therefore reported by StartSettling or its timer, not here;
// the other outcomes call OnConnect directly.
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
    // Busy: the peripheral manager's admission holds the request until a connection closes.
    LOG_INFO("LinuxBluetoothAdapter::CMD_CONNECT(%s): daemon busy, connection request goes back to the manager",
             address.c_str());
    if (listener) listener->OnConnect(address, Status::BUSY);
    return;
  }
  // Status 7 is taken as connected just like 0. Both need a readable id, since later lines name
  // the connection by it alone.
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

// Three tokens are enough; the optional fourth is a hex reason, so "13" is reported as 19. For an
// id that is not open the listener is not called.
void LinuxBluetoothAdapter::HandleDisconnectAnswer(const std::string& line, const std::string_view* tokens,
                                                   size_t count) {
  if (count != 3 && count != 4) {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): incorrect number of tokens %d for command CMD_DISCONNECT",
              line.c_str(), static_cast<int>(count));
    return;
  }
  uint32_t id = 0;
  if (!ParseHexNumber(tokens[1], kMaxWireNumber, id)) {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): malformed connection id in handling command CMD_DISCONNECT",
              line.c_str());
    return;
  }
  // The connection is gone whatever the reason says: an unreadable reason is reported as none.
  int reason = kReasonNone;
  uint32_t code = 0;
  if (count == 4) {
    if (ParseHexNumber(tokens[3], kMaxIntNumber, code)) {
      reason = static_cast<int>(code);
    } else {
      LOG_ERROR("LinuxBluetoothAdapter::Next(%s): malformed reason for command CMD_DISCONNECT, reported as none",
                line.c_str());
    }
  }
  const uint32_t status = ReadStatus(line, tokens[2], "CMD_DISCONNECT");
  auto it = mSocketAddressMap.find(static_cast<int>(id));
  if (it == mSocketAddressMap.end()) {
    LOG_ERROR("LinuxBluetoothAdapter::Next(%s): unable to find address for socket %d in handling command "
              "CMD_DISCONNECT",
              line.c_str(), static_cast<int>(id));
  } else {
    // Copied because the erase destroys the string. Both maps are updated before the callback, so
    // a listener that reconnects or asks for the id no longer finds the closed connection.
    const std::string address = it->second;
    mSocketAddressMap.erase(it);
    mAddressSocketMap.erase(address);
    if (auto listener = mListener)
      listener->OnDisconnect(address, status == 0 ? Status::OK : Status::FAIL, reason);
  }
}

// The local copy keeps the handler alive if it is replaced while it handles the line. Any answer
// but OK, or having no handler, ends in an error log.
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
  // If A had id 5 and now gets 3, the entry for 5 goes; if 3 belonged to B, B's entry goes too.
  // The same pair arriving again erases nothing.
  if (oldId != mAddressSocketMap.end() && oldId->second != id) mSocketAddressMap.erase(oldId->second);
  auto oldAddress = mSocketAddressMap.find(id);
  if (oldAddress != mSocketAddressMap.end() && oldAddress->second != address)
    mAddressSocketMap.erase(oldAddress->second);
  mAddressSocketMap[address] = id;
  mSocketAddressMap[id] = address;
}

// Normally this only starts the pause and OnConnect follows from the timer. While the link closes,
// or when the timer cannot be armed, OnConnect is called before this returns.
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

// The order matters. mSettling falls first, or DrainHeldLines would do nothing; OnConnect precedes
// the held lines, which may already concern this connection; reading is reconsidered last, since a
// held connect answer may have begun another pause.
void LinuxBluetoothAdapter::HandleConnectSettleTimerFire() {
  auto self = weak_from_this().lock();
  mSettling = false;
  const std::string address = std::move(mSettlingAddress);
  mSettlingAddress.clear();
  if (auto listener = mListener) listener->OnConnect(address, Status::OK);
  DrainHeldLines();
  UpdateReading();
}

// With two successful connect answers held, the first starts a new pause and ends the loop. The
// second waits for that timer, still ahead of newer lines, which join at the back.
void LinuxBluetoothAdapter::DrainHeldLines() {
  const auto heldListener = mListener;  // the callers hold the adapter
  while (!mSettling && !mHeldLines.empty()) {
    const std::string line = std::move(mHeldLines.front());
    mHeldLines.pop_front();
    Next(line);
  }
}


}  // namespace velto
