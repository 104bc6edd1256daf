# Writes the two catalog documents into a C++ source file, so that the program
# carries them as its last fallback. Run at build time:
#   cmake -DMAIN=<catalog.json> -DINCLUDED=<second document> -DOUT=<file.cpp> -P catalog_embed.cmake
# The bytes go in as an array rather than a raw string so that no text in a
# document can end the literal early.

function(kelvra_embed_bytes path var)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x..," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  set(${var}_bytes "${bytes}" PARENT_SCOPE)
  set(${var}_size "${size}" PARENT_SCOPE)
endfunction()

kelvra_embed_bytes("${MAIN}" main)
kelvra_embed_bytes("${INCLUDED}" included)

set(text "// Generated from the catalog documents at build time; do not edit.
#include <cstddef>
#include <string_view>

#include \"net/catalog.h\"

namespace kelvra::net {
namespace {

// One byte more than the document, so that an empty document still makes a
// valid array.
const unsigned char k_main[] = {
    ${main_bytes}0x00};
const unsigned char k_included[] = {
    ${included_bytes}0x00};

}  // namespace

std::string_view builtin_catalog_text() {
  return {reinterpret_cast<const char*>(k_main), ${main_size}};
}

std::string_view builtin_included_catalog_text() {
  return {reinterpret_cast<const char*>(k_included), ${included_size}};
}

}  // namespace kelvra::net
")

# Only touch the output when it changes, so that an unrelated build does not
# recompile it.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
