#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

// The simulated cloud service (tools/sim/cloud_sim.py) as a child process of a test: started on
// port 0 with its own temporary state, its printed settings exported into this process's
// environment, stopped (SIGTERM) when the object dies. Control requests go through their own
// libcurl handle that trusts only the simulator's CA, independent of the code under test.
namespace velto {
namespace testing {

class CloudSimProcess {
 public:
  CloudSimProcess() = default;
  ~CloudSimProcess() { Stop(); }
  CloudSimProcess(const CloudSimProcess&) = delete;
  CloudSimProcess& operator=(const CloudSimProcess&) = delete;

  // Starts the simulator with |args| and waits (30 s at most) for READY. On success the
  // TAVLO_* settings it printed are set with setenv.
  bool Start(const std::vector<std::string>& args = {}) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    const std::string script = std::string(TAVLO_SOURCE_DIR) + "/tools/sim/cloud_sim.py";
    std::vector<std::string> argv = {"python3", script, "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    mPid = fork();
    if (mPid < 0) return false;
    if (mPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a crashed test
      dup2(pipeFds[1], STDOUT_FILENO);
      std::vector<char*> raw;
      for (auto& arg : argv) raw.push_back(&arg[0]);
      raw.push_back(nullptr);
      execvp("python3", raw.data());
      _exit(127);
    }
    close(pipeFds[1]);
    mOutput = pipeFds[0];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string buffer;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd entry{mOutput, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[1024];
      const ssize_t n = read(mOutput, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (line == "READY") {
          for (const auto& setting : mSettings) {
            const char* old = std::getenv(setting.first.c_str());
            mPreviousEnv.emplace_back(setting.first, old != nullptr, old != nullptr ? old : "");
            setenv(setting.first.c_str(), setting.second.c_str(), 1);
          }
          return true;
        }
        ParseExport(line);
      }
    }
  }

  // Stops the simulator and puts back the environment it replaced (its CA file goes with it).
  void Stop() {
    for (const auto& entry : mPreviousEnv) {
      if (std::get<1>(entry)) {
        setenv(std::get<0>(entry).c_str(), std::get<2>(entry).c_str(), 1);
      } else {
        unsetenv(std::get<0>(entry).c_str());
      }
    }
    mPreviousEnv.clear();
    if (mPid > 0) {
      kill(mPid, SIGTERM);
      int status = 0;
      waitpid(mPid, &status, 0);
      mPid = -1;
    }
    if (mOutput >= 0) {
      close(mOutput);
      mOutput = -1;
    }
  }

  const std::string& Setting(const std::string& name) { return mSettings[name]; }
  const std::string& Url() { return mSettings["TAVLO_API_URL"]; }

  // One control request under /_sim/; returns the HTTP status (0 on a transport error).
  long Control(const char* method, const std::string& name, const std::string& body, std::string* answer = nullptr) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return 0;
    std::string received;
    const std::string url = Url() + "/_sim/" + name;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, mSettings["TAVLO_CA_FILE"].c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    if (std::string(method) == "POST") curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* sink) {
      static_cast<std::string*>(sink)->append(data, size * count);
      return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (answer != nullptr) *answer = received;
    return status;
  }

  // GET /_sim/<name> parsed; nullptr when it fails. The caller releases it with json_object_put.
  json_object* GetJson(const std::string& name) {
    std::string body;
    if (Control("GET", name, "", &body) != 200) return nullptr;
    return json_tokener_parse(body.c_str());
  }

  // The number of API requests the simulator counted for |endpoint|; -1 when unknown.
  int Count(const std::string& endpoint) {
    json_object* state = GetJson("state");
    json_object* counts = nullptr;
    json_object* value = nullptr;
    int result = -1;
    if (state != nullptr && json_object_object_get_ex(state, "counts", &counts) &&
        json_object_object_get_ex(counts, endpoint.c_str(), &value))
      result = json_object_get_int(value);
    json_object_put(state);
    return result;
  }

 private:
  // "export NAME=value", the value possibly single-quoted by the shell quoting of the simulator.
  void ParseExport(const std::string& line) {
    const std::string prefix = "export ";
    if (line.compare(0, prefix.size(), prefix) != 0) return;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return;
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    mSettings[line.substr(prefix.size(), equals - prefix.size())] = value;
  }

  pid_t mPid = -1;
  int mOutput = -1;
  std::map<std::string, std::string> mSettings;
  std::vector<std::tuple<std::string, bool, std::string>> mPreviousEnv;  // name, was set, old value
};

// A test suite sharing one simulator: started before the suite's first test, reset to its
// command line's behaviour before each test, stopped after the suite.
class CloudSimSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sSim = new CloudSimProcess();
    sStarted = sSim->Start();
  }
  static void TearDownTestSuite() {
    delete sSim;
    sSim = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sStarted) << "cloud simulator did not start";
    ASSERT_EQ(sSim->Control("POST", "reset", "{}"), 200);
  }

  static inline CloudSimProcess* sSim = nullptr;
  static inline bool sStarted = false;
};

}  // namespace testing
}  // namespace velto
