// Hosts and credentials supplied from outside: read at every call from the
// environment, then from the TOML file named by QUORVEL_CONFIG (flat keys
// named like the environment variables), the environment winning.  The file
// is parsed again only when its path, modification time or size changed.
//
// Messages name settings and files, never their values: the password in
// particular must not reach an exception, a log or a repr.
#pragma once

#include "capi/ref.hpp"

namespace quorvel::settings {

inline constexpr const char* kHistorianHost = "QUORVEL_HISTORIAN_HOST";
inline constexpr const char* kHistorianTimeout = "QUORVEL_HISTORIAN_TIMEOUT";
inline constexpr const char* kHistorianMaxBytes = "QUORVEL_HISTORIAN_MAX_BYTES";
inline constexpr const char* kMssqlHost = "QUORVEL_MSSQL_HOST";
inline constexpr const char* kMssqlUser = "QUORVEL_MSSQL_USER";
inline constexpr const char* kMssqlPassword = "QUORVEL_MSSQL_PASSWORD";

// The setting's value as text, or an empty Ref when it is set nowhere.
capi::Ref lookup(const char* name);

// The setting's value; RuntimeError naming the setting when it is unset.
capi::Ref required(const char* name);

// Historian host, 127.0.0.1 (the project's own historian) by default.
capi::Ref historian_host();

// Time-out of one historian exchange, connect to last byte, in seconds (a
// float), 30 by default.
capi::Ref historian_timeout();

// Largest historian answer taken, in bytes after decompression (a Python
// int), 256 MiB by default.
capi::Ref historian_max_bytes();

}  // namespace quorvel::settings
