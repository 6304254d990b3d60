/*
 * Starts a Python simulator as a child process, learns its two ports from its standard output,
 * then drives it over a loopback TCP socket with one JSON object per line. The constructor must
 * get through spawn, port lines, READY and connect before control calls work. Each control method
 * builds a command, and Command() writes it and blocks for one reply line, which Call() or a
 * status reader then decodes. Start-up output and control replies share one line reader and its
 * buffer. The destructor asks the child to quit, reaps it and closes what is still open.
 */
#include "support/BleDaemonSim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/Configuration.h"

extern char** environ;

namespace velto {
namespace testing {

namespace {

// Safety nets for a broken simulator, never timing guesses.
constexpr int kStartMillis = 30000;
constexpr int kReplyMillis = 30000;

// An environment variable set to an empty string counts as unset, so the result is never empty and
// a path can be appended directly.
std::string SourceDir(const std::string& given) {
  if (!given.empty()) return given;
  const char* env = std::getenv("TAVLO_SOURCE_DIR");
  if (env != nullptr && *env != '\0') return env;
  return ".";
}

// Takes over the caller's reference. The text json-c returns belongs to the object, so it is
// copied before the put frees it. Plain style adds no line breaks, which keeps a command on one
// line.
std::string ToJson(json_object* object) {
  std::string text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
  json_object_put(object);
  return text;
}

// Returns null for an empty or malformed reply and also for valid JSON that is not an object, so
// callers can look up keys after a single null check. The caller must put a non-null result.
json_object* ParseReply(const std::string& reply) {
  json_object* object = json_tokener_parse(reply.c_str());
  if (object != nullptr && !json_object_is_type(object, json_type_object)) {
    json_object_put(object);
    return nullptr;
  }
  return object;
}

}  // namespace

BleDaemonSim::BleDaemonSim(const std::vector<std::string>& arguments, const std::string& sourceDir) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    mError = "pipe failed";
    return;
  }
  const std::string script = SourceDir(sourceDir) + "/tools/sim/ble_daemon_sim.py";
  // Port 0 lets the system pick free ports, so the real numbers have to be read back from the
  // child's output.
  std::vector<std::string> args = {"python3", script, "--port", "0", "--control-port", "0"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers refer to the strings inside args, so args must not change or go away before the
  // spawn call.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  // Returns the error number itself instead of setting errno, which is why the message below
  // formats the return value.
  const int spawned = posix_spawnp(&mPid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that exits early gives end of file on the read
  // end. Otherwise the start-up loop would sit out its whole deadline.
  close(pipeFds[1]);
  mStdout = pipeFds[0];
  if (spawned != 0) {
    mPid = -1;
    mError = std::string("spawning python3 failed: ") + strerror(spawned);
    return;
  }

  std::string buffer;
  int controlPort = 0;
  int port = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMillis);
  while (true) {
    std::string line;
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // Each read gets only the time that remains, so many lines cannot stretch the total: if the
    // first takes 12000 ms, the next may wait 18000. After a failure here mPid stays set, and the
    // destructor still reaps the child.
    if (left <= 0 || !ReadLine(mStdout, line, left)) {
      mError = "simulator did not start: " + script;
      return;
    }
    // Matches only at the start of the line, and the offset skips the prefix: "PORT 4711" yields
    // 4711. The order of the two port lines does not matter as long as both precede READY.
    if (line.rfind("PORT ", 0) == 0) port = std::atoi(line.c_str() + 5);
    if (line.rfind("CONTROL ", 0) == 0) controlPort = std::atoi(line.c_str() + 8);
    if (line == "READY") break;
  }
  // Drops output that arrived behind READY, which would otherwise be taken for the first control
  // reply.
  mControlBuffer.clear();
  mControl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(controlPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (mControl < 0 || connect(mControl, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    mError = "control connect failed";
    if (mControl >= 0) close(mControl);
    // Back to -1 so that Command() refuses to send and the destructor does not close the
    // descriptor twice.
    mControl = -1;
    return;
  }
  // Set last, so Ok() is false after every earlier return.
  mPort = port;
}

BleDaemonSim::~BleDaemonSim() {
  if (mControl >= 0) {
    (void)Command(R"({"cmd":"quit"})");
    close(mControl);
  }
  // The guard matters because waitpid and kill give -1 a wider meaning: any child, and every
  // process that may be signalled.
  if (mPid > 0) {
    // Give it the safety deadline to exit by itself, then make sure.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Zero means still running. Both a reaped child and an error end the loop.
    while (waitpid(mPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(mPid, SIGKILL);
        // Blocks until the killed child is reaped, so no zombie stays behind in the test process.
        waitpid(mPid, &status, 0);
        break;
      }
      // No descriptors are passed, so this is just a 5 ms sleep between checks.
      poll(nullptr, 0, 5);
    }
  }
  if (mStdout >= 0) close(mStdout);
}

// Looks in the buffer before polling, because one read can bring several lines: "PORT 1\nREADY\n"
// returns "PORT 1" and leaves "READY\n" for the next call. On timeout or end of file it returns
// false and an incomplete line stays buffered.
bool BleDaemonSim::ReadLine(int fd, std::string& line, int timeoutMillis) {
  // |fd| is the stdout pipe during start-up, the control socket afterwards; both buffers are
  // the same member since start-up ends before the first control call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (true) {
    const size_t newline = mControlBuffer.find('\n');
    if (newline != std::string::npos) {
      line = mControlBuffer.substr(0, newline);
      mControlBuffer.erase(0, newline + 1);
      return true;
    }
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) return false;
    mControlBuffer.append(chunk, static_cast<size_t>(n));
  }
}

// The newline ends the command, so |json| must not contain one itself. An empty return covers a
// closed channel, a failed send and a missing reply alike.
std::string BleDaemonSim::Command(const std::string& json) {
  if (mControl < 0) return "";
  std::string data = json + "\n";
  size_t sent = 0;
  while (sent < data.size()) {
    // send() may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = send(mControl, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  if (!ReadLine(mControl, reply, kReplyMillis)) return "";
  return reply;
}

void BleDaemonSim::Configure(Configuration& config) const {
  // Defaults go in first so they cannot replace the host and port set next.
  config.SetupDefaults();
  config.SetConfigValue(ConfigName::OSTREL_HOST, "127.0.0.1");
  config.SetConfigValue(ConfigName::OSTREL_PORT, std::to_string(mPort));
}

bool BleDaemonSim::Call(const std::string& json) {
  json_object* reply = ParseReply(Command(json));
  if (reply == nullptr) return false;
  json_object* ok = nullptr;
  // The looked-up value is borrowed from the reply, so it is read before the reply is put.
  const bool result = json_object_object_get_ex(reply, "ok", &ok) && json_object_get_boolean(ok);
  json_object_put(reply);
  return result;
}

// False also when the status command itself failed, so it does not prove that the hub is
// disconnected.
bool BleDaemonSim::HubConnected() {
  json_object* reply = ParseReply(Command(R"({"cmd":"status"})"));
  if (reply == nullptr) return false;
  json_object* value = nullptr;
  const bool result = json_object_object_get_ex(reply, "hub_connected", &value) && json_object_get_boolean(value);
  json_object_put(reply);
  return result;
}

// Returns -1 when there is no usable reply or no such key, which keeps a failure apart from a real
// count of 0.
int BleDaemonSim::HubConnects() {
  json_object* reply = ParseReply(Command(R"({"cmd":"status"})"));
  if (reply == nullptr) return -1;
  json_object* value = nullptr;
  const int result = json_object_object_get_ex(reply, "hub_connects", &value) ? json_object_get_int(value) : -1;
  json_object_put(reply);
  return result;
}

// An empty result means either that nothing was received or that the command failed.
std::vector<std::string> BleDaemonSim::Received() {
  std::vector<std::string> lines;
  json_object* reply = ParseReply(Command(R"({"cmd":"received"})"));
  if (reply == nullptr) return lines;
  json_object* array = nullptr;
  if (json_object_object_get_ex(reply, "lines", &array) && json_object_is_type(array, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(array); ++i) {
      json_object* item = json_object_array_get_idx(array, i);
      // The explicit length keeps zero bytes inside a line.
      lines.emplace_back(json_object_get_string(item), static_cast<size_t>(json_object_get_string_len(item)));
    }
  }
  json_object_put(reply);
  return lines;
}

bool BleDaemonSim::SendLines(const std::vector<std::string>& lines) {
  json_object* command = json_object_new_object();
  json_object_object_add(command, "cmd", json_object_new_string("send"));
  json_object* array = json_object_new_array();
  for (const auto& line : lines) json_object_array_add(array, json_object_new_string_len(line.data(), static_cast<int>(line.size())));
  // Adding hands the array's reference to the command, so the single put in ToJson() frees the
  // whole tree.
  json_object_object_add(command, "lines", array);
  return Call(ToJson(command));
}

bool BleDaemonSim::SendRaw(const std::string& data) {
  json_object* command = json_object_new_object();
  json_object_object_add(command, "cmd", json_object_new_string("send_raw"));
  json_object_object_add(command, "data", json_object_new_string_len(data.data(), static_cast<int>(data.size())));
  return Call(ToJson(command));
}

bool BleDaemonSim::AddPeripheral(const std::string& json) {
  // The text is spliced in unparsed, so it must be a complete JSON value on one line.
  return Call(R"({"cmd":"add_peripheral","peripheral":)" + json + "}");
}

bool BleDaemonSim::ConAnswer(const std::string& answer) {
  json_object* command = json_object_new_object();
  json_object_object_add(command, "cmd", json_object_new_string("con_answer"));
  json_object_object_add(command, "answer", json_object_new_string(answer.c_str()));
  return Call(ToJson(command));
}

bool BleDaemonSim::FailNext(const std::string& op, int status) {
  json_object* command = json_object_new_object();
  json_object_object_add(command, "cmd", json_object_new_string("fail_next"));
  json_object_object_add(command, "op", json_object_new_string(op.c_str()));
  json_object_object_add(command, "status", json_object_new_int(status));
  return Call(ToJson(command));
}

bool BleDaemonSim::SetNextId(int id) {
  json_object* command = json_object_new_object();
  json_object_object_add(command, "cmd", json_object_new_string("set_next_id"));
  json_object_object_add(command, "id", json_object_new_int(id));
  return Call(ToJson(command));
}

bool BleDaemonSim::Notify(const std::string& address, unsigned attribute, const std::string& hex) {
  json_object* command = json_object_new_object();
  json_object_object_add(command, "cmd", json_object_new_string("notify"));
  json_object_object_add(command, "address", json_object_new_string(address.c_str()));
  json_object_object_add(command, "attribute", json_object_new_int(static_cast<int>(attribute)));
  json_object_object_add(command, "data", json_object_new_string(hex.c_str()));
  return Call(ToJson(command));
}

bool BleDaemonSim::DisconnectPeripheral(const std::string& address, int status, int reason) {
  json_object* command = json_object_new_object();
  json_object_object_add(command, "cmd", json_object_new_string("disconnect"));
  json_object_object_add(command, "address", json_object_new_string(address.c_str()));
  json_object_object_add(command, "status", json_object_new_int(status));
  // A reason of 0 is still sent. Only a negative one leaves the key out.
  if (reason >= 0) json_object_object_add(command, "reason", json_object_new_int(reason));
  return Call(ToJson(command));
}

}  // namespace testing
}  // namespace velto
