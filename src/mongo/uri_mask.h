// The connection string as it may be printed: never with its password, nor
// with the pass phrase of a TLS key file given among its options.
#pragma once

#include <string>

namespace qx {

// Returns `uri` with the password of its user-information part replaced by
// "*****" (a fixed run, so the log does not reveal the password's length);
// every other character is kept. A string the driver cannot parse is masked
// the same way when it has the "scheme://user:secret@" shape, since it may
// still carry a real password. The value of tlsCertificateKeyFilePassword
// (or its older name sslClientCertificateKeyPassword, in any case) is masked
// too; runs that overlap become one mask.
std::string maskConnectionString(const std::string& uri);

// Returns `text` (an error text of the driver) with every occurrence of the
// password of `uri`, as written and as the driver decoded it, of the
// user-information part as a whole, and of a key file's pass phrase, replaced by the same "*****". The
// driver's texts may quote the password, for example when it refuses an
// unescaped character in it. A short password may mask other characters of
// the text too: the secret comes first.
std::string maskSecrets(const std::string& text, const std::string& uri);

}  // namespace qx
