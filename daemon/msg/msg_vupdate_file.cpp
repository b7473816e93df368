#include "daemon/msg/msg_vupdate_file.h"

#include "daemon/scan/vupdate.h"

#include <cstring>
#include <string>

namespace {

constexpr size_t VUPDATE_FILE_HEADER = 16;
// Names are added while the text holds at most this many bytes.
constexpr size_t VUPDATE_FILE_TEXT_CAP = 9500;
constexpr size_t VUPDATE_FILE_TEXT_MAX = PACKET_MAX_BODY - VUPDATE_FILE_HEADER;

}  // namespace

// Request 37: the names of the files the last run downloaded, from the
// requested index on: header (total to download, total to copy, count, next
// index), then each base name and '|'.
int CMsgVUpdateFile::Run(_packet* pReq, _packet* pRep) {
    CVUpdate* pVUpdate = CVUpdate::GetInstance();
    const int32_t nFirst = PacketGetInt(pReq, 0);
    const int nCount = pVUpdate->GetUpdatedFileCount();
    std::string strText;
    int32_t nListed = 0;
    // A negative index lists nothing rather than names that do not exist.
    for (int i = nFirst < 0 ? nCount : nFirst; i < nCount && strText.size() <= VUPDATE_FILE_TEXT_CAP; ++i) {
        const std::string strName = pVUpdate->GetUpdatedFile(i);
        // The downloader's names are short; one that would not fit the body ends the list.
        if (strText.size() + strName.size() + 1 > VUPDATE_FILE_TEXT_MAX) break;
        strText += strName;
        strText += '|';
        ++nListed;
    }
    PacketSetReply(pRep, pReq->type, static_cast<int32_t>(VUPDATE_FILE_HEADER + strText.size()));
    PacketPutInt(pRep, 0, pVUpdate->GetTotalDownCount());
    PacketPutInt(pRep, 4, pVUpdate->GetTotalCopyCount());
    PacketPutInt(pRep, 8, nListed);
    PacketPutInt(pRep, 12, nFirst + nListed);
    std::memcpy(pRep->body + VUPDATE_FILE_HEADER, strText.data(), strText.size());
    return 0;
}
