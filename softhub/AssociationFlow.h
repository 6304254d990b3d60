#pragma once

#include <functional>
#include <string>

#include "core/Status.h"
#include "softhub/AssociationData.h"
#include "softhub/EcP256.h"

// The HTTPS association flow with the service: association request (with its 502/503 retries),
// stage polling, the signed association data, the key exchange and the final "complete" stage.
// It ends with both sides holding each other's public keys, each proven by a signature chain
// that ends at the built-in root key. Nothing here touches the disk; the caller stores the
// result.
//
// Blocking: runs on the thread that calls Run() (before the main loop exists). A raised stop
// flag ends it within about a second, between steps, in a pause or inside a request.
namespace velto {

class SoftHubHttps;
class StopFlag;

class AssociationFlow {
 public:
  struct Settings {
    int version = 2;  // the "version" sent for the hub type
    int service = 0;  // 0 production, 1 any other environment: selects the signer id range
    // Pauses between attempts and polls; empty: sleep (ended early by |stop|).
    std::function<void(unsigned seconds)> sleep;
    StopFlag* stop = nullptr;  // not owned; outlives Run()
  };

  struct Result {
    EcP256::KeyPtr keyPair;
    EcP256::KeyPtr serverKey;
    std::string associationId;
    std::string deviceId;
    std::string accountId;
    std::string synodHost;
  };

  // Called once with the association id as soon as the service assigned it.
  using AssociationIdCallback = std::function<void(const std::string& associationId)>;

  explicit AssociationFlow(Settings settings);

  // Runs the flow against |serviceBaseUrl|. OK with |out| complete; CANCELLED when stopped;
  // SERVICE_ISSUE (service unavailable or refusing), NOT_SUPPORTED (signer id or association
  // data not supported), or another failure. Each failure is written to standard error.
  [[nodiscard]] Status Run(const std::string& serviceBaseUrl, const AssociationIdCallback& onAssociationId,
                           Result& out);

  // The association request's answer and the stage answers as the flow reads them (JSON from
  // the service). Public for the fuzz target; |body| is quoted (masked) in diagnostics.
  [[nodiscard]] static Status ParseAssociationId(const std::string& body, std::string& associationId);
  enum class Stage { PENDING, SERVICE_DATA, COMPLETE, FAILURE, UNPARSED, NO_TYPE };
  static Stage ParseStage(const std::string& body);
  // The "associationData" of a "serviceAssociationData" stage, decoded and parsed.
  [[nodiscard]] static Status ParseServiceData(const std::string& body, AssociationData& out);
  // The ids and stream host of a "complete" stage.
  [[nodiscard]] static Status ParseComplete(const std::string& body, Result& out);

 private:
  [[nodiscard]] Status LoadTrustAnchors();
  [[nodiscard]] Status RequestAssociation(SoftHubHttps& https, const std::string& associationsUrl,
                                          std::string& associationId);
  [[nodiscard]] Status ExchangeKeys(SoftHubHttps& https, const std::string& associationUrl, const std::string& body,
                                    Result& out);
  // False when stopped (during or before the pause).
  bool Pause(unsigned seconds);
  bool Stopped() const;

  Settings mSettings;
  RootAuthenticator mRoot;
  SignerPolicy mPolicy;
};

}  // namespace velto
