// The association flow end to end against the simulated cloud service (tools/sim/cloud_sim.py),
// which runs as a child process and speaks the real HTTPS API with its own test CA and keys.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CloudSimProcess.h"
#include "SoftHubTestUtil.h"
#include "core/Utils.h"
#include "softhub/EcP256.h"
#include "softhub/SoftHubSetup.h"

namespace velto {
namespace {

using testing::Exists;
using testing::Mode;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

const char* const kKeyFiles[] = {"softHubPublic.pem", "softHubPrivate.pem", "serverPublic.pem"};

using testing::JsonPtr;
using testing::JsonString;

int JsonInt(json_object* object, const char* key) {
  json_object* value = nullptr;
  if (object == nullptr || !json_object_object_get_ex(object, key, &value)) return -1;
  return json_object_get_int(value);
}

std::vector<unsigned char> RawKeyOfPem(const std::string& pem, bool isPrivate) {
  EcP256::KeyPtr key = isPrivate ? EcP256::ReadPrivatePem(pem) : EcP256::ReadPublicPem(pem);
  std::vector<unsigned char> raw;
  if (key) EcP256::RawPublicKey(key.get(), raw);
  return raw;
}

class SoftHubAssociation : public testing::CloudSimSuite {
 protected:
  testing::CloudSimProcess& Sim() { return *sSim; }

  void Config(const std::string& json) { ASSERT_EQ(Sim().Control("POST", "config", json), 200) << json; }
  void Fail(const std::string& json) { ASSERT_EQ(Sim().Control("POST", "fail", json), 200) << json; }

  // A store for |dir| whose sleeps are recorded instead of slept; |onSleep| runs at each one.
  std::unique_ptr<SoftHubSetup> MakeSetup(const std::string& dir,
                                          SoftHubSetup::HubType type = SoftHubSetup::CONSUMER) {
    auto setup = std::make_unique<SoftHubSetup>(dir, type);
    setup->SetSleepFunction([this](unsigned seconds) {
      mSleeps.push_back(seconds);
      if (mOnSleep) mOnSleep(seconds);
    });
    return setup;
  }

  Status RunSetup(SoftHubSetup& setup) {
    return setup.Setup(Sim().Url(), [this](const std::string& id) { mAssociationIds.push_back(id); });
  }

  JsonPtr Association(const std::string& id) { return JsonPtr(Sim().GetJson("associations/" + id)); }

