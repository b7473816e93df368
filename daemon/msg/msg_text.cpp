/*
 * Reads texts out of request bodies without going past the size the peer actually sent, and tests
 * texts for control characters. MsgFieldText is MsgBodyText with one byte of the field kept back
 * for a terminator. MsgFieldWhole differs in refusing a field filled to its width with no NUL,
 * instead of cutting it.
 */
#include "daemon/msg/msg_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "daemon/msg/msg_reply.h"

std::string MsgBodyText(const _packet* pReq, size_t nOffset, size_t nWidth) {
    const size_t nBody = MsgBodySize(pReq);
    if (nOffset >= nBody) return {};
    const char* p = pReq->body + nOffset;
    // strnlen stops at the first NUL or at the bound; for example, with a body of 10, offset 4 and
    // width 100, at most 6 bytes are read.
    return std::string(p, strnlen(p, std::min(nBody - nOffset, nWidth)));
}

std::string MsgFieldText(const _packet* pReq, size_t nOffset, size_t nField) {
    // A zero-width field has no room even for a terminator, so it yields empty text; this also
    // keeps nField - 1 from wrapping around.
    return nField == 0 ? std::string() : MsgBodyText(pReq, nOffset, nField - 1);
}

bool MsgFieldWhole(const _packet* pReq, size_t nOffset, size_t nWidth, std::string& strOut) {
    strOut.clear();
    const size_t nSize = MsgBodySize(pReq);
    // An offset past the body means the field was not sent: it reads as empty and counts as
    // fitting.
    if (nOffset >= nSize) return true;
    const size_t nAvail = std::min(nWidth, nSize - nOffset);
    const std::string_view field(pReq->body + nOffset, nAvail);
    const size_t nEnd = field.find('\0');
    // Only a full-width field without a NUL fails; a field cut short by the body end is accepted
    // as it stands.
    if (nEnd == std::string_view::npos && nAvail == nWidth) return false;
    strOut.assign(field.substr(0, nEnd));
    return true;
}

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

bool MsgHasControlChar(std::string_view strText) {
    return std::any_of(strText.begin(), strText.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); });
}
