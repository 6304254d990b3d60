// The connection admission on its own, between a scripted radio and recording requesters, on
// the manual clock. Each case is a script of steps; what the radio was asked and what the
// requesters heard are compared as text.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "peripherals/ConnectionAdmission.h"
#include "tests/peripherals/PeripheralTestFixture.h"

namespace velto {
namespace testing {
namespace {

using Lines = std::vector<std::string>;

class AdmissionScript {
 public:
  AdmissionScript() {
    configuration->SetupDefaults();
    adapter = std::make_shared<FakeAdapter>();
    admission = std::make_unique<ConnectionAdmission>(loop.base(), configuration, adapter.get());
  }

  // Steps: "req A" (A asks), "cancel A", "timeout A" (the requester's connect timer), "ok A",
  // "busy A", "fail A", "cancelled A" (the radio's answers), "dis A" (a close), "release A",
  // "down" (the link went), "wait N" (seconds pass), "refuse" (the radio refuses the next
  // requests at once), "max N".
  void Run(const std::string& step) {
    std::istringstream in(step);
    std::string word, arg;
    in >> word >> arg;
    if (word == "req") {
      ids[arg] = admission->Request(
          arg, [this, arg](ConnectionAdmission::AttemptId) { heard.push_back("started " + arg); },
          [this, arg](ConnectionAdmission::AttemptId, Status status) {
            heard.push_back("done " + arg + " " + StatusToString(status));
          });
    } else if (word == "cancel") {
      admission->Cancel(ids[arg]);
    } else if (word == "timeout") {
      admission->TimeOut(ids[arg]);
    } else if (word == "ok") {
      admission->OnConnectResult(arg, Status::OK);
    } else if (word == "busy") {
      admission->OnConnectResult(arg, Status::BUSY);
    } else if (word == "fail") {
      admission->OnConnectResult(arg, Status::FAIL);
    } else if (word == "cancelled") {
      admission->OnConnectResult(arg, Status::CANCELLED);
    } else if (word == "dis") {
      const auto closed = admission->OnDisconnected(arg);
      heard.push_back(std::string("closed ") + arg +
                      (closed == ConnectionAdmission::Closed::kOwned      ? " owned"
                       : closed == ConnectionAdmission::Closed::kUnwanted ? " unwanted"
                                                                          : " unknown"));
    } else if (word == "release") {
      admission->Release(arg);
    } else if (word == "down") {
      admission->LinkDown();
    } else if (word == "wait") {
      clock.Advance(std::stod(arg));
    } else if (word == "refuse") {
      adapter->connectResult = false;
      adapter->cancelResult = false;
      adapter->disconnectResult = false;
    } else if (word == "max") {
      adapter->maxConnections = static_cast<unsigned>(std::stoul(arg));
    } else {
      ADD_FAILURE() << "unknown step " << step;
    }
    clock.RunUntilIdle();
  }

