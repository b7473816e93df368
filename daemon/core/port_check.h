#pragma once
// Validation of the port the web front-end's service may be moved to.

// Results of CheckServerPort.
constexpr int PORT_OK = 0;
constexpr int PORT_OUT_OF_RANGE = -1;
constexpr int PORT_RESERVED = -2;
constexpr int PORT_RESTRICTED = -3;

// 0 when nPort may become the service port; -1 outside 1-65535, -2 for a port
// of the suite's own services, -3 for a well-known port browsers refuse or
// other services own.
int CheckServerPort(int nPort);
