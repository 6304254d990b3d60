#include "ota/ImageHeader.h"

#include <gtest/gtest.h>

#include <vector>

#include "ota/OtaFixture.h"

namespace velto {
namespace testing {
namespace {

TEST(ImageHeader, Table) {
  const struct {
    const char* name;
    size_t size;
    unsigned char first;
    Status status;
    uint16_t type;
  } cases[] = {{"empty", 0, 4, Status::INVALID_PARAM, 0},
               {"one byte short", 215, 4, Status::INVALID_PARAM, 0},
               {"exactly the header, a profile", 216, 4, Status::OK, 4},
               {"longer image, another type", 5000, 7, Status::OK, 7}};
  for (const auto& c : cases) {
    std::vector<unsigned char> image(c.size, 0);
    if (!image.empty()) image[0] = c.first;
    ImageHeader header;
    EXPECT_EQ(ImageHeader::Parse(image.data(), image.size(), header), c.status) << c.name;
    if (c.status != Status::OK) continue;
    EXPECT_EQ(header.type, c.type) << c.name;
    EXPECT_EQ(header.bytes.size(), ImageHeader::kSize) << c.name;
    EXPECT_EQ(header.IsProfile(), c.type == 4) << c.name;
  }
}

TEST(ImageHeader, ReadsTheFileStartAndSaysHowMuchItHad) {
  TempDir dir;
  const std::string path = dir.Path() + "image";
  size_t bytesRead = 99;
  ImageHeader header;
  EXPECT_EQ(ImageHeader::Read(path, header, bytesRead), Status::FILE_IO_ERROR);
  EXPECT_EQ(bytesRead, 0u);
  WriteFile(path, std::string(100, 'x'));
  EXPECT_EQ(ImageHeader::Read(path, header, bytesRead), Status::FILE_IO_ERROR);
  EXPECT_EQ(bytesRead, 100u);
  WriteFile(path, std::string("\x04\x00", 2) + std::string(300, 'x'));
  EXPECT_EQ(ImageHeader::Read(path, header, bytesRead), Status::OK);
  EXPECT_TRUE(header.IsProfile());
}

}  // namespace
}  // namespace testing
}  // namespace velto
