#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

// The service side of the secure session (tools/sim/secure_session.py, written apart from the
// hub's code on Python's cryptography) as a child process of a test, driven one command line at
// a time: each command gets one answer line, "ok [hex...]" or "error <text>".
namespace velto {
namespace testing {

class SecureSessionPeer {
 public:
  SecureSessionPeer() = default;
  ~SecureSessionPeer() { Stop(); }
  SecureSessionPeer(const SecureSessionPeer&) = delete;
  SecureSessionPeer& operator=(const SecureSessionPeer&) = delete;

  // |serverKeyPem|: the service's private key file; |hubKeyPem|: the hub's public key file.
  bool Start(const std::string& serverKeyPem, const std::string& hubKeyPem, const std::string& deviceId) {
    signal(SIGPIPE, SIG_IGN);  // a peer that died shows as an empty answer, not a killed test
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) return false;
    const std::string script = std::string(TAVLO_SOURCE_DIR) + "/tools/sim/secure_session.py";
    std::vector<std::string> argv = {"python3",   script,    "--server-key", serverKeyPem,
                                     "--hub-key", hubKeyPem, "--device-id",  deviceId};
    mPid = fork();
    if (mPid < 0) return false;
    if (mPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(toChild[0], STDIN_FILENO);
      dup2(fromChild[1], STDOUT_FILENO);
      std::vector<char*> raw;
      for (auto& arg : argv) raw.push_back(&arg[0]);
      raw.push_back(nullptr);
      execvp("python3", raw.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    mInput = toChild[1];
    mOutput = fromChild[0];
    return ReadLine() == "READY";
  }

  void Stop() {
    if (mInput >= 0) close(mInput);
    mInput = -1;
    if (mPid > 0) {
      kill(mPid, SIGTERM);
      int status = 0;
      waitpid(mPid, &status, 0);
      mPid = -1;
    }
    if (mOutput >= 0) close(mOutput);
    mOutput = -1;
  }

  // Sends one command; returns the answer line ("" when the peer is gone or silent for 30 s).
  std::string Ask(const std::string& line) {
    const std::string text = line + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = write(mInput, text.data() + sent, text.size() - sent);
      if (n <= 0) return "";
      sent += static_cast<size_t>(n);
    }
    return ReadLine();
  }

  // The hex word after "ok" of the answer to |line|; "" for an error answer.
  std::string AskHex(const std::string& line) {
    const std::string answer = Ask(line);
    if (answer.compare(0, 3, "ok ") != 0) return "";
    const size_t end = answer.find(' ', 3);
    return answer.substr(3, end == std::string::npos ? std::string::npos : end - 3);
  }

 private:
  std::string ReadLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      const size_t end = mBuffer.find('\n');
      if (end != std::string::npos) {
        std::string line = mBuffer.substr(0, end);
        mBuffer.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return "";
      pollfd entry{mOutput, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(mOutput, chunk, sizeof(chunk));
      if (n <= 0) return "";
      mBuffer.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t mPid = -1;
  int mInput = -1;
  int mOutput = -1;
  std::string mBuffer;
};

}  // namespace testing
}  // namespace velto
