#include "cloud/Synod.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Account.h"
#include "core/Configuration.h"
#include "core/Timer.h"
#include "softhub/IAuthenticator.h"
#include "support/CapturingLogger.h"
#include "support/MainLoop.h"
#include "support/TestCertificates.h"
#include "support/TlsTestServer.h"

namespace velto {
namespace {

using testing::MainLoop;
using testing::ScopedCaFile;
using testing::ScopedCapturingLogger;
using testing::TestCertificates;
using testing::TlsTestServer;

// Goes into both the account and the log-in message, so it passes through the client's real paths.
// The masking tests search the captured log for exactly this text.
const char kToken[] = "tok3n-never-in-logs";

// Records what the stream client asks of an authenticator; answers hello with a fixed log-in.
class FakeAuthenticator : public IAuthenticator {
 public:
  // The event list is borrowed and must outlive the fake. Both fixtures own the list and hand out
  // its address.
  FakeAuthenticator(event_base* base, std::shared_ptr<Configuration> configuration, std::shared_ptr<Account> account,
                    std::vector<std::string>* events)
      : IAuthenticator(base, std::move(configuration), std::move(account), nullptr, nullptr), mEvents(events) {}
  void UpdateAccount(std::shared_ptr<Account> account) override { mAccount = std::move(account); }
  // The callback runs before this method returns, so the log-in is sent while the client is still
  // handling the hello. The entry is written first and thus comes before anything the sending
  // causes.
  void Authenticate(JsonCallback callback) override {
    mEvents->push_back("authenticate");
    JsonPtr login = Json::Parse(std::string("{\"login\":{\"type\":\"hub\",\"accessToken\":\"") + kToken + "\"}}");
    callback(std::move(login));
  }
  // The callback is not used: the test sees that a link message arrived here, and nothing is sent
  // in reply.
  void HandleAuthPacket(json_object* body, JsonCallback) override { mEvents->push_back("link " + Json::ToString(body)); }
  void HandleAuthError(int code, JsonCallback) override { mEvents->push_back("auth error " + std::to_string(code)); }
  // With a constant false, an error never makes this authenticator ask for the end of the stream,
  // so tests can send error 905 and still watch the client reconnect.
  bool DisconnectAfterError(int) override { return false; }

 private:
  std::vector<std::string>* mEvents;
};

// Writes every call as one readable entry, in order, into the shared event list.
class RecordingDelegate : public SynodDelegate {
 public:
  explicit RecordingDelegate(std::vector<std::string>* events) : mEvents(events) {}
  void OnMessage(const std::string&, json_object*) override { ++messages; }
  void OnHello() override { mEvents->push_back("hello"); }
  void OnWelcome(int seq, int sessionId, const std::string& channelId) override {
    mEvents->push_back("welcome " + std::to_string(seq) + " " + std::to_string(sessionId) + " " + channelId);
  }
  void OnJoin(int sessionId, const std::string& type, const std::string& deviceId) override {
    mEvents->push_back("join " + std::to_string(sessionId) + " " + type + " " + deviceId);
  }
  void OnLeave(int sessionId, const std::string& type, const std::string& deviceId) override {
    mEvents->push_back("leave " + std::to_string(sessionId) + " " + type + " " + deviceId);
  }
  void OnPublicMessage(int seq, int sessionId, const std::string& event, json_object* data) override {
    mEvents->push_back("public " + std::to_string(seq) + " " + std::to_string(sessionId) + " " + event + " " +
                       Json::ToString(data));
  }
  void OnPrivateMessage(int sessionId, const std::string& event, json_object* data) override {
    mEvents->push_back("private " + std::to_string(sessionId) + " " + event + " " + Json::ToString(data));
  }
  void OnEcho(json_object* body) override { mEvents->push_back("echo " + Json::ToString(body)); }
  void OnError(int code, const std::string& message, json_object*) override {
    mEvents->push_back("error " + std::to_string(code) + " " + message);
  }
  void OnUnsentLines(const std::string& lines) override { mEvents->push_back("unsent " + lines); }
  int messages = 0;

