#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "core/Configuration.h"

// The pieces of the executable's start-up that hubMain strings together: the command line, the
// wait for internet access, the hardware description and the configuration overrides. All of
// it runs on the process's main thread before any hub component exists, so messages go to
// standard output and standard error, never to the logger.
namespace velto {
namespace app {

struct CommandLine {
  bool setupOnly = false;       // -c
  std::string dataDirectory;    // -d, always with a trailing "/" when set
  bool enterprise = false;      // -e
  std::string ostrelHost;       // -h
  std::string ignored;          // -j, accepted for compatibility and never read
  std::string ostrelPort;       // -p
};

// Written to standard output as three separate writes.
void PrintUsage();

// Reads the arguments after the program name. Returns false (after printing the usage text)
// on an unknown option letter, a lone "-", an option that needs a value but is the last
// argument, or an empty data directory. Words without a leading "-" print the usage text and
// are skipped.
bool ParseCommandLine(int argc, const char** argv, CommandLine& out);

// libcurl write callback: appends |size| * |count| bytes to |sink|, a std::string. The
// parameter types are libcurl's own, so libcurl calls it through the exact type it expects.
size_t writefunc(void* data, size_t size, size_t count, void* sink);

// Fetches |url| until libcurl completes a transfer (the HTTP status does not matter). Each
// failure is reported on standard error and followed by |pause|; there is no attempt limit.
// Returns the number of failed attempts. When no curl handle can be made it returns at once.
using PauseFunction = std::function<void()>;
unsigned WaitForInternet(const std::string& url, const PauseFunction& pause);

// "/usr/bin/lsb_release -a" output followed by the kernel release and machine lines. When the
// release program cannot be run the text holds the two kernel lines only.
std::string GetHWInfo(const std::string& releaseProgram = "/usr/bin/lsb_release");

// The overrides the executable hands to the run loop.
std::map<ConfigName, std::string> BuildOverrides(const CommandLine& commandLine, const std::string& hardwareInfo);

// The association store's hub type for the executable: 4 for an enterprise hub, 0 otherwise.
int SetupHubType(const std::map<ConfigName, std::string>& overrides);

// Parses a TCP port number (1..65535, decimal digits only).
bool IsValidPort(const std::string& text);

}  // namespace app
}  // namespace velto
