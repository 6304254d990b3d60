#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Runs tools/sim/ble_daemon_sim.py (the simulated local BLE daemon) as a child process for one
// test and talks to its JSON-line control port. The daemon listens on 127.0.0.1, port 0; point
// OSTREL_HOST/OSTREL_PORT at Port(). Control calls answer at once (none waits for the hub), so
// a test pumps its own loop between them.
// Test programs are compiled with TAVLO_SOURCE_DIR; the default argument picks it up there.
#ifdef TAVLO_SOURCE_DIR
#define VELTO_BLE_SIM_SOURCE_DIR TAVLO_SOURCE_DIR
#else
#define VELTO_BLE_SIM_SOURCE_DIR ""
#endif

namespace velto {
class Configuration;
namespace testing {

class BleDaemonSim {
 public:
  // |arguments| are passed to the simulator after the port options. |sourceDir| is the
  // checkout holding tools/sim/ ("" : the TAVLO_SOURCE_DIR environment variable, else ".").
  explicit BleDaemonSim(const std::vector<std::string>& arguments = {},
                        const std::string& sourceDir = VELTO_BLE_SIM_SOURCE_DIR);
  ~BleDaemonSim();
  BleDaemonSim(const BleDaemonSim&) = delete;
  BleDaemonSim& operator=(const BleDaemonSim&) = delete;

  // False when the simulator failed to start; Error() says why.
  bool Ok() const { return mPort > 0 && mControl >= 0; }
  const std::string& Error() const { return mError; }
  int Port() const { return mPort; }
  // Gives |config| its defaults and points its OSTREL_HOST/OSTREL_PORT at this daemon.
  void Configure(Configuration& config) const;

  // Sends one control command (a JSON object without the newline) and returns the reply line,
  // or "" when the control channel failed.
  std::string Command(const std::string& json);
  // True when the reply says "ok": true.
  bool Call(const std::string& json);

  bool HubConnected();
  int HubConnects();
  // Lines the hub sent, in order.
  std::vector<std::string> Received();
  bool ClearReceived() { return Call(R"({"cmd":"clear_received"})"); }
  // Sends lines (each gets "\n") in one write.
  bool SendLines(const std::vector<std::string>& lines);
  bool SendLine(const std::string& line) { return SendLines({line}); }
  // Sends |data| exactly as given (latin-1 bytes), in one write.
  bool SendRaw(const std::string& data);
  // |json| is a peripheral object as in the simulator's README.
  bool AddPeripheral(const std::string& json);
  bool Advertise() { return Call(R"({"cmd":"advertise"})"); }
  // Answer for the next con line: "busy", "refuse" or a status number as text.
  bool ConAnswer(const std::string& answer);
  bool FailNext(const std::string& op, int status);
  bool SetNextId(int id);
  bool Notify(const std::string& address, unsigned attribute, const std::string& hex);
  // A daemon-initiated "dis" line for |address|; reason < 0 sends none.
  bool DisconnectPeripheral(const std::string& address, int status, int reason);
  bool Drop() { return Call(R"({"cmd":"drop"})"); }

 private:
  bool ReadLine(int fd, std::string& line, int timeoutMillis);

  pid_t mPid = -1;
  int mStdout = -1;
  int mControl = -1;
  int mPort = 0;
  std::string mControlBuffer;
  std::string mError;
};

}  // namespace testing
}  // namespace velto
