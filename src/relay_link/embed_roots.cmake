# Run as a script at build time: turns the PEM bundle INPUT into OUTPUT, a
# source file that holds it as a byte array behind builtin_roots_pem().
# cmake -DINPUT=<bundle.crt> -DOUTPUT=<file.cpp> -P embed_roots.cmake

if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "root certificate bundle ${INPUT} not found (Debian package ca-certificates)")
endif()
file(READ "${INPUT}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds no PEM certificate")
endif()

file(READ "${INPUT}" hex HEX)
# Sixteen bytes a line keeps the generated file readable in a diff.
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${INPUT}; do not edit.
#include \"relay_link/builtin_roots.hpp\"

namespace corvessa {
namespace {
const std::uint8_t bundle[] = {
${bytes}
};
}  // namespace

std::span<const std::uint8_t> builtin_roots_pem() { return {bundle, sizeof bundle}; }

}  // namespace corvessa
")
# Only touch the output when it changed, so an unchanged bundle costs no rebuild.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
