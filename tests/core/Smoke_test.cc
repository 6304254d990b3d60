/*
 * Checks that the OK status converts to its qualified name.
 */
#include <gtest/gtest.h>

#include "core/Status.h"

TEST(StatusSmoke, Names) { EXPECT_STREQ(velto::StatusToString(velto::Status::OK), "Status::OK"); }
