/*
 * Pins the status numbers and the text each converts to. The table starts from raw integers, so a
 * renumbered enumerator shows up as a wrong name, while the second test goes from enumerator to
 * number for four of them.
 */
#include <gtest/gtest.h>

#include "core/Status.h"

namespace velto {
namespace {

TEST(StatusToString, EveryNumber) {
  const struct {
    int number;
    const char* text;
  } cases[] = {
      {0, "Status::OK"},
      {1, "Status::NOT_FOUND"},
      {2, "Status::ALREADY"},
      {3, "Status::INVALID_PARAM"},
      {4, "Status::TIMED_OUT"},
      {5, "Status::CANCELLED"},
      {6, "Status::CONNECTION_FAILED"},
      {7, "Status::SHUTDOWN"},
      {8, "Status::CONNECTION_NOT_ALLOWED"},
      {9, "Status::OTA_DOWNLOAD_FAILED"},
      {10, "Status::FILE_IO_ERROR"},
      {11, "Status::OTA_START_ERROR"},
      {12, "Status::NOT_ALLOWED"},
      {13, "Status::EMPTY_RESULT"},
      {14, "Status::DEVICE_NOT_AVAILABLE"},
      {15, "Status::SECURITY_CHECK_FAIL"},
      {16, "Status::BLE_STACK_ERROR"},
      {17, "Status::CRYPTO_ERROR"},
      {18, "Status::CRYPTO_VERIFY_FAILD"},
      {19, "Status::NOT_CONNECTED"},
      {20, "Status::BUSY"},
      {21, "Status::CRYPTO_REPLAY_ERROR"},
      {22, "Status::SERVICE_ISSUE"},
      {23, "Status::NOT_SUPPORTED"},
      {-1, "Status::FAIL"},
      {24, "UNKNOWN STATUS"},
      {-2, "UNKNOWN STATUS"},
      {1000, "UNKNOWN STATUS"},
  };
  // The cast lets the table reach values without an enumerator: 24 lies just past NOT_SUPPORTED
  // and -2 just below FAIL, and both must give the fallback text. The number is printed on failure
  // to identify the row.
  for (const auto& c : cases) EXPECT_STREQ(StatusToString(static_cast<Status>(c.number)), c.text) << c.number;
}

TEST(Status, NumbersAreTheContract) {
  EXPECT_EQ(static_cast<int>(Status::OK), 0);
  EXPECT_EQ(static_cast<int>(Status::SHUTDOWN), 7);
  EXPECT_EQ(static_cast<int>(Status::NOT_SUPPORTED), 23);
  EXPECT_EQ(static_cast<int>(Status::FAIL), -1);
}

}  // namespace
}  // namespace velto
