# Turns a text file into a C++ source holding it as one string (used for the root CA bundle).
file(READ ${INPUT} _content HEX)
string(LENGTH "${_content}" _len)
math(EXPR _bytes "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _array "${_content}")
file(WRITE ${OUTPUT}
  "// Generated at build time from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace velto {\n"
  "extern const unsigned char kEmbeddedRootBundle[] = {${_array} 0x00};\n"
  "extern const std::size_t kEmbeddedRootBundleSize = ${_bytes};\n"
  "}  // namespace velto\n")