 private:
  std::vector<std::string>* mEvents;
};

// Without a socket host the account carries just its token, channel and client, and the client has
// to take host and port from the configuration. The port is written as a JSON string, not as a
// number.
std::shared_ptr<Account> MakeAccount(const std::string& port, bool socketHost = true) {
  std::string hosts;
  if (socketHost) hosts = "\"synodHosts\":[{\"type\":\"socket\",\"host\":\"localhost\",\"port\":\"" + port + "\"}],";
  return std::make_shared<Account>(
      "account-1", "{" + hosts + "\"tokens\":[{\"token\":\"" + kToken +
                       "\",\"channelId\":\"channel-1\",\"client\":{\"type\":\"softHub\",\"deviceId\":\"hub-dev\"}}]}");
}

// Dispatch and framing without a connection: lines go straight to Next().
class SynodDispatchTest : public ::testing::Test {
 protected:
  // Defaults go in before the client is created from the configuration. Port 1 is a mere filler,
  // since these tests never call Open.
  SynodDispatchTest() {
    mConfiguration->SetupDefaults();
    mAuthenticator = std::make_shared<FakeAuthenticator>(mLoop.base(), mConfiguration, MakeAccount("1"), &mEvents);
    mSynod = Synod::Create(mLoop.base(), mConfiguration, mAuthenticator);
    mSynod->SetDelegate(&mDelegate);
  }
  // The body of a destructor runs before the members are destroyed, so the client can no longer
  // call the delegate while the fixture is taken apart.
  ~SynodDispatchTest() override { mSynod->SetDelegate(nullptr); }