  std::vector<unsigned> mSleeps;
  std::function<void(unsigned)> mOnSleep;
  std::vector<std::string> mAssociationIds;
  bool mHostRuleQueued = false;
};

TEST_F(SoftHubAssociation, WritesEverySetupFileAndLoadsThem) {
  Config(R"({"synodHost": "synod.sim.test"})");
  TempDir tmp;
  const std::string dir = tmp.Path("hub/setup/");  // neither level exists yet
  auto setup = MakeSetup(dir, SoftHubSetup::SELF_AWARE_CONSUMER);
  ASSERT_EQ(RunSetup(*setup), Status::OK);

  ASSERT_EQ(mAssociationIds.size(), 1u);
  const std::string id = mAssociationIds[0];
  JsonPtr association = Association(id);
  ASSERT_TRUE(association);
  EXPECT_EQ(JsonString(association.get(), "keysVerified"), "true");

  EXPECT_EQ(Mode(tmp.Path("hub/setup")), 0700u);
  for (const char* name : kKeyFiles) EXPECT_EQ(Mode(dir + name), 0600u) << name;
  const mode_t mask = umask(0);
  umask(mask);
  for (const char* name : {"association.id", "device.id", "account.id", "synod.host", "hub.type"})
    EXPECT_EQ(Mode(dir + name), 0666u & ~mask) << name;
  EXPECT_FALSE(Exists(dir + "synod.token"));
  EXPECT_FALSE(Exists(dir + "session.info"));

  EXPECT_EQ(ReadFile(dir + "association.id"), id);
  EXPECT_EQ(ReadFile(dir + "device.id"), JsonString(association.get(), "deviceId"));
  EXPECT_EQ(ReadFile(dir + "account.id"), JsonString(association.get(), "accountId"));
  EXPECT_EQ(ReadFile(dir + "synod.host"), "synod.sim.test");
  EXPECT_EQ(ReadFile(dir + "hub.type"), std::string(1, '\x05'));

  const std::string publicPem = ReadFile(dir + "softHubPublic.pem");
  const std::string privatePem = ReadFile(dir + "softHubPrivate.pem");
  const std::string serverPem = ReadFile(dir + "serverPublic.pem");
  EXPECT_EQ(publicPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(privatePem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(serverPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(Utils::Data2Hex(RawKeyOfPem(publicPem, false)), JsonString(association.get(), "hubPublicKey"));
  EXPECT_EQ(Utils::Data2Hex(RawKeyOfPem(privatePem, true)), JsonString(association.get(), "hubPublicKey"));
  EXPECT_EQ(Utils::Data2Hex(RawKeyOfPem(serverPem, false)), JsonString(association.get(), "serverPublicKey"));

  // Nothing else: no temporary file survives.
  size_t entries = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) entries += entry->d_name[0] != '.';
    closedir(d);
  }
  EXPECT_EQ(entries, 8u);

  SoftHubSetup loaded(dir, SoftHubSetup::CONSUMER);
  ASSERT_EQ(loaded.Load(), Status::OK);
  EXPECT_EQ(loaded.GetHubType(), SoftHubSetup::SELF_AWARE_CONSUMER);
  EXPECT_EQ(loaded.GetAssociationId(), id);
  EXPECT_EQ(loaded.GetDeviceId(), setup->GetDeviceId());
  EXPECT_EQ(loaded.GetAccountId(), setup->GetAccountId());
  EXPECT_EQ(loaded.GetSynodHost(), "synod.sim.test");
  std::vector<unsigned char> a, b;
  ASSERT_TRUE(EcP256::RawPublicKey(loaded.GetKeyPair(), a));
  ASSERT_TRUE(EcP256::RawPublicKey(setup->GetKeyPair(), b));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(EcP256::RawPublicKey(loaded.GetServerKey(), a));
  EXPECT_EQ(Utils::Data2Hex(a), JsonString(association.get(), "serverPublicKey"));

  // The loaded private key still signs what the service can check with the sent public key.
  std::vector<unsigned char> signature;
  ASSERT_EQ(EcP256::SignSha256(loaded.GetKeyPair(), a.data(), a.size(), signature), EcP256::SignResult::OK);
  EcP256::KeyPtr sent = EcP256::PublicKeyFromRaw(b.data());
  EXPECT_EQ(EcP256::VerifySha256(sent.get(), a.data(), a.size(), signature.data()), 1);
}

TEST_F(SoftHubAssociation, HubTypeSelectsTheVersionSent) {
  const struct {
    int type;
    int version;
  } cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 2}, {4, 1}, {5, 100}, {6, 100}, {9, 2}};
  for (const auto& c : cases) {
    TempDir tmp;
    auto setup = MakeSetup(tmp.Dir(), static_cast<SoftHubSetup::HubType>(c.type));
    // Ends the flow at the first stage poll: only the association request matters here.
    mAssociationIds.clear();
    Status status = setup->Setup(Sim().Url(), [this](const std::string& id) {
      mAssociationIds.push_back(id);
      Sim().Control("POST", "stage", R"({"id": ")" + id + R"(", "stage": "failure"})");
    });
    EXPECT_EQ(status, Status::FAIL) << c.type;
    ASSERT_EQ(mAssociationIds.size(), 1u) << c.type;
    JsonPtr association = Association(mAssociationIds[0]);
    EXPECT_EQ(JsonInt(association.get(), "version"), c.version) << c.type;
    EXPECT_EQ(JsonInt(association.get(), "signerId"), 4097) << c.type;
  }
}

TEST_F(SoftHubAssociation, UnavailableServiceIsAskedThreeTimes) {
  for (int status : {503, 502}) {
    ASSERT_EQ(Sim().Control("POST", "reset", "{}"), 200);
    mSleeps.clear();
    Fail(R"({"endpoint": "associate", "status": )" + std::to_string(status) + R"(, "count": 3})");
    TempDir tmp;
    auto setup = MakeSetup(tmp.Dir());
    EXPECT_EQ(RunSetup(*setup), Status::SERVICE_ISSUE) << status;
    EXPECT_EQ(mSleeps, (std::vector<unsigned>{0, 1, 2})) << status;
    EXPECT_EQ(Sim().Count("associate"), 3) << status;
    EXPECT_EQ(Sim().Count("stage"), 0) << status;
    EXPECT_FALSE(Exists(tmp.Path("association.id"))) << status;
    EXPECT_TRUE(mAssociationIds.empty());
  }
}

TEST_F(SoftHubAssociation, BadGatewayThenSuccessGoesOn) {
  Fail(R"({"endpoint": "associate", "status": 502, "count": 1})");
  Fail(R"({"endpoint": "associate", "status": 503, "count": 1})");
  TempDir tmp;
  auto setup = MakeSetup(tmp.Dir());
  EXPECT_EQ(RunSetup(*setup), Status::OK);
  EXPECT_EQ(Sim().Count("associate"), 3);
  ASSERT_GE(mSleeps.size(), 2u);
  EXPECT_EQ(mSleeps[0], 0u);
  EXPECT_EQ(mSleeps[1], 1u);
}

TEST_F(SoftHubAssociation, UnsupportedSignerIdEndsAtOnce) {
  // The same root key under another signer id: the service refuses it with 406.
  std::string record = Sim().Setting("TAVLO_ROOT_AUTHENTICATOR");
  record.replace(0, 4, "0210");  // 4098
  ScopedEnv root("TAVLO_ROOT_AUTHENTICATOR", record);
  TempDir tmp;
  auto setup = MakeSetup(tmp.Dir());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunSetup(*setup), Status::NOT_SUPPORTED);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("due to unsupported signer id 4098, response code 406"), std::string::npos) << errors;
  EXPECT_EQ(Sim().Count("associate"), 1);
  EXPECT_TRUE(mSleeps.empty());
}

