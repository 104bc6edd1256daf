// windows.h comes first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <fmt/format.h>

#include <stdexcept>

#include "testing/digest.h"

namespace kelvra::testing {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (BCRYPT_SUCCESS(status)) {
    status = ::BCryptHash(algorithm, nullptr, 0,
                          reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                          static_cast<ULONG>(bytes.size()), digest, sizeof digest);
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
  if (!BCRYPT_SUCCESS(status)) {
    throw std::runtime_error(fmt::format("SHA-256 through BCrypt failed: {:#x}", status));
  }
  std::string hex;
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace kelvra::testing