  // Members are destroyed in reverse order, which this order relies on: the client goes first,
  // then the authenticator, the delegate and the event list they write to, and the loop last.
  MainLoop mLoop;
  ManualClock mClock;
  ScopedCapturingLogger mLog{Logger::TRACE};
  std::shared_ptr<Configuration> mConfiguration = std::make_shared<Configuration>();
  std::vector<std::string> mEvents;
  RecordingDelegate mDelegate{&mEvents};
  std::shared_ptr<FakeAuthenticator> mAuthenticator;
  std::shared_ptr<Synod> mSynod;
};

// A message is dropped when a required field is missing or has the wrong type; the text "5" is no
// session id. A join without a device id gets one made of type and session, hub with 7 giving
// hub_7, but a leave has no such fallback. Errors 905 and 906 reach the authenticator before the
// delegate, while 904 skips the authenticator.
TEST_F(SynodDispatchTest, MessagesReachTheDelegateWithCheckedFields) {
  const struct {
    const char* name;
    const char* line;
    // The complete list of calls the line may cause, in order. An empty list means that neither
    // the delegate nor the authenticator records anything.
    std::vector<std::string> want;
  } cases[] = {
      {"welcome", R"({"welcome":{"sessionId":5,"seq":3,"channelId":"c1"}})", {"welcome 3 5 c1"}},
      {"welcome without channel", R"({"welcome":{"sessionId":5,"seq":3}})", {}},
      {"welcome with a text session id", R"({"welcome":{"sessionId":"5","seq":3,"channelId":"c1"}})", {}},
      {"join with device id", R"({"join":{"sessionId":7,"type":"app","deviceId":"d7"}})", {"join 7 app d7"}},
      {"join with mobile device id", R"({"join":{"sessionId":8,"type":"app","mobileDeviceId":"m8"}})",
       {"join 8 app m8"}},
      {"join without device id", R"({"join":{"sessionId":7,"type":"hub"}})", {"join 7 hub hub_7"}},
      {"join without type", R"({"join":{"sessionId":7,"deviceId":"d"}})", {}},
      {"leave without device id is dropped", R"({"leave":{"sessionId":7,"type":"hub"}})", {}},
      {"leave", R"({"leave":{"sessionId":7,"type":"hub","deviceId":"d7"}})", {"leave 7 hub d7"}},
      {"public", R"({"public":{"seq":1,"sessionId":2,"event":"device:write","data":{"x":1}}})",
       {"public 1 2 device:write {\"x\":1}"}},
      {"public without data", R"({"public":{"seq":1,"sessionId":2,"event":"e"}})", {}},
      {"public with null data", R"({"public":{"seq":1,"sessionId":2,"event":"e","data":null}})", {}},
      {"public with a text seq", R"({"public":{"seq":"1","sessionId":2,"event":"e","data":1}})", {}},
      {"private", R"({"private":{"sessionId":4,"event":"ping","data":[1]}})", {"private 4 ping [1]"}},
      {"private without event", R"({"private":{"sessionId":4,"data":[1]}})", {}},
      {"echo", R"({"echo":{"a":"b"}})", {"echo {\"a\":\"b\"}"}},
      {"error 905 goes to the authenticator first", R"({"error":{"code":905,"message":"bad token"}})",
       {"auth error 905", "error 905 bad token"}},
      {"error 906 too", R"({"error":{"code":906,"message":"expired"}})", {"auth error 906", "error 906 expired"}},
      {"error 904 only to the delegate", R"({"error":{"code":904,"message":"other"}})", {"error 904 other"}},
      {"error without message", R"({"error":{"code":904}})", {}},
      {"link goes to the authenticator", R"({"link":{"id":"x"}})", {"link {\"id\":\"x\"}"}},
      {"whispered is ignored", R"({"whispered":{}})", {}},
      {"unknown type", R"({"shout":{}})", {}},
      {"two keys in written order",
       R"({"join":{"sessionId":9,"type":"app","deviceId":"d9"},"public":{"seq":4,"sessionId":9,"event":"e","data":0}})",
       {"join 9 app d9", "public 4 9 e 0"}},
      {"not json", "{\"welcome\":", {}},
      {"json but not an object", "[1,2]", {}},
      {"body of the wrong type", R"({"public":"text"})", {}},
  };
  for (const auto& c : cases) {
    mEvents.clear();
    // Next takes one line without its line end. The rows share one client, so a malformed line
    // must also leave it able to dispatch the rows that follow.
    mSynod->Next(c.line);
    EXPECT_EQ(mEvents, c.want) << c.name;
  }
  // The log has collected the lines of all rows, so the three messages can be checked once after
  // the loop.
  EXPECT_TRUE(mLog->Contains("Synod::OnJoin({\"sessionId\":7,\"type\":\"hub\"}): no deviceId/mobileDeviceId"));
  EXPECT_TRUE(mLog->Contains("Synod::Next({\"shout\":{}}): unknown message shout"));
  EXPECT_TRUE(mLog->Contains("Synod::Next({\"welcome\":): unable to parse json"));
}

TEST_F(SynodDispatchTest, HelloStoresHeartbeatAndAsksForTheLogIn) {
  mSynod->Next(R"({"hello":{"version":"2.1","heartbeat":30}})");
  EXPECT_EQ(mSynod->GetHeartbeatPeriod(), 30);
  // The delegate hears of the hello before the authenticator is asked for a log-in.
  EXPECT_EQ(mEvents, (std::vector<std::string>{"hello", "authenticate"}));
  // Armed for period + fudge (5 by default).
  EXPECT_EQ(mClock.NextTimerDelaySeconds(), 35.0);
  // Without a transport the log-in can't go out, softly.
  EXPECT_TRUE(mLog->Contains("websocket closed"));

  // A refused heartbeat leaves the old one in force: after -4 the period is still 30.
  mSynod->Next(R"({"hello":{"heartbeat":-4}})");
  EXPECT_EQ(mSynod->GetHeartbeatPeriod(), 30);
  EXPECT_TRUE(mLog->Contains("Synod::onHello(): heartbeat -4 refused"));
}

// Both limits are inclusive, 4096 and 1048576. The rows build on each other, because a refused
// size keeps the one before: 4095 leaves 4096, and 1048577 leaves 1048576. Reordering them would
// change the expected values.
TEST_F(SynodDispatchTest, BufferSizeIsAcceptedOnlyWithinLimits) {
  const struct {
    const char* name;
    // Raw JSON that is pasted into the message. The row with inner quotes therefore sends a
    // string, which is refused although its digits are within the limits.
    const char* size;
    size_t want;
  } cases[] = {
      {"smallest", "4096", 4096},          {"below the smallest", "4095", 4096}, {"larger", "8192", 8192},
      {"largest", "1048576", 1048576},     {"above the largest", "1048577", 1048576},
      {"negative", "-1", 1048576},         {"huge", "9007199254740993", 1048576},
      {"text is not a size", "\"4096\"", 1048576}, {"back down", "4096", 4096},
  };
  for (const auto& c : cases) {
    mSynod->Next((std::string("{\"hello\":{\"bufferSize\":") + c.size + "}}").c_str());
    EXPECT_EQ(mSynod->GetBufferSize(), c.want) << c.name;
  }
  EXPECT_TRUE(mLog->Contains("Synod::onHello(): bufferSize 4095 refused"));
}

// For hub type 1 the size in hello is ignored and the initial 4096 stays. The same value in
// welcome is taken over.
TEST_F(SynodDispatchTest, EnterpriseHubTakesTheBufferSizeOnlyFromWelcome) {
  mSynod->SetHubType(1);
  mSynod->Next(R"({"hello":{"bufferSize":8192}})");
  EXPECT_EQ(mSynod->GetBufferSize(), 4096u);
  mSynod->Next(R"({"welcome":{"sessionId":1,"seq":1,"channelId":"c","bufferSize":8192}})");
  EXPECT_EQ(mSynod->GetBufferSize(), 8192u);
}

TEST_F(SynodDispatchTest, SecretsAreMaskedInEveryLoggedLine) {
  // Removes what the setup logged, so that the minimum of four lines below counts just the calls
  // made here.
  mLog->Clear();
  // Sent while closed (logged at DEBUG and VERBOSE), a garbled line, a known and an unknown message.
  mSynod->Reauth();
  // The line breaks off inside the JSON, so it can't be parsed. Masking has to work on the raw
  // text, or the parse error would log the token.
  mSynod->Next((std::string("{\"login\":{\"accessToken\":\"") + kToken).c_str());
  mSynod->Next((std::string("{\"welcome\":{\"accessToken\":\"") + kToken + "\"}}").c_str());
  mSynod->Next((std::string("{\"nope\":{\"advertisingSecret\":\"") + kToken + "\"}}").c_str());
  // Guards the loop below, which would pass without checking anything if the log were empty.
  ASSERT_GE(mLog->Lines().size(), 4u);
  for (const auto& line : mLog->Lines()) EXPECT_EQ(line.text.find(kToken), std::string::npos) << line.text;
  // sizeof counts the closing NUL, so one is taken off: the token has 19 characters and the mask
  // 19 stars.
  EXPECT_TRUE(mLog->Contains(std::string(sizeof(kToken) - 1, '*')));
}

// Reads that never find a "\n" within the buffer: the overlong line is skipped to its end and
// the next line is dispatched whole.
TEST(SynodLineBufferTest, OverlongLineIsSkippedToItsEnd) {
  SynodLineBuffer buffer(SynodLineBuffer::kMinSize);
  // Plays the part of a socket read: it copies no more than the free space, commits it and takes
  // out all finished items before the next copy. Without that draining a full buffer would offer
  // no space and the outer loop would never end.
  auto feed = [&](const std::string& bytes, std::vector<std::string>& out) {
    size_t offset = 0;
    while (offset < bytes.size()) {
      const size_t count = std::min(buffer.FreeSpace(), bytes.size() - offset);
      memcpy(buffer.FreeStart(), bytes.data() + offset, count);
      buffer.Commit(count);
      offset += count;
      const char* line;
      size_t length;
      SynodLineBuffer::Item item;
      while ((item = buffer.Next(line, length)) != SynodLineBuffer::Item::NONE) {
        // The item points to a start and a length, so the text is copied here, before later reads
        // can overwrite those bytes.
        if (item == SynodLineBuffer::Item::LINE) out.push_back(std::string(line, length));
        if (item == SynodLineBuffer::Item::HEARTBEAT) out.push_back("<heartbeat>");
        if (item == SynodLineBuffer::Item::OVERLONG) out.push_back("<overlong>");
      }
    }
  };
  std::vector<std::string> out;
  // The 10000 characters have no line end and don't fit, so the buffer must give them up while it
  // waits for the end of the line.
  feed("{\"a\":1}\n" + std::string(10000, 'x'), out);
  // The 3000 characters still belong to the same line, so all 13000 yield a single overlong item.
  // The first line end closes that line, the second makes an empty one, which is a heartbeat, and
  // the start of c stays in the buffer.
  feed(std::string(3000, 'y') + "\n\n{\"b\":2}\n{\"c\"", out);
  // Completes c from the kept half. The next line has 4095 characters and its line end, 4096 bytes
  // in all, which just fits and must come out whole.
  feed(":3}\n" + std::string(4095, 'z') + "\n", out);
  EXPECT_EQ(out, (std::vector<std::string>{"{\"a\":1}", "<overlong>", "<heartbeat>", "{\"b\":2}", "{\"c\":3}",
                                           std::string(4095, 'z')}));
  // After the last line end nothing may be left over, or the bytes added below would be joined to
  // old ones.
  EXPECT_EQ(buffer.Fill(), 0u);
  // Shrinking below what the buffer holds is refused.
  ASSERT_TRUE(buffer.Resize(8192));
  std::string partial(5000, 'p');
  memcpy(buffer.FreeStart(), partial.data(), partial.size());
  buffer.Commit(partial.size());
  EXPECT_FALSE(buffer.Resize(4096));
  EXPECT_EQ(buffer.Size(), 8192u);
}

// The client against a TLS + zlib stream server on loopback, with a manual clock for its timers.
class SynodStreamTest : public ::testing::Test {
 protected:
  // The CA file is written while the members are initialised, before any client exists. It needs
  // mCa, which is therefore declared ahead of mCaFile. The server's certificate comes from the
  // same CA.
  SynodStreamTest() : mCaFile(mCa.WriteCaFile()) {
    mConfiguration->SetupDefaults();
    mCredentials = mCa.Issue();
  }
  // The delegate is taken off before Close, so that closing adds no events. The client is released
  // before the server it is connected to. A test that failed early may have no client, hence the
  // check.
  ~SynodStreamTest() override {
    if (mSynod) {
      mSynod->SetDelegate(nullptr);
      mSynod->Close();
    }
    mSynod.reset();
    mServer.reset();
  }

