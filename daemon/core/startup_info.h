#pragma once
// The server information row that q8mdd writes at start-up from its
// configuration.

class CConfig;
class CDBAccess;

// Writes row 1 of server_info from the configuration singleton through the
// process-wide database object; 0, or -1 when either is missing.
int SetServerInfo();

// The same on given objects; the accessors' own results are not checked (a
// value that cannot be written leaves the old one).
int WriteServerInfo(CDBAccess& dbAccess, const CConfig& config);
