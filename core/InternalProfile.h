#pragma once

// The built-in device profile: the bytes of a complete profile file, generated at build time
// from core/InternalProfile.table. Used when no usable "hub.profile" is on disk. Any thread.
namespace velto {

class InternalProfile {
 public:
  static const unsigned char* GetProfileBytes();
  static unsigned GetProfileLength();
};

}  // namespace velto