  // Starts a server, points both the configuration and the account at it, and waits until the two
  // ends are connected. It returns void because the ASSERT macros need that.
  void Start(bool compression = true) {
    TlsTestServer::Options options;
    options.compression = compression;
    options.key = mCredentials.key.get();
    options.certificate = mCredentials.certificate.get();
    mServer = std::make_unique<TlsTestServer>(options);
    ASSERT_TRUE(mServer->Start());
    mConfiguration->SetConfigValue(ConfigName::SYNOD_HOST, "localhost");
    // The port is known once the server runs, so the configuration and the account are filled in
    // after its start.
    mConfiguration->SetConfigValue(ConfigName::SYNOD_PORT, mServer->PortText());
    // The compression flag also decides whether the account names a socket host. Without
    // compression it names none, and the client uses the configured host and port set above.
    mAuthenticator = std::make_shared<FakeAuthenticator>(mLoop.base(), mConfiguration,
                                                         MakeAccount(mServer->PortText(), compression), &mEvents);
    mSynod = Synod::Create(mLoop.base(), mConfiguration, mAuthenticator);
    mSynod->SetDelegate(&mDelegate);
    ASSERT_EQ(mSynod->Open(), 0);
    // Open returns 0 before the connection exists. The handshake needs loop turns, and both sides
    // must be up before a test sends anything.
    ASSERT_TRUE(Pump([&] { return mServer->HasClient() && mSynod->GetTransport()->IsOpen(); }));
  }

