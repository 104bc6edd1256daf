// HTTPS on POSIX systems trusts OpenSSL's own store of root certificates.
#include "platform/platform.h"

namespace kelvra::platform {

std::string_view tls_root_certificates() { return {}; }

}  // namespace kelvra::platform
