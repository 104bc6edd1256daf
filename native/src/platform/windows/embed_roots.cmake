# Writes Debian's bundle of public root certificates into a C++ source file,
# so the Windows program trusts exactly that set for HTTPS rather than the
# machine's store. Run at build time:
#   cmake -DIN=<ca-certificates.crt> -DOUT=<file.cpp> -P embed_roots.cmake
# The bytes go in as an array rather than a raw string so that no text in the
# bundle can end the literal early.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")

file(WRITE "${OUT}.tmp" "// Generated from the public root certificates at build time; do not edit.
#include \"platform/platform.h\"

namespace kelvra::platform {
namespace {

// One byte more than the bundle, so that an empty bundle still makes an array.
const unsigned char k_roots[${size} + 1] = {
    ${bytes}0x00};

}  // namespace

std::string_view tls_root_certificates() {
  return {reinterpret_cast<const char*>(k_roots), ${size}};
}

bool tls_revocation_best_effort() { return true; }

}  // namespace kelvra::platform
")
file(RENAME "${OUT}.tmp" "${OUT}")