TEST_F(SoftHubAssociation, OtherRefusalsAreAServiceIssue) {
  for (int status : {500, 404, 200}) {
    ASSERT_EQ(Sim().Control("POST", "reset", "{}"), 200);
    Fail(R"({"endpoint": "associate", "status": )" + std::to_string(status) + "}");
    TempDir tmp;
    auto setup = MakeSetup(tmp.Dir());
    EXPECT_EQ(RunSetup(*setup), Status::SERVICE_ISSUE) << status;
    EXPECT_EQ(Sim().Count("associate"), 1) << status;
  }
  EXPECT_TRUE(mSleeps.empty());
}

TEST_F(SoftHubAssociation, AnswerWithoutUsableAssociationId) {
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"no id", R"({})"},
      {"empty id", R"({"associationId": ""})"},
      {"id not a string", R"({"associationId": 12})"},
      {"not json", R"(created)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Sim().Control("POST", "reset", "{}"), 200);
    JsonPtr rule(json_object_new_object());
    json_object_object_add(rule.get(), "endpoint", json_object_new_string("associate"));
    json_object_object_add(rule.get(), "status", json_object_new_int(201));
    json_object_object_add(rule.get(), "body", json_object_new_string(c.body));
    Fail(json_object_to_json_string(rule.get()));
    TempDir tmp;
    auto setup = MakeSetup(tmp.Dir());
    EXPECT_EQ(RunSetup(*setup), Status::INVALID_PARAM) << c.name;
    EXPECT_EQ(Sim().Count("stage"), 0) << c.name;
  }
  EXPECT_TRUE(mAssociationIds.empty());
}

