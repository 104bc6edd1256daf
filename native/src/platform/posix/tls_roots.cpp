// HTTPS on POSIX systems trusts OpenSSL's own store of root certificates.
#include "platform/platform.h"

namespace kelvra::platform {

std::string_view tls_root_certificates() { return {}; }

bool tls_revocation_best_effort() { return false; }

}  // namespace kelvra::platform
