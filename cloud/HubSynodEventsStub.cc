#include "cloud/HubSynod.h"
#include "core/Logger.h"
#include "core/Utils.h"

// TEMPORARY placeholder for the session's device events and reports until their own sources
// land: only what the session's life needs to be usable end to end (peripheral lists and access
// answers from the service, attribute data and product updates to it). Everything else does
// nothing. Delete this file when the real event and report sources replace it.
namespace velto {

void HubSynod::OnPublicMessage(int, int, const std::string& event, json_object* data) {
  if (event == "peripheralList") HandlePeripheralList(data);
}

void HubSynod::OnPrivateMessage(int, const std::string& event, json_object* data) {
  if (event == "peripheralList") HandlePeripheralList(data);
  if (event == "access") HandleAccessResponse(data);
}

void HubSynod::OnConnect(const std::string&, bool, int, int) {}

void HubSynod::OnUpdateVAttribute(const std::string& deviceId, unsigned attribute,
                                  const std::vector<unsigned char>& data, Status status) {
  if (status != Status::OK || !IsServed(deviceId) || (attribute >= 65023 && attribute <= 65027)) return;
  JsonPtr payload = Json::NewObject();
  Json::SetInt64(payload.get(), "channelId", attribute);
  Json::SetString(payload.get(), "data", Utils::Data2Hex(data));
  JsonPtr body = Json::NewObject();
  Json::SetString(body.get(), "id", deviceId);
  Json::SetValue(body.get(), "payload", std::move(payload));
  SendDeviceMessage(deviceId, "encrypted", std::move(body));
}

void HubSynod::OnRSSI(const std::string&, int) {}
void HubSynod::OnBLEStats(const std::string&, double, double, double) {}
void HubSynod::OnConnectionError(const std::string&, Status, const std::map<int, int>&) {}
void HubSynod::OnError(const std::string&, Status, unsigned, const std::string&) {}
void HubSynod::OnAdvertisingCheckFail(const std::string&) {}
void HubSynod::OnNewBarcodeScan(const std::string&) {}

void HubSynod::OnVAttributeUpdate(const std::vector<unsigned char>& data, uint16_t channel) {
  if (!mLoggedIn) {
    QueueWaitingUpdate(data, channel);
    return;
  }
  // The stub sends at once; the real source posts a task that calls SendProductUpdate.
  SendProductUpdate(data, channel);
}

void HubSynod::OnOTAError(const std::string&, Status, unsigned) {}
void HubSynod::OnOTAProgress(unsigned, const std::string&, unsigned, unsigned) {}
void HubSynod::SendDeviceError(const std::string&, const std::string&, Status, unsigned, const std::string&,
                               const std::string&) {}
Status HubSynod::ClaimDevice(const std::string&, unsigned short) { return Status::NOT_SUPPORTED; }
Status HubSynod::SendPeripheralModeChange(const std::string&, bool) { return Status::NOT_SUPPORTED; }
int HubSynod::SendMessageToDevice(const std::string&, const std::string&, const std::string&) { return -1; }

Status HubSynod::RegisterAttributeChangeHandler(int attributeId, std::shared_ptr<IAttributeChangeHandler> handler) {
  return mAttributeChangeHandlers.emplace(attributeId, std::move(handler)).second ? Status::OK : Status::ALREADY;
}

int HubSynod::UnRegisterAttributeChangeHandler(int attributeId) {
  return mAttributeChangeHandlers.erase(attributeId) != 0 ? 0 : 1;
}

}  // namespace velto
