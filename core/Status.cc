/*
 * Turns a status into its name by using the number as a table index, with the negative FAIL
 * handled apart.
 */
#include "core/Status.h"

namespace velto {

const char* StatusToString(Status status) {
  // Order must match the enum's numbers: BUSY is 20, so its name is at index 20.
  static const char* const kNames[] = {
      "Status::OK",
      "Status::NOT_FOUND",
      "Status::ALREADY",
      "Status::INVALID_PARAM",
      "Status::TIMED_OUT",
      "Status::CANCELLED",
      "Status::CONNECTION_FAILED",
      "Status::SHUTDOWN",
      "Status::CONNECTION_NOT_ALLOWED",
      "Status::OTA_DOWNLOAD_FAILED",
      "Status::FILE_IO_ERROR",
      "Status::OTA_START_ERROR",
      "Status::NOT_ALLOWED",
      "Status::EMPTY_RESULT",
      "Status::DEVICE_NOT_AVAILABLE",
      "Status::SECURITY_CHECK_FAIL",
      "Status::BLE_STACK_ERROR",
      "Status::CRYPTO_ERROR",
      "Status::CRYPTO_VERIFY_FAILD",
      "Status::NOT_CONNECTED",
      "Status::BUSY",
      "Status::CRYPTO_REPLAY_ERROR",
      "Status::SERVICE_ISSUE",
      "Status::NOT_SUPPORTED",
  };
  const int value = static_cast<int>(status);
  if (value == -1) return "Status::FAIL";
  // The bound follows the table's size: with 24 names, 23 is the last index and 24 falls through
  // to the unknown text.
  if (value >= 0 && value < static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return kNames[value];
  return "UNKNOWN STATUS";
}

}  // namespace velto
