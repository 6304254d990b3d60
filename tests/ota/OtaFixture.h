#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "ota/DeviceUpdater.h"
#include "core/Utils.h"
#include "ota/DeviceInfo.h"
#include "ota/IDeviceUpdater.h"
#include "support/HubSynodFakes.h"

// Neighbours of the firmware updater for tests, journalling into one list like the session
// fakes do: a peripheral manager that can say which devices speak transfer version 2, a product
// that records the images it is handed, a delegate and a host callback that record progress and
// errors, and a private working folder.
namespace velto {
namespace testing {

class OtaPeripheralManager : public FakePeripheralManager {
 public:
  explicit OtaPeripheralManager(Journal* journal) : FakePeripheralManager(journal) {}
  Status SupportsOTAV2(const std::string& id, bool& output) override {
    output = version2.count(id) != 0;
    return Status::OK;
  }
  std::set<std::string> version2;
};

class OtaProduct : public FakeProduct {
 public:
  explicit OtaProduct(Journal* journal) : FakeProduct(journal), mJournal(journal) {}
  void LocalOtaComplete(const std::vector<unsigned char>& header, const std::string& path) override {
    mJournal->push_back("LocalOtaComplete " + std::to_string(header.size()) + " " + path);
  }

 private:
  Journal* mJournal;
};

inline std::string ProgressEntry(unsigned state, const std::string& id, unsigned offset, unsigned total) {
  return "Progress " + std::to_string(state) + " " + id + " " + std::to_string(offset) + " " + std::to_string(total);
}

class RecordingDelegate : public IDeviceUpdaterDelegate {
 public:
  explicit RecordingDelegate(Journal* journal) : mJournal(journal) {}
  void OnOTAError(const std::string& id, Status status, unsigned attribute) override {
    mJournal->push_back("Error " + id + " " + StatusToString(status) + " " + std::to_string(attribute));
  }
  void OnOTAProgress(unsigned state, const std::string& id, unsigned offset, unsigned total) override {
    mJournal->push_back(ProgressEntry(state, id, offset, total));
  }

 private:
  Journal* mJournal;
};

// Stands in for the host application's progress callback.
class RecordingCallback {
 public:
  explicit RecordingCallback(Journal* journal) : mJournal(journal) {}
  void OtaStatus(unsigned state, const std::string& id, unsigned offset, unsigned total) {
    mJournal->push_back("Host" + ProgressEntry(state, id, offset, total));
  }
  HostProgressHook Hook() {
    return [this](unsigned state, const std::string& id, unsigned offset, unsigned total) {
      OtaStatus(state, id, offset, total);
    };
  }

 private:
  Journal* mJournal;
};

// A private 0700 folder, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tavlo-ota-XXXXXX";
    mPath = mkdtemp(pattern) != nullptr ? std::string(pattern) + "/" : std::string();
  }
  ~TempDir() {
    for (const auto& name : Names()) unlink((mPath + name).c_str());
    rmdir(mPath.c_str());
  }
  const std::string& Path() const { return mPath; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* dir = opendir(mPath.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
  }

 private:
  std::string mPath;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

// |size| bytes that differ from packet to packet (no two 16-byte packets alike).
inline std::string TestImage(size_t size, unsigned seed = 1) {
  std::string image(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (auto& c : image) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return image;
}

inline std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

inline std::vector<unsigned char> LE32Bytes(uint32_t value) {
  std::vector<unsigned char> out(4);
  Utils::LE32(value, out.data());
  return out;
}

// "Write <id> <attribute> <hex> " entries for a version 1 data packet.
inline std::string V1PacketEntry(const std::string& id, const std::string& image, uint32_t offset,
                                 unsigned size = 16) {
  auto packet = LE32Bytes(offset);
  const std::string data = image.substr(offset, size);
  packet.insert(packet.end(), data.begin(), data.end());
  return "Write " + id + " 65024 " + Utils::Data2Hex(packet) + " ";
}

}  // namespace testing
}  // namespace velto
