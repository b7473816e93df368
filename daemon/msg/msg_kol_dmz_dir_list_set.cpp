#include "daemon/msg/msg_kol_dmz_dir_list_set.h"

#include "common/path_text.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_kol_dmz.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

// Request 304: one excluded folder set by the console; the whole body text is the value.
// A value already on the list is stored again. The folder is stored in one
// spelling ("/a/b/", "/a//b" and "/a/./b" as "/a/b"), the one the scans compare
// paths in; a relative path or one with ".." names no folder for sure and is
// refused (-1).
int CMsgKolDmzDirListSet::Run(_packet* pReq, _packet* pRep) {
    static constexpr DmzAddTexts kTexts = {
        "[CMsgKolDmzDirListSet::Run] Requested DMZ Directory : %s",
        "[CMsgKolDmzDirListSet::Run] insert_DMZ : %s (%d)",
        "[CMsgKolDmzDirListSet::Run] DMZ Directory Inserted : %s",
    };
    const std::string strValue = MsgBodyText(pReq, 0);
    std::string strFolder;
    if (!q8::NormalFolderPath(strValue, strFolder)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolDmzDirListSet::Run] Refused DMZ Directory (not an absolute path without "
                     "\"..\") : %s", strValue.c_str());
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    const int nResult = KolDmzAddOne(DBAccess(), DMZ_TYPE_DIR, strFolder, kTexts, __PRETTY_FUNCTION__);
    MsgReplyInt(pReq, pRep, nResult);
    return 0;
}