  // Runs the loop (and timers due on the manual clock) until |done|.
  bool Pump(const std::function<bool()>& done) {
    return mLoop.RunUntil([&] {
      mClock.RunDue();
      return done();
    });
  }
  // Compares the whole entry, unlike ServerGotLine, which looks for a fragment within a line.
  bool HasEvent(const std::string& event) const {
    return std::find(mEvents.begin(), mEvents.end(), event) != mEvents.end();
  }
  bool ServerGotLine(const std::string& fragment) const {
    for (const auto& line : mServer->Lines())
      if (line.find(fragment) != std::string::npos) return true;
    return false;
  }

  // Plays the server's side of the handshake and waits for the log-in before it sends the welcome.
  // The join carries the session id of the welcome, 5, and so announces the client's own session.
  // The heartbeat of 10 fixes the timing that later tests count on.
  void Greet() {
    mServer->SendLine(R"({"hello":{"version":"1","heartbeat":10}})");
    ASSERT_TRUE(Pump([&] { return ServerGotLine("login"); }));
    mServer->SendLine(R"({"welcome":{"sessionId":5,"seq":1,"channelId":"channel-1"}})");
    mServer->SendLine(R"({"join":{"sessionId":5,"type":"hub","deviceId":"hub-dev"}})");
    ASSERT_TRUE(Pump([&] { return HasEvent("join 5 hub hub-dev"); }));
  }

