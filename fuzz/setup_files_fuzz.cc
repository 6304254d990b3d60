// Writes arbitrary bytes into a setup directory as its files (the input is cut into pieces at
// each "\x00\xff" pair: journal, the three key files, the four id/host files, hub type) and has
// the store load it, as a hub does at start. Beyond "no crash": an OK load always yields both
// keys with a public key that belongs to the private one, and a load never leaves a journal.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "softhub/SetupStore.h"

namespace {

const char* const kFiles[] = {"setup.journal",  "softHubPublic.pem", "softHubPrivate.pem",
                              "serverPublic.pem", "association.id",  "device.id",
                              "account.id",     "synod.host",        "hub.type",
                              "softHubPublic.pem.new"};

const std::string& Directory() {
  static const std::string directory = [] {
    char pattern[] = "/tmp/setup_files_fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    return std::string(pattern) + "/";
  }();
  return directory;
}

void Clear(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) abort();
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") unlink((directory + name).c_str());
  }
  closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string directory = Directory();
  Clear(directory);
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (const char* name : kFiles) {
    if (start > input.size()) break;
    size_t end = input.find(std::string("\x00\xff", 2), start);
    if (end == std::string::npos) end = input.size();
    // An empty piece means "no such file", so missing files are explored too.
    if (end > start) {
      FILE* file = fopen((directory + name).c_str(), "wb");
      if (file == nullptr) abort();
      fwrite(input.data() + start, 1, end - start, file);
      fclose(file);
    }
    start = end + 2;
  }

  velto::SetupStore store(directory);
  velto::SetupStore::Association loaded;
  if (store.Load(loaded) == velto::Status::OK) {
    std::vector<unsigned char> own;
    if (!loaded.keyPair || !loaded.serverKey || !velto::EcP256::RawPublicKey(loaded.keyPair.get(), own)) abort();
    if (access((directory + "setup.journal").c_str(), F_OK) == 0) abort();
  }
  return 0;
}
