#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/WebSocket.h"
#include "core/Timer.h"
#include "peripherals/IBlueToothAdapter.h"
#include "peripherals/IPeripheralRoleHandler.h"

// Line-protocol link to the local BLE daemon over a plain TCP WebSocket: every request goes out
// as one "\n"-ended line of space-separated tokens, every answer and event comes back the same
// way. The daemon names open connections by small ids; the link keeps the id <-> address maps
// and passes lines of the hub's own peripheral role to an IPeripheralRoleHandler. It keeps no
// queue of its own: a busy answer goes back to the listener, whose admission decides when to
// ask again.
//
// Main loop thread only. Create through IBlueToothAdapter::Create (or Create here).
namespace velto {

class LinuxBluetoothAdapter : public IBlueToothAdapter,
                              public std::enable_shared_from_this<LinuxBluetoothAdapter> {
 public:
  // The receive buffer: a line longer than this is dropped (with an ERROR) up to its "\n".
  static constexpr size_t kReceiveBufferSize = 65536;
  // A new connection is reported no earlier than this after the daemon's answer: the daemon
  // needs the time before it takes requests on the connection.
  static constexpr uint64_t kConnectSettleMillis = 150;
  // Lines held while a new connection settles. The socket is not read during the pause, so
  // what is held stays within one read; past this count advertisements (which repeat) are
  // dropped with an ERROR. Answers and notifications are always kept: a lost "dis" would leave
  // a device connected that the daemon has closed.
  static constexpr size_t kMaxHeldLines = 1024;

  // Builds the local peripheral role for a new adapter from the daemon socket and the
  // configuration. Set once by the composition root before Create; without it (or when it
  // returns null) a default handler logs each such line and answers NOT_FOUND.
  using PeripheralRoleFactory = std::function<std::shared_ptr<IPeripheralRoleHandler>(
      std::shared_ptr<WebSocket> socket, std::shared_ptr<Configuration> configuration)>;
  static void SetPeripheralRoleFactory(PeripheralRoleFactory factory);

  static std::shared_ptr<LinuxBluetoothAdapter> Create(event_base* base, std::shared_ptr<Configuration> configuration,
                                                       std::shared_ptr<CommandExecutor> executor);
  // The adapter made by the last Create, while it lives.
  static std::shared_ptr<LinuxBluetoothAdapter> Instance();

  // Use Create(): the socket delegate needs shared_from_this.
  LinuxBluetoothAdapter(event_base* base, std::shared_ptr<Configuration> configuration,
                        std::shared_ptr<CommandExecutor> executor);
  ~LinuxBluetoothAdapter() override;
  LinuxBluetoothAdapter(const LinuxBluetoothAdapter&) = delete;
  LinuxBluetoothAdapter& operator=(const LinuxBluetoothAdapter&) = delete;

  void SetListener(std::shared_ptr<IBlueToothAdapterListener> listener) override;
  void StartScan() override;
  void StopScan() override;
  bool Connect(const std::string& address) override;
  bool CancelConnect(const std::string& address) override;
  bool Disconnect(const std::string& address) override;
  void ForgetConnection(const std::string& address) override;
  Status DiscoverServices(const std::string& address) override;
  Status SetNotify(const std::string& address, unsigned attribute) override;
  Status Read(const std::string& address, unsigned attribute) override;
  Status Write(const std::string& address, unsigned attribute, const std::vector<unsigned char>& data) override;
  void Unavailable(const std::string& address) override;
  void RebootDetected(const std::string& address) override;
  bool DiscoverAfterEveryConnect() override { return false; }
  unsigned MaxNumberOfSimultaneousConnections() override { return 8; }
  bool SerializeConnectionOperations() override { return true; }

  // Replaces the peripheral-role handler (and gives it the listener; when the link is up it is
  // told so at once). nullptr restores the default handler.
  void SetPeripheralRoleHandler(std::shared_ptr<IPeripheralRoleHandler> handler);
  std::shared_ptr<IPeripheralRoleHandler> GetPeripheralRoleHandler() const { return mPeripheralRole; }
  // The daemon socket, shared with the peripheral role.
  std::shared_ptr<WebSocket> GetSocket() const { return mSocket; }

  // Feeds received bytes through the same framing as the socket path: complete lines are
  // handled, a partial line waits for the rest. For tools that have no socket (fuzzing,
  // benchmarks); the socket path calls the same code.
  void ProcessReceivedBytes(const char* data, size_t size);
  // Handles one line without its "\n" (held back while a new connection settles).
  void HandleLine(const std::string& line);

  // State for diagnostics and tests.
  bool IsConnected() const { return mConnected; }
  size_t BufferedBytes() const { return mFill; }
  bool IsSettlingConnection() const { return mSettling; }
  // The daemon socket is not being read: a new connection settles, or the listener has not yet
  // handled the events of the last read.
  bool IsReadHeld() const { return mReadHeld; }
  size_t HeldLineCount() const { return mHeldLines.size(); }
  // The daemon's id of the open connection to |address|, -1 when there is none.
  int ConnectionId(const std::string& address) const;

 private:
  // The socket keeps its delegate alive; this forwarder lets it do so without keeping the
  // adapter (which owns the socket) alive in a cycle.
  class SocketDelegate;
  friend class SocketDelegate;

  enum class Command : int {
    ADVERTISEMENT = 1,
    CONNECT = 2,
    DISCONNECT = 3,
    RSSI = 4,
    DISCOVER = 5,
    WRITE = 6,
    READ = 7,
    SET_NOTIFY = 8,
    NOTIFICATION = 9,
    DEBUG_TEXT = 10,
    CANCEL_CONNECT = 11,
  };

  int OnRead(std::shared_ptr<WebSocket> socket);
  void OnOpen(std::shared_ptr<WebSocket> socket);
  void OnClose(std::shared_ptr<WebSocket> socket);

  // Cuts complete lines out of the receive buffer and handles them; drops an over-long line.
  void ConsumeBuffer();
  // Dispatches one line by its first word.
  void Next(const std::string& line);
  void HandleConnectAnswer(const std::string& line, const std::string_view* tokens, size_t count);
  void HandleDisconnectAnswer(const std::string& line, const std::string_view* tokens, size_t count);
  void HandleUnknownCommand(const std::string& line);
  // The address of connection |token|; logs and returns false when the token is malformed or
  // the id is not open.
  bool LookUpConnection(const std::string& line, std::string_view token, const char* command,
                        std::string& address);

  void StartSettling(const std::string& address);
  void HandleConnectSettleTimerFire();
  // Handles held lines in order until empty or another connection starts settling.
  void DrainHeldLines();
  // Pauses reading the daemon socket while a connection settles or the listener still holds
  // events of an earlier read; resumes it once neither is the case.
  void UpdateReading();
  void HandleEventsHandled();
  void RecordConnection(int id, const std::string& address);

  bool SendLine(const std::string& line);
  // NOT_CONNECTED (logged with |operation|) when |address| has no open connection.
  Status FindConnection(const char* operation, const std::string& address, int& id) const;

  event_base* mBase;
  std::shared_ptr<Configuration> mConfiguration;
  std::shared_ptr<CommandExecutor> mCommandExecutor;  // kept for the platform; the link needs none
  std::shared_ptr<WebSocket> mSocket;
  std::shared_ptr<SocketDelegate> mSocketDelegate;
  // Left uninitialised: its pages become resident only as far as the daemon's lines reach.
  std::unique_ptr<char[]> mBuffer;
  size_t mFill = 0;
  std::vector<unsigned char> mAdvertisementData;  // reused by every advertisement line
  std::string mAdvertisementAddress;              // likewise
  // Bytes at the start of the buffer already searched for "\n".
  size_t mScanned = 0;
  // Set while the rest of an over-long line is skipped.
  bool mDiscarding = false;
  bool mConnected = false;
  // Between StartScan and StopScan: the transport connects and reconnects on its own.
  bool mScanRequested = false;
  // Counts link closes, so a loop over received data stops when a callback closed the link.
  uint64_t mLinkGeneration = 0;
  std::shared_ptr<IPeripheralRoleHandler> mPeripheralRole;
  std::string mLastConnectAddress;
  std::map<std::string, int> mAddressSocketMap;
  std::map<int, std::string> mSocketAddressMap;

  // A new connection settles for kConnectSettleMillis before OnConnect; lines that arrive
  // meanwhile are held and handled after it, in order.
  Timer mConnectSettleTimer;
  bool mSettling = false;
  std::string mSettlingAddress;
  std::deque<std::string> mHeldLines;
  // While the link closes, held work is finished at once instead of waiting for the timer.
  bool mClosing = false;
  // Reading is paused; the listener has been asked to say when its events are handled.
  bool mReadHeld = false;
  bool mAwaitingListener = false;
};

}  // namespace velto