TEST_F(SoftHubAssociation, BrokenSignatureChain) {
  const struct {
    const char* which;
    int keySignatures;  // deviceKeysSignature requests the flow still makes
  } cases[] = {{"root", 0}, {"serverAuthenticator", 0}, {"authenticator", 0}, {"deviceKeys", 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(Sim().Control("POST", "reset", "{}"), 200);
    Config(std::string(R"({"breakSignature": ")") + c.which + "\"}");
    TempDir tmp;
    auto setup = MakeSetup(tmp.Dir());
    EXPECT_EQ(RunSetup(*setup), Status::CRYPTO_VERIFY_FAILD) << c.which;
    EXPECT_EQ(Sim().Count("deviceKeysSignature"), c.keySignatures) << c.which;
    for (const char* name : kKeyFiles) EXPECT_FALSE(Exists(tmp.Path(name))) << c.which << " " << name;
    // The id alone is on disk; Load still finds the hub unassociated.
    EXPECT_TRUE(Exists(tmp.Path("association.id"))) << c.which;
    SoftHubSetup again(tmp.Dir(), SoftHubSetup::CONSUMER);
    EXPECT_EQ(again.Load(), Status::NOT_FOUND) << c.which;
  }
}

TEST_F(SoftHubAssociation, SignerIdOfTheAssociationData) {
  const struct {
    const char* name;
    const char* config;
    const char* range;  // TAVLO_SIGNER_RANGE, or nullptr for the simulator's
    int service;
    Status want;
  } cases[] = {
      {"in range, other than the root's", R"({"authenticatorSignerId": 4100, "serverAuthenticatorSignerId": 4100})",
       nullptr, 0, Status::OK},
      {"outside the range in both certificates",
       R"({"authenticatorSignerId": 5000, "serverAuthenticatorSignerId": 5000})", nullptr, 0, Status::INVALID_PARAM},
      {"certificates disagree", R"({"authenticatorSignerId": 4098, "serverAuthenticatorSignerId": 4097})", nullptr, 0,
       Status::INVALID_PARAM},
      {"range of the selected service narrowed", "{}", "4098-4111", 1, Status::INVALID_PARAM},
      {"range bounds are inclusive", "{}", "4097-4097", 0, Status::OK},
      {"unhandled service", "{}", nullptr, 2, Status::INVALID_PARAM},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Sim().Control("POST", "reset", "{}"), 200);
    Config(c.config);
    std::unique_ptr<ScopedEnv> range;
    if (c.range != nullptr) range = std::make_unique<ScopedEnv>("TAVLO_SIGNER_RANGE", c.range);
    TempDir tmp;
    auto setup = MakeSetup(tmp.Dir());
    setup->SetService(c.service);
    EXPECT_EQ(RunSetup(*setup), c.want) << c.name;
    EXPECT_EQ(Exists(tmp.Path("softHubPrivate.pem")), c.want == Status::OK) << c.name;
    EXPECT_EQ(Sim().Count("deviceAssociationData"), c.want == Status::OK ? 1 : 0) << c.name;
  }
}

TEST_F(SoftHubAssociation, ShortAssociationData) {
  Config(R"({"dataLength": 405})");
  TempDir tmp;
  auto setup = MakeSetup(tmp.Dir());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunSetup(*setup), Status::NOT_SUPPORTED);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("SoftHubSetup::Setup(): payload size too small, expected 406, got 405"), std::string::npos)
      << errors;
}

TEST_F(SoftHubAssociation, LongerAssociationDataIsAccepted) {
  Config(R"({"dataLength": 500})");
  TempDir tmp;
  auto setup = MakeSetup(tmp.Dir());
  EXPECT_EQ(RunSetup(*setup), Status::OK);
}

TEST_F(SoftHubAssociation, WaitsForTheScanAndTheConfirmation) {
  Config(R"({"scanAfter": 3, "completeAfter": 2})");
  TempDir tmp;
  auto setup = MakeSetup(tmp.Dir());
  EXPECT_EQ(RunSetup(*setup), Status::OK);
  // 3 × pendingScan, service data, 2 × pendingConfirmation, complete.
  EXPECT_EQ(Sim().Count("stage"), 7);
  EXPECT_EQ(mSleeps, (std::vector<unsigned>(6, 1)));
}

TEST_F(SoftHubAssociation, FailureStageEndsTheFlow) {
  Config(R"({"scanAfter": -1})");
  mOnSleep = [this](unsigned) { Sim().Control("POST", "stage", R"({"stage": "failure"})"); };
  TempDir tmp;
  auto setup = MakeSetup(tmp.Dir());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunSetup(*setup), Status::FAIL);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("SoftHubSetup::Setup(): got failure stage from server!!"), std::string::npos) << errors;
  EXPECT_NE(errors.find("SoftHubSetup::Setup(): error during stage query status=Status::FAIL"), std::string::npos);
  EXPECT_EQ(Sim().Count("stage"), 2);
}

