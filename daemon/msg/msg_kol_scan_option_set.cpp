#include "daemon/msg/msg_kol_scan_option_set.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

namespace {

// The console's option block. Its order differs from the scan_option record
// (resume_use comes before filesize_use and filesize here), so it is read
// field by field and never copied over the record.
constexpr size_t OFF_TARGET = 0;
constexpr size_t OFF_EXTENSION_ON = 4;
constexpr size_t OFF_EXTENSION = 8;
constexpr size_t EXTENSION_WIDTH = 1024;
constexpr size_t OFF_CURE_OPTION = 1032;
constexpr size_t OFF_COMPRESS_OPTION = 1036;
constexpr size_t OFF_COMPRESS_USE = 1040;
constexpr size_t OFF_AUTO_CURE = 1044;
constexpr size_t OFF_MOVE_QUARANTINE = 1048;
constexpr size_t OFF_CPU_USAGE = 1052;
constexpr size_t OFF_PERIOD_USE = 1056;
constexpr size_t OFF_PERIOD = 1060;
constexpr size_t OFF_RESUME_USE = 1064;
constexpr size_t OFF_FILESIZE_USE = 1068;
constexpr size_t OFF_FILESIZE = 1072;
constexpr int SCAN_OPTION_ROW = 1;

}  // namespace

// Request 116: the console's options of manual and console scans (scan_option row 1).
int CMsgKolScanOptionSet::Run(_packet* pReq, _packet* pRep) {
    Log()->UpdateKolUseTime();

    SCAN_OPTION st{};
    st.no = SCAN_OPTION_ROW;
    st.target = PacketGetInt(pReq, OFF_TARGET);
    st.extension_on = PacketGetInt(pReq, OFF_EXTENSION_ON);
    // The field holds 1024 bytes; the record keeps 1023 characters and its NUL.
    const std::string strExt =
        MsgBodyText(pReq, OFF_EXTENSION, std::min<size_t>(EXTENSION_WIDTH, sizeof(st.extension) - 1));
    std::memcpy(st.extension, strExt.data(), strExt.size());
    st.cure_option = PacketGetInt(pReq, OFF_CURE_OPTION);
    st.compress_option = PacketGetInt(pReq, OFF_COMPRESS_OPTION);
    st.compress_use = PacketGetInt(pReq, OFF_COMPRESS_USE);
    st.auto_cure = PacketGetInt(pReq, OFF_AUTO_CURE);
    st.move_quarantine = PacketGetInt(pReq, OFF_MOVE_QUARANTINE);
    st.cpu_usage = PacketGetInt(pReq, OFF_CPU_USAGE);
    st.period_use = PacketGetInt(pReq, OFF_PERIOD_USE);
    st.period = PacketGetInt(pReq, OFF_PERIOD);
    st.resume_use = PacketGetInt(pReq, OFF_RESUME_USE);
    st.filesize_use = PacketGetInt(pReq, OFF_FILESIZE_USE);
    st.filesize = PacketGetInt(pReq, OFF_FILESIZE);

    Q8_LOG_EVENT(LOGLV_DEBUG, "target : %d", st.target);
    Q8_LOG_EVENT(LOGLV_DEBUG, "extension_on : %d", st.extension_on);
    Q8_LOG_EVENT(LOGLV_DEBUG, "extension : %s", MsgLogText(st.extension).c_str());
    Q8_LOG_EVENT(LOGLV_DEBUG, "cure_option : %d", st.cure_option);
    Q8_LOG_EVENT(LOGLV_DEBUG, "compress_option : %d", st.compress_option);
    Q8_LOG_EVENT(LOGLV_DEBUG, "compress_use : %d", st.compress_use);
    Q8_LOG_EVENT(LOGLV_DEBUG, "auto_cure : %d", st.auto_cure);
    Q8_LOG_EVENT(LOGLV_DEBUG, "move_quarantine : %d", st.move_quarantine);
    Q8_LOG_EVENT(LOGLV_DEBUG, "cpu_usage : %d", st.cpu_usage);
    Q8_LOG_EVENT(LOGLV_DEBUG, "period_use : %d", st.period_use);
    Q8_LOG_EVENT(LOGLV_DEBUG, "period : %d", st.period);
    Q8_LOG_EVENT(LOGLV_DEBUG, "resume_use : %d", st.resume_use);
    Q8_LOG_EVENT(LOGLV_DEBUG, "filesize_use : %d", st.filesize_use);
    Q8_LOG_EVENT(LOGLV_DEBUG, "filesize : %d", st.filesize);

    const int nResult = DBAccess()->update_SCAN_OPTION(&st);
    if (nResult != 0) Q8_LOG_EVENT(LOGLV_ERROR, "update_SCAN_OPTION Error");
    MsgReplyInt(pReq, pRep, nResult);
    return 0;
}
