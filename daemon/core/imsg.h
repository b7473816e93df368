#pragma once
// Base of the request handlers: one object per request, created by the command
// factory, run once on the receive thread and deleted.

#include "daemon/core/packet.h"

#include <string>

class IMsg {
public:
    IMsg() = default;
    virtual ~IMsg() = default;
    IMsg(const IMsg&) = delete;
    IMsg& operator=(const IMsg&) = delete;

    // Handles pReq and fills pRep: start byte, type = request + 1, body size, body.
    virtual int Run(_packet* pReq, _packet* pRep) = 0;

protected:
    std::string m_strText;
};
