#pragma once
// Secrets never reach a log in clear. Callers pass secret values through these
// helpers when they log them; CLog also masks URL credentials in every line.

#include <cstdint>
#include <string>
#include <string_view>

// The mask shown in place of a secret; it does not reveal the secret's length.
constexpr const char* LOG_SECRET_MASK = "********";

// LOG_SECRET_MASK for a non-empty value, "" for an empty or null one (so a log
// still tells whether a secret was set). For passwords and site_auth_key.
const char* LogMaskSecret(const char* szValue);

// An address with its credentials masked: "ftp://user:pw@host/x" gives
// "ftp://********@host/x"; also "user:pw@proxy:8080" without a scheme (proxy
// server texts). Text without an '@' in its authority part comes back unchanged.
std::string LogMaskUrl(std::string_view strUrl);

// Masks every "scheme://user:pw@" inside a free text; used on each log line.
void LogMaskUrlsInText(std::string& strText);

// A configuration value fit for a log line: the proxy server as an address,
// keys naming a password or an authentication key fully masked, others as is.
std::string LogMaskConfValue(std::string_view strKey, std::string_view strValue);

// Request or reply types whose body carries a secret (proxy server text,
// site_auth_key): their bodies are not dumped.
bool LogPacketHasSecret(int32_t nType);