  std::shared_ptr<CapturingLogger> logger = CapturingLogger::Install(Logger::DEBUG);
  MainLoop loop;
  ManualClock clock;
  std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
  std::shared_ptr<FakeAdapter> adapter;
  std::unique_ptr<ConnectionAdmission> admission;
  std::map<std::string, ConnectionAdmission::AttemptId> ids;
  Lines heard;
};

TEST(ConnectionAdmission, Scripts) {
  const struct {
    const char* name;
    Lines steps;
    Lines radio;  // what the radio was asked, in order
    Lines heard;  // what the requesters heard, in order
    size_t slots;
    size_t waiting;
  } cases[] = {
      {"one at a time, the next when the first is answered",
       {"req A", "req B", "ok A"},
       {"con A", "con B"},
       {"started A", "started B", "done A Status::OK"},
       2, 0},
      {"a failure frees the slot and starts the next",
       {"req A", "req B", "fail A"},
       {"con A", "con B"},
       {"started A", "started B", "done A Status::FAIL"},
       1, 0},
      {"the 8th connection completing starts no 9th",
       {"max 2", "req A", "req B", "req C", "ok A", "ok B"},
       {"con A", "con B"},
       {"started A", "started B", "done A Status::OK", "done B Status::OK"},
       2, 1},
      {"a close frees a slot for the waiting request",
       {"max 1", "req A", "req B", "ok A", "dis A"},
       {"con A", "con B"},
       {"started A", "done A Status::OK", "started B", "closed A owned"},
       1, 0},
      {"busy: back to the front, held until a connection closes, started once",
       {"max 2", "req A", "ok A", "req B", "req C", "busy B", "dis A", "ok B"},
       {"con A", "con B", "con B", "con C"},
       {"started A", "done A Status::OK", "started B", "closed A owned", "started C", "done B Status::OK"},
       2, 0},
      {"busy: the hold ends by itself",
       {"req A", "busy A", "wait 4", "wait 1", "ok A"},
       {"con A", "con A"},
       {"started A", "done A Status::OK"},
       1, 0},
      {"cancel of a waiting request: leaves the queue, nothing heard",
       {"req A", "req B", "cancel B", "ok A"},
       {"con A"},
       {"started A", "done A Status::OK"},
       1, 0},
      {"cancel in flight: the cancel's answer ends it, then the next starts",
       {"req A", "req B", "cancel A", "cancelled A"},
       {"con A", "can A", "con B"},
       {"started A", "started B"},
       1, 0},
      {"cancel in flight, the radio connects first: closed again, its close is not the owner's",
       {"req A", "cancel A", "ok A", "cancelled A", "dis A"},
       {"con A", "can A", "dis A"},
       {"started A", "closed A unwanted"},
       0, 0},
      {"an unwanted connection whose close never comes is released",
       {"req A", "cancel A", "ok A", "cancelled A", "wait 10"},
       {"con A", "can A", "dis A", "forget A"},
       {"started A"},
       0, 0},
      {"a cancel never answered ends at its time limit",
       {"req A", "req B", "cancel A", "wait 9", "wait 1"},
       {"con A", "can A", "con B"},
       {"started A", "started B"},
       1, 0},
      {"time-out: connected before the cancel's answer, the late cancel knocks nothing down",
       {"req A", "timeout A", "ok A", "cancelled A", "req B"},
       {"con A", "can A", "con B"},
       {"started A", "done A Status::OK", "started B"},
       2, 0},
      {"time-out: the cancel's answer is the outcome",
       {"req A", "timeout A", "cancelled A"},
       {"con A", "can A"},
       {"started A", "done A Status::CANCELLED"},
       0, 0},
      {"time-out of a waiting request is heard from the loop",
       {"req A", "req B", "timeout B"},
       {"con A"},
       {"started A", "done B Status::CANCELLED"},
       1, 0},
      {"a cancel answer for an attempt not cancelled changes nothing",
       {"req A", "cancelled A", "ok A"},
       {"con A"},
       {"started A", "done A Status::OK"},
       1, 0},
      {"an answer for no attempt: a connection nobody asked for is closed",
       {"ok A", "fail B"},
       {"dis A"},
       {},
       1, 0},
      {"a device with a close outstanding waits; others go first",
       {"req A", "cancel A", "ok A", "cancelled A", "req A", "req B", "ok B", "dis A"},
       {"con A", "can A", "dis A", "con B", "con A"},
       {"started A", "started B", "done B Status::OK", "started A", "closed A unwanted"},
       2, 0},
      {"release frees the slot of a close never confirmed",
       {"max 1", "req A", "ok A", "req B", "release A"},
       {"con A", "forget A", "con B"},
       {"started A", "done A Status::OK", "started B"},
       1, 0},
      {"a start the link can't send is heard from the loop, the next is tried",
       {"refuse", "req A", "req B"},
       {"con A", "con B"},
       {"done A Status::NOT_CONNECTED", "done B Status::NOT_CONNECTED"},
       0, 0},
      {"a cancel that can't leave ends the attempt at once",
       {"req A", "req B", "refuse", "cancel A"},
       {"con A", "can A", "con B"},
       {"started A", "done B Status::NOT_CONNECTED"},
       0, 0},
      {"link down: nothing outstanding, later answers are not the requesters'",
       {"req A", "ok A", "req B", "req C", "down", "fail B", "req D"},
       {"con A", "con B", "con D"},
       {"started A", "done A Status::OK", "started B", "started D"},
       1, 0},
  };
  for (const auto& c : cases) {
    AdmissionScript script;
    for (const auto& step : c.steps) script.Run(step);
    EXPECT_EQ(script.adapter->Take(), c.radio) << c.name;
    EXPECT_EQ(script.heard, c.heard) << c.name;
    EXPECT_EQ(script.admission->SlotsInUse(), c.slots) << c.name;
    EXPECT_EQ(script.admission->WaitingCount(), c.waiting) << c.name;
    EXPECT_LE(script.admission->InFlightCount(), 1u) << c.name;
  }
}

// Whatever the radio answers and whenever requesters give up, the slots in use never pass the
// maximum and no two attempts are in flight; once everything is answered, every slot is free.
TEST(ConnectionAdmission, RandomScheduleKeepsTheBounds) {
  AdmissionScript script;
  script.logger->Uninstall();
  const char* addresses[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"};
  const char* verbs[] = {"req", "cancel", "timeout", "ok", "busy", "fail", "cancelled", "dis", "release", "wait"};
  uint32_t seed = 12345;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string verb = verbs[next(10)];
    std::string address = verb == "wait" ? "3" : addresses[next(10)];
    // The radio answers what it was asked (answers out of nowhere are another test's).
    const bool answer = verb == "ok" || verb == "busy" || verb == "fail" || verb == "cancelled";
    if (answer) address = script.admission->InFlightAddress();
    if (answer && address.empty()) continue;
    script.Run(verb + " " + address);
    ASSERT_LE(script.admission->SlotsInUse(), 8u) << i;
    ASSERT_LE(script.admission->InFlightCount(), 1u) << i;
    if (i % 1000 == 999) script.Run("down");
  }
  for (const char* address : addresses) {
    script.Run(std::string("cancel ") + address);
    script.Run(std::string("dis ") + address);
  }
  script.Run("wait 30");
  EXPECT_EQ(script.admission->SlotsInUse(), 0u);
}

}  // namespace
}  // namespace testing
}  // namespace velto