  MainLoop mLoop;
  ManualClock mClock;
  ScopedCapturingLogger mLog{Logger::VERBOSE};
  TestCertificates mCa;
  ScopedCaFile mCaFile;
  testing::ServerCredentials mCredentials;
  std::unique_ptr<TlsTestServer> mServer;
  std::shared_ptr<Configuration> mConfiguration = std::make_shared<Configuration>();
  std::vector<std::string> mEvents;
  RecordingDelegate mDelegate{&mEvents};
  std::shared_ptr<FakeAuthenticator> mAuthenticator;
  std::shared_ptr<Synod> mSynod;
};

TEST_F(SynodStreamTest, HelloWelcomeJoinThenEventsBothWays) {
  Start();
  Greet();
  EXPECT_EQ(mSynod->GetSessionId(), 5);
  // Comparing the whole list also shows that nothing else was reported during the handshake.
  EXPECT_EQ(mEvents, (std::vector<std::string>{"hello", "authenticate", "welcome 1 5 channel-1", "join 5 hub hub-dev"}));

  // Two messages with a heartbeat between them, in one write: in order, heartbeat answered.
  mServer->Send("{\"public\":{\"seq\":2,\"sessionId\":9,\"event\":\"a\",\"data\":1}}\n\n"
                "{\"public\":{\"seq\":3,\"sessionId\":9,\"event\":\"b\",\"data\":2}}\n");
  ASSERT_TRUE(Pump([&] { return HasEvent("public 3 9 b 2"); }));
  ASSERT_TRUE(Pump([&] { return mServer->Lines().size() >= 2 && mServer->Lines()[1].empty(); }));

  // A line split over two writes is dispatched once, whole.
  mServer->Send("{\"private\":{\"sessionId\":9,\"ev");
  mServer->Send("ent\":\"c\",\"data\":3}}\n");
  ASSERT_TRUE(Pump([&] { return HasEvent("private 9 c 3"); }));

  JsonPtr data = Json::NewObject();
  Json::SetString(data.get(), "deviceId", "0011223344556677");
  // Say takes over the JSON object. A result above 0 means that the line was accepted; its arrival
  // is checked separately below.
  EXPECT_GT(mSynod->Say("device:update", std::move(data)), 0);
  EXPECT_GT(mSynod->SendPrivateMessage(9, "pong", Json::NewArray()), 0);
  // The whisper was sent last and the stream keeps the order, so once it has arrived the say has
  // arrived too.
  ASSERT_TRUE(Pump([&] { return ServerGotLine("whisper"); }));
  EXPECT_TRUE(ServerGotLine(R"({"say":{"event":"device:update","data":{"deviceId":"0011223344556677"}}})"));
  // A private message goes out under the name whisper, while an incoming one is called private.
  EXPECT_TRUE(ServerGotLine(R"({"whisper":{"sessionId":9,"event":"pong","data":[]}})"));
  for (const auto& line : mLog->Lines()) EXPECT_EQ(line.text.find(kToken), std::string::npos) << line.text;
}

// Two silent periods are tolerated, and the third one ends the connection. Any sign of life from
// the server in between starts the count again.
TEST_F(SynodStreamTest, MissedHeartbeatsLeadToAReconnect) {
  Start();
  Greet();
  const size_t linesBefore = mServer->LineCount();
  // Period 10 + fudge 5: the client speaks up after 15 s of silence, twice, then reconnects.
  mClock.Advance(15);
  // The timer runs inside Advance, so the count can be read at once. The heartbeats it sent still
  // need the loop before the server sees them.
  EXPECT_EQ(mSynod->GetMissedHeartbeats(), 1u);
  mClock.Advance(15);
  EXPECT_EQ(mSynod->GetMissedHeartbeats(), 2u);
  ASSERT_TRUE(Pump([&] { return mServer->LineCount() >= linesBefore + 2; }));

  // A server heartbeat resets the count even after two misses.
  mServer->Send("\n");
  ASSERT_TRUE(Pump([&] { return mSynod->GetMissedHeartbeats() == 0; }));
  mClock.Advance(15);
  mClock.Advance(15);
  // Two more silent periods after the reset, four in all, and still a single connection: the
  // earlier misses no longer count.
  EXPECT_EQ(mServer->Accepted(), 1u);
  mClock.Advance(15);
  // The server sent no leave. The client reports its own session as gone when it gives up the
  // connection, within the call that advances the clock.
  EXPECT_TRUE(HasEvent("leave 5 hub hub-dev"));
  ASSERT_TRUE(Pump([&] { return mServer->Accepted() == 2 && mServer->HasClient(); }));
}

TEST_F(SynodStreamTest, ServerThatNeverSaysHelloCausesAReconnect) {
  Start();
  // Nothing is said: the default period guards the wait for hello.
  const double guard = Synod::kDefaultHeartbeatSeconds + 5;
  // The guard is armed as soon as the connection is open. It is the default period plus the fudge
  // of 5 seconds, since no hello has brought another value.
  EXPECT_EQ(mClock.NextTimerDelaySeconds(), guard);
  // The usual rule of three applies before hello as well: two periods pass on the first
  // connection, and the third brings the second one.
  mClock.Advance(guard);
  mClock.Advance(guard);
  EXPECT_EQ(mServer->Accepted(), 1u);
  mClock.Advance(guard);
  ASSERT_TRUE(Pump([&] { return mServer->Accepted() == 2; }));
}

TEST_F(SynodStreamTest, LinesBeforeAReadErrorAreDispatchedFirst) {
  Start();
  Greet();
  // An error sent just before the server goes away is still seen, then the own session leaves.
  mServer->SendLine(R"({"error":{"code":905,"message":"token rejected"}})");
  // The error and the disconnect may reach the client together. It has to dispatch the lines it
  // has read before it reports the loss, or the reason for the disconnect would be lost.
  mServer->DropClient(false);
  // This leave comes from the client itself, so waiting for it means that the loss has been
  // handled and the error must have been seen by then.
  ASSERT_TRUE(Pump([&] { return HasEvent("leave 5 hub hub-dev"); }));
  const auto error = std::find(mEvents.begin(), mEvents.end(), "error 905 token rejected");
  const auto leave = std::find(mEvents.begin(), mEvents.end(), "leave 5 hub hub-dev");
  ASSERT_NE(error, mEvents.end());
  // Both iterators point into the same list, and the loop doesn't run between the searches, so
  // their order is the order of the calls.
  EXPECT_LT(error, leave);
  EXPECT_TRUE(HasEvent("auth error 905"));
  // The transport reconnects by itself.
  ASSERT_TRUE(Pump([&] { return mServer->Accepted() == 2 && mServer->HasClient(); }));
}

TEST_F(SynodStreamTest, OverlongLineIsSkippedAndTheNextOneDispatched) {
  Start();
  Greet();
  mLog->Clear();
  // Three buffers' worth of filler, 12288 characters at the initial 4096 bytes, so the line can't
  // fit even when it is read in several pieces.
  std::string longLine = "{\"public\":{\"seq\":7,\"sessionId\":9,\"event\":\"big\",\"data\":\"" +
                         std::string(3 * SynodLineBuffer::kInitialSize, 'x') + "\"}}";
  mServer->SendLine(longLine);
  mServer->SendLine(R"({"public":{"seq":8,"sessionId":9,"event":"small","data":0}})");
  // The skipped line causes no event of its own, so the test waits for the one after it.
  ASSERT_TRUE(Pump([&] { return HasEvent("public 8 9 small 0"); }));
  EXPECT_FALSE(HasEvent("public 7 9 big"));
  EXPECT_TRUE(mLog->Contains("line longer than the 4096-byte buffer, skipped to its end"));
  // If the rest of the long line were treated as a new line, it would be dispatched and fail to
  // parse. The absence of that message shows that it was skipped up to its end.
  EXPECT_FALSE(mLog->Contains("unable to parse json"));
}

TEST_F(SynodStreamTest, BufferSizeNeverDropsBelowWhatTheBufferHolds) {
  Start();
  Greet();
  // A later welcome can change the size of a running stream, so no new connection is needed to
  // grow the buffer.
  mServer->SendLine(R"({"welcome":{"sessionId":5,"seq":2,"channelId":"channel-1","bufferSize":65536}})");
  ASSERT_TRUE(Pump([&] { return mSynod->GetBufferSize() == 65536u; }));
  // A shrink announced while 5000 bytes of the next line are already held is refused.
  mServer->Send("{\"welcome\":{\"sessionId\":5,\"seq\":3,\"channelId\":\"channel-1\",\"bufferSize\":4096}}\n"
                "{\"echo\":\"" + std::string(5000, 'e'));
  // Refusing the size doesn't drop the welcome; its other fields are valid and reach the delegate.
  ASSERT_TRUE(Pump([&] { return HasEvent("welcome 3 5 channel-1"); }));
  EXPECT_EQ(mSynod->GetBufferSize(), 65536u);
  EXPECT_TRUE(mLog->Contains("Synod::OnWelcome(): bufferSize 4096 refused"));
  // Ends the line whose first part was held during the refused shrink. The echo must come out with
  // all 5000 characters, which shows that the held bytes were left alone.
  mServer->Send("\"}\n");
  ASSERT_TRUE(Pump([&] { return HasEvent("echo \"" + std::string(5000, 'e') + "\""); }));
}

TEST_F(SynodStreamTest, IdleSendGoesOutAtOnceAndABurstIsGathered) {
  Start();
  Greet();
  const size_t before = mServer->LineCount();
  // Every hand-over to the connection logs this text once, so the count tells how the lines were
  // grouped, which the received lines can't show.
  const auto sends = [&] { return mLog->Count("sending data len"); };
  const size_t sendsBefore = sends();
  // A lone line is handed to the connection within Say, without any loop turn.
  EXPECT_GT(mSynod->Say("one", Json::NewObject()), 0);
  EXPECT_EQ(sends(), sendsBefore + 1);
  // Lines written in the same turn after it are held for the end of the turn, then leave as one
  // deflate flush and one TLS record, in order.
  for (int i = 0; i < 50; ++i) EXPECT_GT(mSynod->Say("burst" + std::to_string(i), Json::NewObject()), 0);
  // All 50 calls returned a positive result although nothing was handed over yet: a gathered line
  // counts as accepted.
  EXPECT_EQ(sends(), sendsBefore + 1);
  // One lone line and 50 from the burst make 51. The loop runs without the manual clock's timers
  // here, so no heartbeat can add a line.
  ASSERT_TRUE(mLoop.RunUntil([&] { return mServer->LineCount() == before + 51; }));
  EXPECT_EQ(sends(), sendsBefore + 2);
  auto lines = mServer->Lines();
  // The last 50 lines must be the burst in its written order. The closing quote in the search text
  // keeps burst1 from matching burst10.
  for (int i = 0; i < 50; ++i)
    EXPECT_NE(lines[lines.size() - 50 + i].find("\"burst" + std::to_string(i) + "\""), std::string::npos) << i;
  // A turn passed without a line: the next one goes out at once again.
  mLoop.RunPending();
  EXPECT_GT(mSynod->Say("four", Json::NewObject()), 0);
  EXPECT_EQ(sends(), sendsBefore + 3);
  ASSERT_TRUE(mLoop.RunUntil([&] { return mServer->LineCount() == before + 52; }));

  // Close sends what is gathered (a good-bye) before it closes.
  EXPECT_GT(mSynod->Say("five", Json::NewObject()), 0);
  EXPECT_GT(mSynod->Bye(), 0);
  // Close has to flush first: the good-bye may still be gathered in this turn, and no later turn
  // would send it on a closed connection.
  mSynod->Close();
  ASSERT_TRUE(Pump([&] { return ServerGotLine("\"bye\""); }));
}

// Lines gathered for a connection that breaks before they reach its socket go back to the
// delegate, just before the own session's leave, instead of vanishing with the connection.
TEST_F(SynodStreamTest, GatheredLinesOfABrokenLinkGoBackToTheDelegate) {
  Start();
  Greet();
  EXPECT_GT(mSynod->Say("one", Json::NewObject()), 0);  // at once
  EXPECT_GT(mSynod->Say("two", Json::NewObject()), 0);  // gathered for the end of the turn
  EXPECT_GT(mSynod->Say("three", Json::NewObject()), 0);
  ASSERT_EQ(shutdown(mSynod->GetTransport()->GetSocket(), SHUT_RDWR), 0);
  ASSERT_TRUE(Pump([&] { return HasEvent("leave 5 hub hub-dev"); }));
  const auto unsent = std::find(mEvents.begin(), mEvents.end(),
                                std::string("unsent {\"say\":{\"event\":\"two\",\"data\":{}}}\n"
                                            "{\"say\":{\"event\":\"three\",\"data\":{}}}\n"));
  ASSERT_NE(unsent, mEvents.end());
  EXPECT_EQ(*(unsent + 1), "leave 5 hub hub-dev");
}

// Without compression the client sends {} to get the server talking, and whatever arrives before
// the first real message may be an unfinished start that has to be thrown away.
TEST_F(SynodStreamTest, UncompressedLinkNudgesTheServerUntilTheFirstMessage) {
  Start(false);
  // Sixteen bytes without a line end, the number that the log check below waits for.
  mServer->Send("no line end here");
  // Wait until those bytes were read (a TLS record without data may nudge earlier): only then
  // is the unfinished start known to be dropped.
  ASSERT_TRUE(Pump([&] { return ServerGotLine("{}") && mLog->Contains("totalRead=16"); }));
  // Were the sixteen bytes still in the buffer, this line would be appended to them and could not
  // be parsed, so the hello event proves that they are gone.
  mServer->SendLine(R"({"hello":{"heartbeat":10}})");
  ASSERT_TRUE(Pump([&] { return HasEvent("hello"); }));
}

}  // namespace
}  // namespace velto
