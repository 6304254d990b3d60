/*
 * Turns a hub status into a JSON record on disk and back. Write serialises the status and replaces
 * the file atomically; Read loads the file under a size limit and hands the text to Parse, which
 * fills the caller's status only when the whole record passes its checks. The account and
 * peripheral helpers come in pairs, one writing and one reading the same keys, so a key changed on
 * one side must change on the other.
 */
#include "core/StatusRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/AtomicFile.h"
#include "core/Json.h"
#include "core/Logger.h"

namespace velto {
namespace StatusRecord {

namespace {

// Raised when the record's meaning changes; a reader refuses other numbers.
constexpr int64_t kFormat = 1;

// JSON integers are handled as signed 64-bit here, so a count must not exceed INT64_MAX: a larger
// one would be stored as a negative number, which ReadCount refuses.
void SetCount(json_object* object, const char* key, uint64_t value) {
  Json::SetInt64(object, key, static_cast<int64_t>(value));
}

JsonPtr AccountToJson(const AccountStatus& account) {
  JsonPtr object = Json::NewObject();
  json_object* o = object.get();
  Json::SetString(o, "accountId", account.accountId);
  Json::SetString(o, "state", account.state);
  Json::SetInt64(o, "stateSince", account.stateSinceMillis);
  Json::SetInt64(o, "outageSince", account.outageSinceMillis);
  SetCount(o, "reconnects", account.reconnects);
  Json::SetInt64(o, "lastErrorCode", account.lastErrorCode);
  Json::SetString(o, "lastError", account.lastError);
  Json::SetInt64(o, "lastErrorAt", account.lastErrorMillis);
  SetCount(o, "eventsRelayed", account.eventsRelayed);
  SetCount(o, "eventsDropped", account.eventsDropped);
  SetCount(o, "outages", account.outages);
  Json::SetInt64(o, "lastOutage", account.lastOutageMillis);
  SetCount(o, "eventsSpooled", account.eventsSpooled);
  SetCount(o, "outageReplayed", account.outageReplayed);
  SetCount(o, "outageDropped", account.outageDropped);
  SetCount(o, "spoolHeld", account.spoolHeld);
  return object;
}

JsonPtr PeripheralToJson(const PeripheralStatus& peripheral) {
  JsonPtr object = Json::NewObject();
  json_object* o = object.get();
  Json::SetString(o, "id", peripheral.id);
  Json::SetString(o, "state", peripheral.state);
  // The key is left out when there is no reading, so a reader tells "unknown" from a real value by
  // its absence.
  if (peripheral.hasRssi) Json::SetInt64(o, "rssi", peripheral.rssi);
  Json::SetInt64(o, "lastHeard", peripheral.lastHeardMillis);
  Json::SetInt64(o, "connectedSince", peripheral.connectedSinceMillis);
  SetCount(o, "notifications", peripheral.notifications);
  SetCount(o, "errors", peripheral.errors);
  return object;
}

// Typed reads that a record must pass; each false ends the parse.
bool ReadCount(json_object* object, const char* key, uint64_t& out) {
  int64_t value = 0;
  if (!Json::GetInt64(object, key, value) || value < 0) return false;
  out = static_cast<uint64_t>(value);
  return true;
}

// Also used for the pid and the uptime, which share the rule that zero is valid and negative is
// not. A negative value has already reached |out| when this returns false, so callers must discard
// |out| on failure.
bool ReadTime(json_object* object, const char* key, int64_t& out) {
  return Json::GetInt64(object, key, out) && out >= 0;
}

// Every key is required, and the first missing or mistyped one ends the chain with |out| partly
// filled. ReadList drops such an entry along with the whole record.
bool ReadAccount(json_object* o, AccountStatus& out) {
  int64_t code = 0;
  if (!Json::GetString(o, "accountId", out.accountId) || !Json::GetString(o, "state", out.state) ||
      !ReadTime(o, "stateSince", out.stateSinceMillis) || !ReadTime(o, "outageSince", out.outageSinceMillis) ||
      !ReadCount(o, "reconnects", out.reconnects) || !Json::GetInt64(o, "lastErrorCode", code) ||
      !Json::GetString(o, "lastError", out.lastError) || !ReadTime(o, "lastErrorAt", out.lastErrorMillis) ||
      !ReadCount(o, "eventsRelayed", out.eventsRelayed) || !ReadCount(o, "eventsDropped", out.eventsDropped) ||
      !ReadCount(o, "outages", out.outages) || !ReadTime(o, "lastOutage", out.lastOutageMillis) ||
      !ReadCount(o, "eventsSpooled", out.eventsSpooled) || !ReadCount(o, "outageReplayed", out.outageReplayed) ||
      !ReadCount(o, "outageDropped", out.outageDropped) || !ReadCount(o, "spoolHeld", out.spoolHeld))
    return false;
  // The code was read as 64 bits so that this test can refuse a value the cast to int would
  // change. Unlike the counts, it may be negative.
  if (code < INT32_MIN || code > INT32_MAX) return false;
  out.lastErrorCode = static_cast<int>(code);
  return true;
}

bool ReadPeripheral(json_object* o, PeripheralStatus& out) {
  if (!Json::GetString(o, "id", out.id) || !Json::GetString(o, "state", out.state) ||
      !ReadTime(o, "lastHeard", out.lastHeardMillis) || !ReadTime(o, "connectedSince", out.connectedSinceMillis) ||
      !ReadCount(o, "notifications", out.notifications) || !ReadCount(o, "errors", out.errors))
    return false;
  // Passing nullptr asks only whether the key exists. A key that is present with a null value
  // therefore counts as present and then fails the integer read below.
  out.hasRssi = json_object_object_get_ex(o, "rssi", nullptr);
  // The reading must fit a signed byte: an absent key passes, -60 passes, and 200 or a string
  // refuses the record.
  return !out.hasRssi || (Json::GetInt(o, "rssi", out.rssi) && out.rssi >= -128 && out.rssi <= 127);
}

// One loop for both lists: |read| converts a single entry, and its parameter type must match the
// element type of |out|. One bad entry fails the whole list.
template <typename T>
bool ReadList(json_object* root, const char* key, size_t limit, bool (*read)(json_object*, T&), std::vector<T>& out) {
  json_object* array = Json::GetArray(root, key);
  if (array == nullptr) return false;
  const size_t count = json_object_array_length(array);
  // Checked before reserve, so the length of an array in the file cannot set how much memory is
  // requested.
  if (count > limit) return false;
  out.clear();
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    json_object* entry = json_object_array_get_idx(array, i);
    T item;
    // A JSON null in the array arrives as a null pointer, which the type test turns away before
    // |read| runs.
    if (!json_object_is_type(entry, json_type_object) || !read(entry, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

}  // namespace

std::string Serialize(const HubStatus& status) {
  JsonPtr root = Json::NewObject();
  json_object* o = root.get();
  Json::SetInt64(o, "format", kFormat);
  Json::SetString(o, "state", status.state);
  Json::SetString(o, "version", status.version);
  Json::SetInt64(o, "pid", status.pid);
  Json::SetInt64(o, "startedAt", status.startedMillis);
  Json::SetInt64(o, "writtenAt", status.writtenMillis);
  Json::SetInt64(o, "uptimeSeconds", status.uptimeSeconds);
  Json::SetInt64(o, "periodSeconds", status.periodSeconds);
  Json::SetString(o, "hubId", status.hubId);
  Json::SetString(o, "associationId", status.associationId);
  Json::SetString(o, "daemonLink", status.daemonLink);
  Json::SetString(o, "daemonAddress", status.daemonAddress);
  Json::SetInt64(o, "slotsInUse", status.slotsInUse);
  Json::SetInt64(o, "slotsTotal", status.slotsTotal);
  Json::SetInt64(o, "slotsWaiting", status.slotsWaiting);
  JsonPtr accounts = Json::NewArray();
  for (const auto& account : status.accounts) Json::Append(accounts.get(), AccountToJson(account));
  // Ownership moves to the root, so |accounts| is empty from here on and the array is released
  // with the root.
  Json::SetValue(o, "accounts", std::move(accounts));
  JsonPtr peripherals = Json::NewArray();
  for (const auto& peripheral : status.peripherals) Json::Append(peripherals.get(), PeripheralToJson(peripheral));
  Json::SetValue(o, "peripherals", std::move(peripherals));
  SetCount(o, "eventsRelayed", status.eventsRelayed);
  SetCount(o, "eventsDropped", status.eventsDropped);
  SetCount(o, "eventsSpooled", status.eventsSpooled);
  // The returned characters belong to the JSON object, so they are copied into a string before
  // |root| releases it on return.
  std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  text += "\n";
  return text;
}

// |out| is assigned only after the last check, so a refused record leaves the caller's status as
// it was.
Status Parse(const std::string& text, HubStatus& out) {
  JsonPtr root = Json::Parse(text, kMaxRecordBytes);
  json_object* o = root.get();
  if (o == nullptr || !json_object_is_type(o, json_type_object)) return Status::INVALID_PARAM;
  int64_t format = 0;
  // Tested before the other fields, since their meaning is only known for this format number.
  if (!Json::GetInt64(o, "format", format) || format != kFormat) return Status::INVALID_PARAM;
  HubStatus status;
  // Read as unsigned 32-bit values so that a negative or oversized number is refused, then copied
  // into the status fields once the whole record has passed.
  uint32_t period = 0, inUse = 0, total = 0, waiting = 0;
  if (!Json::GetString(o, "state", status.state) || !Json::GetString(o, "version", status.version) ||
      !ReadTime(o, "pid", status.pid) || !ReadTime(o, "startedAt", status.startedMillis) ||
      !ReadTime(o, "writtenAt", status.writtenMillis) || !ReadTime(o, "uptimeSeconds", status.uptimeSeconds) ||
      !Json::GetUInt32(o, "periodSeconds", period) ||
      !Json::GetString(o, "hubId", status.hubId) || !Json::GetString(o, "associationId", status.associationId) ||
      !Json::GetString(o, "daemonLink", status.daemonLink) ||
      !Json::GetString(o, "daemonAddress", status.daemonAddress) || !Json::GetUInt32(o, "slotsInUse", inUse) ||
      !Json::GetUInt32(o, "slotsTotal", total) || !Json::GetUInt32(o, "slotsWaiting", waiting) ||
      !ReadList(o, "accounts", kMaxAccounts, &ReadAccount, status.accounts) ||
      !ReadList(o, "peripherals", kMaxPeripherals, &ReadPeripheral, status.peripherals) ||
      !ReadCount(o, "eventsRelayed", status.eventsRelayed) || !ReadCount(o, "eventsDropped", status.eventsDropped) ||
      !ReadCount(o, "eventsSpooled", status.eventsSpooled))
    return Status::INVALID_PARAM;
  status.periodSeconds = period;
  status.slotsInUse = inUse;
  status.slotsTotal = total;
  status.slotsWaiting = waiting;
  out = std::move(status);
  return Status::OK;
}

Status Write(const std::string& directory, const HubStatus& status) {
  // The two parts are joined as they are; no separator is added here.
  const std::string path = directory + kFileName;
  // Mode 0600 limits the record to its owner, which matters because it holds account and hub
  // identifiers.
  const int error = AtomicFile::WriteFileAtomically(path, Serialize(status), 0600, false);
  if (error != 0) {
    LOG_ERROR("StatusRecord::Write(%s): unable to write the status record: %s", path.c_str(), std::strerror(error));
    return Status::FILE_IO_ERROR;
  }
  return Status::OK;
}

Status Read(const std::string& directory, HubStatus& out, std::string* text) {
  const std::string path = directory + kFileName;
  // A symbolic link in the final position makes open fail, and the caller sees FILE_IO_ERROR
  // rather than NOT_FOUND.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Status::NOT_FOUND : Status::FILE_IO_ERROR;
  std::string content;
  char buffer[8192];
  Status result = Status::OK;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Status::FILE_IO_ERROR;
      break;
    }
    if (n == 0) break;
    // |content| never grows past the limit, so the subtraction cannot wrap, whereas the bytes are
    // compared before they are appended. Were the limit 10000, a first read of 8192 would leave
    // room for 1808 more; 1808 is accepted and 1809 is refused.
    if (static_cast<size_t>(n) > kMaxRecordBytes - content.size()) {
      result = Status::FILE_IO_ERROR;
      break;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (result != Status::OK) return result;
  // Copied before parsing, so a caller can still show the raw text of a record that Parse refuses.
  // After an open or read error |text| is untouched.
  if (text != nullptr) *text = content;
  return Parse(content, out);
}

}  // namespace StatusRecord
}  // namespace velto