TEST_F(SoftHubAssociation, ServiceDataAgainRunsTheExchangeWithAFreshKey) {
  Config(R"({"reissueServiceData": 1})");
  TempDir tmp;
  auto setup = MakeSetup(tmp.Dir());
  ASSERT_EQ(RunSetup(*setup), Status::OK);
  EXPECT_EQ(Sim().Count("deviceAssociationData"), 2);
  EXPECT_EQ(Sim().Count("deviceKeysSignature"), 2);
  JsonPtr association = Association(mAssociationIds.at(0));
  EXPECT_EQ(Utils::Data2Hex(RawKeyOfPem(ReadFile(tmp.Path("softHubPublic.pem")), false)),
            JsonString(association.get(), "hubPublicKey"));
}

TEST_F(SoftHubAssociation, CompleteStageTakesTheLastSocketHost) {
  // Once the keys are exchanged, the next stage answer is replaced.
  mOnSleep = [this](unsigned) {
    if (Sim().Count("deviceKeysSignature") != 1 || mHostRuleQueued) return;
    mHostRuleQueued = true;
    const std::string complete =
        R"({"type": "complete", "device": {"deviceId": "d1", "accountId": "a1"}, "synodAccessDetails": {)"
        R"("synodHosts": [{"type": "socket", "host": "first.test"}, {"host": "no-type.test"},)"
        R"( {"type": "web", "host": "web.test"}, {"type": "socket", "host": "second.test"}],)"
        R"( "tokens": [{"token": "abc"}]}})";
    JsonPtr rule(json_object_new_object());
    json_object_object_add(rule.get(), "endpoint", json_object_new_string("stage"));
    json_object_object_add(rule.get(), "status", json_object_new_int(200));
    json_object_object_add(rule.get(), "body", json_object_new_string(complete.c_str()));
    Sim().Control("POST", "fail", json_object_to_json_string(rule.get()));
  };
  TempDir tmp;
  auto setup = MakeSetup(tmp.Dir());
  ASSERT_EQ(RunSetup(*setup), Status::OK);
  EXPECT_EQ(ReadFile(tmp.Path("synod.host")), "second.test");
  EXPECT_EQ(ReadFile(tmp.Path("device.id")), "d1");
  EXPECT_EQ(ReadFile(tmp.Path("account.id")), "a1");
}

TEST_F(SoftHubAssociation, BadCompleteStageNeverPrintsTheToken) {
  const struct {
    const char* name;
    const char* body;
    const char* message;
  } cases[] = {
      {"no account id",
       R"({"type": "complete", "device": {"deviceId": "d1"}, "synodAccessDetails": {"tokens": [{"token": "TOPSECRETVALUE"}]}})",
       "missing accountId from response"},
      {"no device",
       R"({"type": "complete", "synodAccessDetails": {"tokens": [{"token": "TOPSECRETVALUE"}]}, "accessToken": "TOPSECRETVALUE"})",
       "missing device from response"},
      {"no access details", R"({"type": "complete", "device": {"deviceId": "d", "accountId": "a", "token": "TOPSECRETVALUE"}})",
       "missing synodAccessDetails from response"},
      {"no stage type", R"({"tokens": [{"token": "TOPSECRETVALUE"}]})", "unable to get stage type"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Sim().Control("POST", "reset", "{}"), 200);
    JsonPtr rule(json_object_new_object());
    json_object_object_add(rule.get(), "endpoint", json_object_new_string("stage"));
    json_object_object_add(rule.get(), "status", json_object_new_int(200));
    json_object_object_add(rule.get(), "body", json_object_new_string(c.body));
    Fail(json_object_to_json_string(rule.get()));
    TempDir tmp;
    auto setup = MakeSetup(tmp.Dir());
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(RunSetup(*setup), Status::INVALID_PARAM) << c.name;
    const std::string output = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find(c.message), std::string::npos) << c.name << ": " << output;
    EXPECT_EQ(output.find("TOPSECRETVALUE"), std::string::npos) << c.name << ": " << output;
    EXPECT_NE(output.find("**************"), std::string::npos) << c.name;
  }
}

