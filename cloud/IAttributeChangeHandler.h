#pragma once

#include <string>
#include <vector>

// Receiver of attribute changes the service announces for a device ("attr_change"), registered
// with a cloud session per attribute id (the Wi-Fi credential transfer uses it). Main loop
// thread only.
namespace velto {

class IAttributeChangeHandler {
 public:
  virtual ~IAttributeChangeHandler() = default;
  virtual void AttributeChanged(const std::string& deviceId, unsigned attributeId,
                                const std::vector<unsigned char>& data) = 0;
};

}  // namespace velto
