/*
 * Associates the hub with the service over HTTPS and collects the resulting keys, ids and stream
 * host in a Result. Run loads the root record and signer range, obtains an association id, then
 * polls the stage URL and lets ParseStage decide between waiting, exchanging keys, finishing and
 * giving up. ExchangeKeys verifies the service's signed data against mRoot and mPolicy before it
 * sends anything of its own. One SoftHubHttps object carries the requests, so an answer has to be
 * read before the next request is made.
 */
#include "softhub/AssociationFlow.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/Endpoints.h"
#include "core/Json.h"
#include "core/StopFlag.h"
#include "core/Utils.h"
#include "softhub/SoftHubHttps.h"

namespace velto {

namespace {

// Root authenticator record (see AssociationData.h). A public trust anchor;
// TAVLO_ROOT_AUTHENTICATOR replaces it for other deployments and tests. The built-in key is a
// placeholder until the production service's root key is known: nothing signs with it.
const char kRootAuthenticatorHex[] =
    "010000000000"
    "165bac9e80f7db90119e605351113d063253722dfa163b339610e890d508edc0"
    "23c29e95952912374ee3fd3b81858e1c7f4a7819b0a8f0345e06f15efd5df073";

// Signer key ids the service may present, inclusive, per service (0 production, 1 any other
// environment). TAVLO_SIGNER_RANGE replaces the range of the selected service.
struct SignerRange {
  unsigned low;
  unsigned high;
};
// Indexed directly by Settings::service, so LoadTrustAnchors has to rule out values other than 0
// and 1 before it reads an entry.
const SignerRange kSignerRanges[] = {{0x0001, 0x000F}, {0x8001, 0x800F}};

// The association request is tried this often while the service answers 502 or 503; the pause
// before attempt n is n - 1 seconds.
constexpr unsigned kAssociationAttempts = 3;

bool ParseUnsigned16(const std::string& text, unsigned& out) {
  // Five digits hold at most 99999, so the sum cannot overflow before the range check. 65535
  // passes and 65536 is refused, as is 000001 for its length. A refused text leaves out unchanged.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFFFF) return false;
  out = value;
  return true;
}

// Response bodies go through here before a diagnostic quotes them; a new message that prints a
// body has to do the same.
std::string Masked(const std::string& body) { return SoftHubHttps::MaskSecrets(body); }

}  // namespace

AssociationFlow::AssociationFlow(Settings settings) : mSettings(std::move(settings)) {}

// Without a stop flag in the settings the flow cannot be cancelled, and this stays false.
bool AssociationFlow::Stopped() const { return mSettings.stop != nullptr && mSettings.stop->IsRaised(); }

// A sleep function from the settings replaces the wait completely and is called for 0 seconds too;
// ending early on a stop is then up to that function. Without one, 0 seconds skips the wait. The
// result comes from a fresh look at the flag, not from how the wait ended.
bool AssociationFlow::Pause(unsigned seconds) {
  if (mSettings.sleep) {
    mSettings.sleep(seconds);
  } else if (seconds > 0) {
    if (mSettings.stop != nullptr) {
      mSettings.stop->WaitFor(std::chrono::seconds(seconds));
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
  }
  return !Stopped();
}

// Fills mRoot and mPolicy, which RequestAssociation and ExchangeKeys read, so it has to succeed
// before either runs. A malformed override is an error and does not fall back to the built-in
// value, so a typing mistake cannot quietly select another root or range.
Status AssociationFlow::LoadTrustAnchors() {
  std::string root = Endpoints::GetEnv("TAVLO_ROOT_AUTHENTICATOR");
  const bool rootOverridden = !root.empty();
  if (!rootOverridden) root = kRootAuthenticatorHex;
  std::vector<unsigned char> record;
  // The 70-byte record takes exactly 140 digits. The text length is tested first, then the decoded
  // size, and mRoot is handed to the parser after both hold.
  if (root.size() != 2 * RootAuthenticator::kSize ||
      Utils::Hex2Data(root, record) != static_cast<int>(RootAuthenticator::kSize) ||
      ParseRootAuthenticator(record, mRoot) != Status::OK) {
    fprintf(stderr, "SoftHubSetup::Setup(): %s root authenticator is not %u hex digits\n",
            rootOverridden ? "TAVLO_ROOT_AUTHENTICATOR" : "built-in",
            static_cast<unsigned>(2 * RootAuthenticator::kSize));
    return Status::INVALID_PARAM;
  }

  mPolicy.service = mSettings.service;
  // Has to return before the table is indexed. VerifyAssociationData refuses such a service before
  // it compares ids with the range, so the unset bounds are not used; the association request
  // still goes out.
  if (mSettings.service != 0 && mSettings.service != 1) return Status::OK;  // refused when the range is needed
  mPolicy.low = kSignerRanges[mSettings.service].low;
  mPolicy.high = kSignerRanges[mSettings.service].high;
  const std::string range = Endpoints::GetEnv("TAVLO_SIGNER_RANGE");
  if (range.empty()) return Status::OK;
  // The first dash splits the text: 1-15 gives 1 and 15. 5- and -5 leave one half empty, and 1-2-3
  // leaves 2-3 as the upper half, so ParseUnsigned16 refuses all three. Equal bounds are accepted
  // and admit a single id.
  const size_t dash = range.find('-');
  unsigned low = 0, high = 0;
  if (dash == std::string::npos || !ParseUnsigned16(range.substr(0, dash), low) ||
      !ParseUnsigned16(range.substr(dash + 1), high) || low > high) {
    fprintf(stderr, "SoftHubSetup::Setup(): TAVLO_SIGNER_RANGE %s is not LOW-HIGH (decimal, 0-65535)\n", range.c_str());
    return Status::INVALID_PARAM;
  }
  mPolicy.low = low;
  mPolicy.high = high;
  return Status::OK;
}

Status AssociationFlow::ParseAssociationId(const std::string& body, std::string& associationId) {
  JsonPtr json = Json::Parse(body);
  if (!json) {
    fprintf(stderr, "SoftHubSetup::Setup(): unable to parse result json %s\n", Masked(body).c_str());
    return Status::INVALID_PARAM;
  }
  // Without an id there is no association to poll; asking for ".../associations//stage"
  // forever would hang start-up.
  if (!Json::GetString(json.get(), "associationId", associationId) || associationId.empty()) {
    fprintf(stderr, "SoftHubSetup::Setup(): missing associationId from response %s\n", Masked(body).c_str());
    return Status::INVALID_PARAM;
  }
  return Status::OK;
}

// Sorts a stage answer by what Run does next. A body that cannot be parsed gives UNPARSED, which
// Run polls again, while JSON without a "type" member, such as {} or [], gives NO_TYPE, which ends
// the flow.
AssociationFlow::Stage AssociationFlow::ParseStage(const std::string& body) {
  JsonPtr json = Json::Parse(body);
  if (!json) return Stage::UNPARSED;
  json_object* type = nullptr;
  if (!json_object_is_type(json.get(), json_type_object) || !json_object_object_get_ex(json.get(), "type", &type))
    return Stage::NO_TYPE;
  std::string stage;
  if (!Json::GetString(json.get(), "type", stage)) return Stage::PENDING;  // no name this flow knows
  if (stage == "serviceAssociationData") return Stage::SERVICE_DATA;
  if (stage == "complete") return Stage::COMPLETE;
  if (stage == "failure") return Stage::FAILURE;
  return Stage::PENDING;  // "pendingScan" and whatever else the service reports while it waits
}

Status AssociationFlow::ParseServiceData(const std::string& body, AssociationData& out) {
  JsonPtr json = Json::Parse(body);
  std::string hex;
  if (!json || !Json::GetString(json.get(), "associationData", hex)) {
    fprintf(stderr, "SoftHubSetup::Setup(): missing serviceAssociationData from response %s\n", Masked(body).c_str());
    return Status::INVALID_PARAM;
  }
  std::vector<unsigned char> data;
  // The 406 bytes needed take 812 hex digits. Bad digits end here as INVALID_PARAM, while a
  // well-formed but shorter string gets NOT_SUPPORTED from ParseAssociationData.
  if (Utils::Hex2Data(hex, data) < 0) {
    fprintf(stderr, "SoftHubSetup::Setup(): association data is not hexadecimal\n");
    return Status::INVALID_PARAM;
  }
  return ParseAssociationData(data, out);
}

Status AssociationFlow::ParseComplete(const std::string& body, Result& out) {
  JsonPtr json = Json::Parse(body);
  json_object* device = Json::GetObject(json.get(), "device");
  if (device == nullptr) {
    fprintf(stderr, "SoftHubSetup::Setup(): missing device from response %s\n", Masked(body).c_str());
    return Status::INVALID_PARAM;
  }
  std::string deviceId, accountId;
  if (!Json::GetString(device, "deviceId", deviceId)) {
    fprintf(stderr, "SoftHubSetup::Setup(): missing deviceId from response %s\n", Masked(body).c_str());
    return Status::INVALID_PARAM;
  }
  if (!Json::GetString(device, "accountId", accountId)) {
    fprintf(stderr, "SoftHubSetup::Setup(): missing accountId from response %s\n", Masked(body).c_str());
    return Status::INVALID_PARAM;
  }
  json_object* access = Json::GetObject(json.get(), "synodAccessDetails");
  if (access == nullptr) {
    fprintf(stderr, "SoftHubSetup::Setup(): missing synodAccessDetails from response %s\n", Masked(body).c_str());
    return Status::INVALID_PARAM;
  }
  // Written after the required members have been found, so a refused answer leaves out unchanged.
  // The host list is optional: without the array, or without a "socket" entry that has a host,
  // synodHost keeps its previous value and the result is still OK.
  out.deviceId = deviceId;
  out.accountId = accountId;
  // The last "socket" host wins; entries without a type are skipped.
  if (json_object* hosts = Json::GetArray(access, "synodHosts")) {
    const size_t count = json_object_array_length(hosts);
    for (size_t i = 0; i < count; ++i) {
      json_object* entry = json_object_array_get_idx(hosts, i);
      std::string type, host;
      if (Json::GetString(entry, "type", type) && type == "socket" && Json::GetString(entry, "host", host))
        out.synodHost = host;
    }
  }
  return Status::OK;
}

Status AssociationFlow::RequestAssociation(SoftHubHttps& https, const std::string& associationsUrl,
                                           std::string& associationId) {
  std::string request;
  {
    // The id sent is that of the loaded root record, so overriding the root changes this request
    // too. The text is built once and reused by the attempts below.
    JsonPtr body = Json::NewObject();
    Json::SetInt64(body.get(), "version", mSettings.version);
    Json::SetInt64(body.get(), "signerId", mRoot.signerId);
    request = Json::ToString(body.get());
  }

  // What the caller gets when the attempts run out on 502 or 503 answers; the other outcomes
  // return directly or set their own result.
  Status result = Status::SERVICE_ISSUE;
  for (unsigned attempt = 0; attempt < kAssociationAttempts; ++attempt) {
    const int code = https.Post(associationsUrl, "application/json", request);
    const long response = https.GetResponseCode();
    // A nonzero code means the transfer itself failed, and that is not retried. The flag is looked
    // at first because a stop can also end a transfer, which must come back as CANCELLED and not
    // as FAIL.
    if (code != 0) {
      if (Stopped()) return Status::CANCELLED;
      fprintf(stderr,
              "SoftHubSetup::Setup(): curl_easy_perform() failed to get association id from %s : %s(%d) response code "
              "%ld, payload = %s\n",
              associationsUrl.c_str(), SoftHubHttps::ErrorText(code), code, response,
              Masked(https.GetPayload()).c_str());
      return Status::FAIL;
    }
    // 201 is the one status taken as success; a 200 would fall through to SERVICE_ISSUE.
    if (response == 201) return ParseAssociationId(https.GetPayload(), associationId);
    if (response == 502 || response == 503) {
      fprintf(stdout,
              "SoftHubSetup::Setup(): unable to get association id from %s due to response code %ld, delaying for %d "
              "seconds\n",
              associationsUrl.c_str(), response, static_cast<int>(attempt));
      fflush(stdout);
      // The pause equals the zero-based attempt number: after a first 503 the next request follows
      // at once, after a second one it waits 1 second.
      if (!Pause(attempt)) return Status::CANCELLED;
      continue;
    }
    if (response == 406) {
      fprintf(stderr,
              "SoftHubSetup::Setup(): unable to get association id from %s due to unsupported signer id %u, response "
              "code %ld\n",
              associationsUrl.c_str(), static_cast<unsigned>(mRoot.signerId), response);
      result = Status::NOT_SUPPORTED;
    } else {
      fprintf(stderr, "SoftHubSetup::Setup(): unable to get association id from %s due to response code %ld\n",
              associationsUrl.c_str(), response);
      result = Status::SERVICE_ISSUE;
    }
    break;
  }
  fprintf(stderr, "SoftHubSetup::Setup(): unable to get association id from %s\n", associationsUrl.c_str());
  return result;
}

Status AssociationFlow::Run(const std::string& serviceBaseUrl, const AssociationIdCallback& onAssociationId,
                            Result& out) {
  Status status = LoadTrustAnchors();
  if (status != Status::OK) return status;

  SoftHubHttps https;
  if (!https.IsValid()) {
    fprintf(stderr, "SoftHubSetup::Setup(): unable to create curl object!\n");
    return Status::FAIL;
  }
  // Set before the first request, so that the association request can be interrupted as well as
  // the polls.
  https.SetStopFlag(mSettings.stop);
  // RequestAssociation and ExchangeKeys return CANCELLED without a message; the stop is reported
  // here, once, whichever step noticed it.
  auto stopped = [] {
    fprintf(stderr, "SoftHubSetup::Setup(): stopped\n");
    return Status::CANCELLED;
  };

  const std::string associationsUrl = serviceBaseUrl + "/v1/softDeviceAssociations";
  status = RequestAssociation(https, associationsUrl, out.associationId);
  if (status == Status::CANCELLED) return stopped();
  if (status != Status::OK) return status;
  fprintf(stdout, "association id: %s\n", out.associationId.c_str());
  fflush(stdout);
  // Runs on this thread before the first poll, so polling does not start until the callback
  // returns.
  if (onAssociationId) onAssociationId(out.associationId);

  // The id comes from the service and goes into the path: escaped, it can only name itself.
  const std::string associationUrl = associationsUrl + "/" + https.Escape(out.associationId);
  const std::string stageUrl = associationUrl + "/stage";
  // There is no limit on the number of polls: the loop ends on a stop, a failed transfer, an error
  // or a finishing stage. When the transfer succeeds the body alone decides; the response code is
  // not consulted, so an HTML error page counts as UNPARSED and is asked for again.
  while (true) {
    if (Stopped()) return stopped();
    const int code = https.Get(stageUrl);
    // A copy, because ExchangeKeys sends further requests through the same object while it still
    // works with this body.
    const std::string body = https.GetPayload();
    if (code != 0) {
      if (Stopped()) return stopped();
      fprintf(stderr,
              "SoftHubSetup::Setup(): curl_easy_perform() failed to get association id from %s : %s response code %ld, "
              "payload = %s\n",
              stageUrl.c_str(), SoftHubHttps::ErrorText(code), https.GetResponseCode(), Masked(body).c_str());
      return Status::FAIL;
    }
    // Inside this switch, continue starts the next poll, while break leaves just the switch and
    // reaches the shared error message below it. A new case therefore has to set status to a
    // failure before it breaks.
    switch (ParseStage(body)) {
      case Stage::UNPARSED:
      case Stage::PENDING:
        if (!Pause(1)) return stopped();
        continue;
      case Stage::NO_TYPE:
        fprintf(stderr, "SoftHubSetup::Setup(): unable to get stage type %s\n", Masked(body).c_str());
        return Status::INVALID_PARAM;
      case Stage::SERVICE_DATA:
        // Success does not end the flow; polling goes on until the service reports another stage.
        // If it answers with service data again, the exchange is repeated with a new key pair,
        // which replaces the keys stored in out.
        status = ExchangeKeys(https, associationUrl, body, out);
        if (status == Status::OK) {
          if (!Pause(1)) return stopped();
          continue;
        }
        if (status == Status::CANCELLED) return stopped();
        break;
      case Stage::COMPLETE:
        status = ParseComplete(body, out);
        if (status == Status::OK) return Status::OK;
        break;
      case Stage::FAILURE:
        fprintf(stderr, "SoftHubSetup::Setup(): got failure stage from server!!\n");
        status = Status::FAIL;
        break;
    }
    fprintf(stderr, "SoftHubSetup::Setup(): error during stage query status=%s\n", StatusToString(status));
    return status;
  }
}

// Handles one service data answer from verification to the hub's own signature. The keys are moved
// into out after the last step that can fail, so any status other than OK leaves out unchanged.
Status AssociationFlow::ExchangeKeys(SoftHubHttps& https, const std::string& associationUrl, const std::string& body,
                                     Result& out) {
  AssociationData data;
  Status status = ParseServiceData(body, data);
  if (status != Status::OK) return status;
  EcP256::KeyPtr serverKey;
  // Has to come first: the server key it yields is what the service's signature over both public
  // keys is checked with further down.
  status = VerifyAssociationData(data, mRoot, mPolicy, serverKey);
  if (status != Status::OK) return status;

  // A new pair for each exchange. The private half stays in ownKey; the requests below carry the
  // public key and a signature.
  EcP256::KeyPtr ownKey = EcP256::Generate();
  std::vector<unsigned char> ownPublic;
  if (!ownKey) {
    fprintf(stderr, "SoftHubSetup::Setup(): error generating ssh key pair status=%s\n",
            StatusToString(Status::CRYPTO_ERROR));
    return Status::CRYPTO_ERROR;
  }
  if (!EcP256::RawPublicKey(ownKey.get(), ownPublic)) return Status::CRYPTO_ERROR;

  const std::string dataUrl = associationUrl + "/deviceAssociationData";
  int code = https.Post(dataUrl, "text/plain", Utils::Data2Hex(ownPublic));
  if (code != 0) {
    // As in RequestAssociation, a stop is told apart from a real transfer failure before anything
    // is printed.
    if (Stopped()) return Status::CANCELLED;
    fprintf(stderr,
            "SoftHubSetup::Setup(): curl_easy_perform() failed to send public key to %s : %s response code %ld, "
            "payload = %s\n",
            dataUrl.c_str(), SoftHubHttps::ErrorText(code), https.GetResponseCode(),
            Masked(https.GetPayload()).c_str());
    return Status::FAIL;
  }

  // The service signs both public keys with the key it just proved; anything but a 64-byte
  // signature counts as one that does not verify.
  std::vector<unsigned char> keyBlock(ownPublic);
  // The block is the hub's 64 bytes followed by the server's 64, 128 in total. The service's
  // signature is checked over this layout and the hub signs the same bytes, so swapping the halves
  // would make the check fail.
  keyBlock.insert(keyBlock.end(), data.serverKey.begin(), data.serverKey.end());
  std::vector<unsigned char> serviceSignature;
  // Starts as a failure so that an answer of the wrong length skips the check and is still
  // refused. VerifySha256 receives just a pointer to the signature, so the length has to be
  // settled before the call.
  status = Status::CRYPTO_VERIFY_FAILD;
  if (Utils::Hex2Data(https.GetPayload(), serviceSignature) == static_cast<int>(EcP256::kRawSignatureSize))
    status = EcP256::VerifyResultToStatus(
        EcP256::VerifySha256(serverKey.get(), keyBlock.data(), keyBlock.size(), serviceSignature.data()));
  if (status != Status::OK) {
    fprintf(stderr, "SoftHubSetup::Setup(): error verifying server keys signature status=%s\n", StatusToString(status));
    return status;
  }

  std::vector<unsigned char> signature;
  // The hub signs after the service's signature over the same block has verified, so it does not
  // sign for a peer that failed that check. The three failures differ in their message and share
  // one status.
  switch (EcP256::SignSha256(ownKey.get(), keyBlock.data(), keyBlock.size(), signature)) {
    case EcP256::SignResult::OK:
      break;
    case EcP256::SignResult::SIGN_FAILED:
      fprintf(stderr, "SoftHubSetup::Setup(): error signing server keys %s\n", EcP256::ErrorText().c_str());
      return Status::CRYPTO_ERROR;
    case EcP256::SignResult::R_FAILED:
      fprintf(stderr, "SoftHubSetup::Setup(): error serializing signature->r %s\n", EcP256::ErrorText().c_str());
      return Status::CRYPTO_ERROR;
    case EcP256::SignResult::S_FAILED:
      fprintf(stderr, "SoftHubSetup::Setup(): error serializing signature->s %s\n", EcP256::ErrorText().c_str());
      return Status::CRYPTO_ERROR;
  }

  const std::string signatureUrl = associationUrl + "/deviceKeysSignature";
  code = https.Post(signatureUrl, "text/plain", Utils::Data2Hex(signature));
  if (code != 0) {
    if (Stopped()) return Status::CANCELLED;
    fprintf(stderr,
            "SoftHubSetup::Setup(): curl_easy_perform() failed to send public keys signature to %s : %s response code "
            "%ld, payload = %s\n",
            signatureUrl.c_str(), SoftHubHttps::ErrorText(code), https.GetResponseCode(),
            Masked(https.GetPayload()).c_str());
    return Status::FAIL;
  }

  // Kept in memory only; they reach the disk when the service reports "complete".
  out.keyPair = std::move(ownKey);
  out.serverKey = std::move(serverKey);
  return Status::OK;
}

}  // namespace velto