TEST_F(SoftHubAssociation, UnreadableServiceSignatureFailsVerification) {
  for (const char* body : {"", "zz", "0123", "not hex at all but long enough to be something"}) {
    ASSERT_EQ(Sim().Control("POST", "reset", "{}"), 200);
    JsonPtr rule(json_object_new_object());
    json_object_object_add(rule.get(), "endpoint", json_object_new_string("deviceAssociationData"));
    json_object_object_add(rule.get(), "status", json_object_new_int(200));
    json_object_object_add(rule.get(), "body", json_object_new_string(body));
    json_object_object_add(rule.get(), "contentType", json_object_new_string("text/plain"));
    Fail(json_object_to_json_string(rule.get()));
    TempDir tmp;
    auto setup = MakeSetup(tmp.Dir());
    EXPECT_EQ(RunSetup(*setup), Status::CRYPTO_VERIFY_FAILD) << body;
    EXPECT_EQ(Sim().Count("deviceKeysSignature"), 0) << body;
  }
}

TEST_F(SoftHubAssociation, ExistingFilesAreReplacedOwnerOnlyAndLinksNotFollowed) {
  TempDir tmp;
  TempDir elsewhere;
  WriteFile(tmp.Path("softHubPrivate.pem"), "stale key");
  chmod(tmp.Path("softHubPrivate.pem").c_str(), 0644);
  WriteFile(elsewhere.Path("victim"), "untouched");
  ASSERT_EQ(symlink(elsewhere.Path("victim").c_str(), tmp.Path("serverPublic.pem").c_str()), 0);
  auto setup = MakeSetup(tmp.Dir());
  ASSERT_EQ(RunSetup(*setup), Status::OK);
  EXPECT_EQ(Mode(tmp.Path("softHubPrivate.pem")), 0600u);
  EXPECT_EQ(ReadFile(tmp.Path("softHubPrivate.pem")).rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(ReadFile(elsewhere.Path("victim")), "untouched");
  EXPECT_EQ(Mode(tmp.Path("serverPublic.pem")), 0600u);  // a regular file now
  SoftHubSetup loaded(tmp.Dir(), SoftHubSetup::CONSUMER);
  EXPECT_EQ(loaded.Load(), Status::OK);
}

TEST_F(SoftHubAssociation, TransportFailures) {
  {
    // The connection dropped without an answer.
    Fail(R"({"endpoint": "associate", "action": "close"})");
    TempDir tmp;
    auto setup = MakeSetup(tmp.Dir());
    EXPECT_EQ(RunSetup(*setup), Status::FAIL);
  }
  {
    // A root bundle without a single certificate: nothing can be trusted.
    TempDir ca;
    WriteFile(ca.Path("other.pem"), testing::MakePemKey().publicPem);
    ScopedEnv bundle("TAVLO_CA_FILE", ca.Path("other.pem"));
    TempDir tmp;
    auto setup = MakeSetup(tmp.Dir());
    EXPECT_EQ(RunSetup(*setup), Status::FAIL);
  }
  {
    // Nothing listens there: the port was free a moment ago.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    TempDir tmp;
    auto setup = MakeSetup(tmp.Dir());
    EXPECT_EQ(setup->Setup(url, nullptr), Status::FAIL);
  }
  {
    // Plain HTTP is never spoken, whatever the base URL says.
    std::string url = Sim().Url();
    url.replace(0, 5, "http");
    TempDir tmp;
    auto setup = MakeSetup(tmp.Dir());
    EXPECT_EQ(setup->Setup(url, nullptr), Status::FAIL);
  }
  EXPECT_EQ(Sim().Count("associate"), 1);
}

TEST_F(SoftHubAssociation, LocalProblemsStopBeforeAnyRequest) {
  TempDir tmp;
  WriteFile(tmp.Path("file"), "x");
  {
    auto setup = MakeSetup(tmp.Path("file/setup/"));
    EXPECT_EQ(RunSetup(*setup), Status::FILE_IO_ERROR);
  }
  {
    ScopedEnv root("TAVLO_ROOT_AUTHENTICATOR", "0110");
    auto setup = MakeSetup(tmp.Path("a/"));
    EXPECT_EQ(RunSetup(*setup), Status::INVALID_PARAM);
  }
  for (const char* range : {"4096", "4111-4096", "x-y", "1-70000", "-5"}) {
    ScopedEnv signer("TAVLO_SIGNER_RANGE", range);
    auto setup = MakeSetup(tmp.Path("b/"));
    EXPECT_EQ(RunSetup(*setup), Status::INVALID_PARAM) << range;
  }
  EXPECT_EQ(Sim().Count("associate"), 0);
}

}  // namespace
}  // namespace velto
