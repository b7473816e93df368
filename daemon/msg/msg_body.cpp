/*
 * Reads a fixed-width text field of a request body without reading past the bytes actually
 * received, and refuses a field whose text fills its whole width with no terminator.
 */
#include "daemon/msg/msg_body.h"

#include <algorithm>
#include <string_view>

#include "daemon/msg/msg_reply.h"

bool MsgBodyText(const _packet* pReq, size_t nOffset, size_t nWidth, std::string& strOut) {
    strOut.clear();
    const size_t nSize = MsgBodySize(pReq);
    // A field that starts at or beyond the end of the body reads as an empty text.
    if (nOffset >= nSize) return true;
    const size_t nAvail = std::min(nWidth, nSize - nOffset);
    const std::string_view field(pReq->body + nOffset, nAvail);
    const size_t nEnd = field.find('\0');
    // For example, with a 10-byte body and a field of width 4 at offset 8, two bytes are
    // available; with no NUL in them they are the whole text, because the unreceived bytes count
    // as zeros.
    if (nEnd == std::string_view::npos && nAvail == nWidth) return false;
    strOut.assign(field.substr(0, nEnd));
    return true;
}
