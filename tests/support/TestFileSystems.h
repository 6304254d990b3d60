#pragma once

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/FileSystem.h"

// File systems for tests of what survives a power cut.
namespace velto {
namespace testing {

// An in-memory file system that keeps apart what the running process sees from what is on
// stable storage, as a pessimistic disk would: written data reach storage only when the file is
// synced, and created, renamed or removed names only when their directory is synced. A power
// cut (PowerCut(), or the step chosen with CutAt) throws away everything not yet on storage and
// fails every later step until Restart(), as a dead process would see it. A step can also just
// fail (FailAt), as a full disk or a read-only remount would.
//
// Steps are the changing operations (write, sync, rename, directory sync, remove), counted from 1;
// reads are no steps. |calls| lists them, e.g. "write /d/session.info.tmp".
class MemoryFileSystem : public FileSystem {
 public:
  int WriteFile(const std::string& path, const unsigned char* data, size_t size, unsigned mode) override {
    int error = 0;
    if (!Step("write " + path, error)) return error;
    auto it = mNames.find(path);
    if (it == mNames.end()) it = mNames.emplace(path, std::make_shared<Inode>()).first;
    // A truncation may reach storage before the data written after it.
    it->second->durable.clear();
    it->second->data.assign(data, data + size);
    it->second->mode = mode;
    return 0;
  }

  int SyncFile(const std::string& path) override {
    int error = 0;
    if (!Step("sync " + path, error)) return error;
    auto it = mNames.find(path);
    if (it == mNames.end()) return ENOENT;
    it->second->durable = it->second->data;
    return 0;
  }

  int Rename(const std::string& from, const std::string& to) override {
    int error = 0;
    if (!Step("rename " + from + " " + to, error)) return error;
    auto it = mNames.find(from);
    if (it == mNames.end()) return ENOENT;
    mNames[to] = it->second;
    mNames.erase(from);
    return 0;
  }

  int SyncDirectory(const std::string& directory) override {
    int error = 0;
    if (!Step("syncdir " + directory, error)) return error;
    for (auto it = mDurableNames.begin(); it != mDurableNames.end();) {
      if (DirectoryOf(it->first) == directory && mNames.count(it->first) == 0)
        it = mDurableNames.erase(it);
      else
        ++it;
    }
    for (const auto& entry : mNames)
      if (DirectoryOf(entry.first) == directory) mDurableNames[entry.first] = entry.second;
    return 0;
  }

  int Remove(const std::string& path) override {
    int error = 0;
    if (!Step("remove " + path, error)) return error;
    return mNames.erase(path) ? 0 : ENOENT;
  }

  int ReadFile(const std::string& path, size_t limit, std::vector<unsigned char>& out) override {
    if (mCut) return EIO;
    auto it = mNames.find(path);
    if (it == mNames.end()) return ENOENT;
    out.assign(it->second->data.begin(),
               it->second->data.begin() + static_cast<long>(std::min(limit, it->second->data.size())));
    return 0;
  }

  // Cuts the power just before step |step| runs (0: never).
  void CutAt(int step) { mCutAt = step; }
  // Step |step| fails with |error| and changes nothing; later steps run (0: none).
  void FailAt(int step, int error) {
    mFailAt = step;
    mFailError = error;
  }
  // Cuts the power now.
  void PowerCut() {
    mCut = true;
    mNames.clear();
    for (const auto& entry : mDurableNames) {
      entry.second->data = entry.second->durable;
      mNames[entry.first] = entry.second;
    }
  }
  // The machine is up again: operations work on what storage held.
  void Restart() {
    mCut = false;
    mCutAt = 0;
    mFailAt = 0;
  }

  // A file already on storage (test setup).
  void Put(const std::string& path, const std::vector<unsigned char>& data) {
    auto inode = std::make_shared<Inode>();
    inode->data = inode->durable = data;
    mNames[path] = inode;
    mDurableNames[path] = inode;
  }
  bool Has(const std::string& path) const { return mNames.count(path) != 0; }
  std::vector<unsigned char> Get(const std::string& path) const {
    auto it = mNames.find(path);
    return it == mNames.end() ? std::vector<unsigned char>() : it->second->data;
  }
  unsigned ModeOf(const std::string& path) const {
    auto it = mNames.find(path);
    return it == mNames.end() ? 0 : it->second->mode;
  }
  int Steps() const { return mSteps; }
  bool IsCut() const { return mCut; }

  std::vector<std::string> calls;

 private:
  struct Inode {
    std::vector<unsigned char> data;     // what the process reads
    std::vector<unsigned char> durable;  // what storage holds
    unsigned mode = 0;
  };

  bool Step(const std::string& call, int& error) {
    if (mCut) {
      error = EIO;
      return false;
    }
    ++mSteps;
    if (mSteps == mCutAt) {
      calls.push_back(call + " (power cut)");
      PowerCut();
      error = EIO;
      return false;
    }
    if (mSteps == mFailAt) {
      calls.push_back(call + " (failed)");
      error = mFailError;
      return false;
    }
    calls.push_back(call);
    return true;
  }

  std::map<std::string, std::shared_ptr<Inode>> mNames;
  std::map<std::string, std::shared_ptr<Inode>> mDurableNames;
  int mSteps = 0;
  int mCutAt = 0;
  int mFailAt = 0;
  int mFailError = EIO;
  bool mCut = false;
};

// The real file system with every call recorded, and one step that can be made to fail: for
// checking the order of writes, syncs and renames of code that also reads the disk directly.
class RecordingFileSystem : public FileSystem {
 public:
  int WriteFile(const std::string& path, const unsigned char* data, size_t size, unsigned mode) override {
    int error = 0;
    return Step("write " + path, error) ? mReal->WriteFile(path, data, size, mode) : error;
  }
  int SyncFile(const std::string& path) override {
    int error = 0;
    return Step("sync " + path, error) ? mReal->SyncFile(path) : error;
  }
  int Rename(const std::string& from, const std::string& to) override {
    int error = 0;
    return Step("rename " + from + " " + to, error) ? mReal->Rename(from, to) : error;
  }
  int SyncDirectory(const std::string& directory) override {
    int error = 0;
    return Step("syncdir " + directory, error) ? mReal->SyncDirectory(directory) : error;
  }
  int Remove(const std::string& path) override {
    int error = 0;
    return Step("remove " + path, error) ? mReal->Remove(path) : error;
  }
  int ReadFile(const std::string& path, size_t limit, std::vector<unsigned char>& out) override {
    return mReal->ReadFile(path, limit, out);
  }

  // The first call whose text starts with |prefix| fails with |error| (e.g. "rename ", EXDEV);
  // several may be set.
  void FailFirst(const std::string& prefix, int error) { mFailures.push_back({prefix, error}); }

  std::vector<std::string> calls;

 private:
  bool Step(const std::string& call, int& error) {
    for (auto it = mFailures.begin(); it != mFailures.end(); ++it) {
      if (call.compare(0, it->first.size(), it->first) != 0) continue;
      error = it->second;
      mFailures.erase(it);
      calls.push_back(call + " (failed)");
      return false;
    }
    calls.push_back(call);
    return true;
  }

  std::shared_ptr<FileSystem> mReal = FileSystem::Posix();
  std::vector<std::pair<std::string, int>> mFailures;
};

}  // namespace testing
}  // namespace velto
