#pragma once
// Creates the handler object of a request id; null for an id not served here.

#include "daemon/core/imsg.h"

class CMsgFactory {
public:
    // The caller owns the object and deletes it after Run.
    IMsg* Create(int nCommandId);
};
