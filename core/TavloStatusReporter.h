#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/StatusRecord.h"
#include "core/Timer.h"

struct event_base;

// Keeps the running hub's status record (core/StatusRecord.h) up to date: gathers it from the
// cloud sessions, the peripheral manager and a peripheral activity listener, and writes it to
// the data directory at start, every period and a last time ("stopped") at shutdown. Part of
// the facade's run loop. Main loop thread only.
namespace velto {

class Configuration;
class HubSynod;
class IBlueToothAdapter;
class PeripheralActivity;
class PeripheralManager;

class TavloStatusReporter : public std::enable_shared_from_this<TavloStatusReporter> {
 public:
  static constexpr unsigned kDefaultPeriodSeconds = 5;

  struct Sources {
    std::shared_ptr<Configuration> configuration;
    std::shared_ptr<IBlueToothAdapter> adapter;
    std::shared_ptr<PeripheralManager> peripheralManager;
    // The cloud sessions by account id, at the moment of the call.
    std::function<std::map<std::string, std::shared_ptr<HubSynod>>()> sessions;
  };

  // |directory| ends with "/"; empty: nothing is written. |base| outlives the reporter.
  static std::shared_ptr<TavloStatusReporter> Create(event_base* base, Sources sources, std::string directory,
                                                     unsigned periodSeconds);
  TavloStatusReporter(event_base* base, Sources sources, std::string directory, unsigned periodSeconds);
  TavloStatusReporter(const TavloStatusReporter&) = delete;
  TavloStatusReporter& operator=(const TavloStatusReporter&) = delete;

  // Hooks the activity listener to the peripheral manager, writes the first record and arms
  // the period.
  void Start();
  // Writes the last record (state "stopped") and unhooks the listener.
  void Stop();

  // The record as it stands now.
  HubStatus Collect() const;

  // TAVLO_STATUS_SECONDS when it holds a number from 1 to 3600, else kDefaultPeriodSeconds.
  static unsigned PeriodFromEnvironment();
  // The data directory of a run: SOFT_HUB_SETUP_PATH, else PROFILE_PATH, with a trailing "/".
  static std::string DirectoryOf(const Configuration& configuration);

 private:
  void WriteNow(const char* state);
  void HandleTimerFire();

  Sources mSources;
  std::string mDirectory;
  unsigned mPeriodSeconds;
  std::shared_ptr<PeripheralActivity> mActivity;
  Timer mTimer;
  int64_t mStartedMillis = 0;
  int64_t mStartedSteadyMillis = 0;
  std::string mAssociationId;
  std::string mState = "running";
  // The last write failed: logged once until a write succeeds again.
  bool mFailing = false;
};

}  // namespace velto
