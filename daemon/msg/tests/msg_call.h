#pragma once
// Runs one handler on a request built from a body, as the dispatcher does
// (both buffers zeroed), with the handler's database replaced by the test's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/packet.h"

namespace q8test {

struct MsgReply {
    int32_t nType = 0;
    int32_t nSize = 0;
    std::string strBody;
    int32_t Int(size_t nOffset = 0) const {
        int32_t v = 0;
        if (nOffset + 4 <= strBody.size()) std::memcpy(&v, strBody.data() + nOffset, 4);
        return v;
    }
};

// A handler of type T on the test's database.
template <typename T>
class CDbWired : public T {
public:
    explicit CDbWired(CDBAccess* pDB) { this->m_pDBAccess = pDB; }
};

// nSize < 0: the body's own length is the received size.
template <typename T>
MsgReply CallMsg(CDBAccess* pDB, int32_t nType, const std::string& strBody, int nSize = -1) {
    auto req = std::make_unique<_packet>();
    auto rep = std::make_unique<_packet>();
    std::memset(req.get(), 0, sizeof(_packet));
    std::memset(rep.get(), 0, sizeof(_packet));
    req->start = '#';
    req->type = nType;
    std::memcpy(req->body, strBody.data(), std::min(strBody.size(), sizeof(req->body)));
    req->size = nSize >= 0 ? nSize : static_cast<int32_t>(strBody.size());
    CDbWired<T> msg(pDB);
    msg.Run(req.get(), rep.get());
    MsgReply r;
    r.nType = rep->type;  // copied out of the packed frame before comparing
    r.nSize = rep->size;
    EXPECT_EQ('#', rep->start);
    EXPECT_EQ(nType + 1, r.nType);
    EXPECT_GE(r.nSize, 0);
    EXPECT_LE(r.nSize, PACKET_MAX_BODY);
    r.strBody.assign(rep->body, static_cast<size_t>(std::clamp<int32_t>(r.nSize, 0, PACKET_MAX_BODY)));
    return r;
}

// int32 fields in host byte order.
inline std::string Ints(std::initializer_list<int32_t> values) {
    std::string s;
    for (int32_t v : values) s.append(reinterpret_cast<const char*>(&v), sizeof(v));
    return s;
}

}  // namespace q8test
