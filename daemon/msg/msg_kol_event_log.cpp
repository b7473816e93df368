/*
 * Builds the console's event-log reply. WalkEventLog hands each row to a callback, which looks the
 * row's code up in a fixed catalogue and picks the text for the configured language. The callback
 * then fills the text's %s marks with the row's '|'-separated arguments and appends a
 * "time#message#type|" entry. The reply carries the walk's count and the joined text, and each
 * message is cut on a UTF-8 boundary.
 */
#include "daemon/msg/msg_kol_event_log.h"

#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/core/string_util.h"
#include "daemon/msg/msg_log_walk.h"
#include "daemon/msg/msg_reply.h"

namespace {

struct KolEvent {
    const char* szCode;
    const char* szEnglish;
    const char* szChinese;
    const char* szKorean;
};

// The table is searched front to back and the first matching code wins; a code missing here makes
// the callback return false and add nothing.
const KolEvent KOL_EVENTS[] = {
    {"3006", "A scheduled scan started to run. (Scan Name: %s)", "已开始预约检查。（预设扫描名称：%s）",
     "예약 검사를 시작했습니다.(예약 검사 이름: %s)"},
    {"3007", "A scheduled scan completed. (Scan Name: %s, Scanned: %s, Infected: %s, Repaired: %s)",
     "预约检查完毕。（预设扫描名：%s, 扫描数：%s, 感染数：%s, 修复数：%s）",
     "예약 검사를 완료했습니다.(예약 검사 이름: %s, 검사 수: %s, 감염 수: %s, 치료 수: %s)"},
    {"4001", "Manual Update started.", "手动更新已开始。", "수동 업데이트를 시작했습니다."},
    {"4002", "Manual Update completed. (Updated: %s)", "手动更新已完成。（更新日期：%s）",
     "수동 업데이트를 완료했습니다.(업데이트 일시: %s)"},
    {"4003", "Manual Update failed.", "手动更新失败。", "수동 업데이트를 하지 못했습니다."},
    {"4008", "Scheduled Update started.", "预设更新已开始。", "예약 업데이트를 시작했습니다."},
    {"4009", "Scheduled Update completed. (Updated: %s)", "预设更新已完成。（更新日期：%s）",
     "예약 업데이트를 완료했습니다.(업데이트 일시: %s)"},
    {"4010", "Scheduled Update failed.", "预设更新失败。", "예약 업데이트를 하지 못했습니다."},
    {"2001", "File Scan started.", "已开始文件检查。", "파일 검사를 시작했습니다."},
    {"2006", "Repair started", "已开始修复。", "치료를 시작했습니다."},
    {"2011", "File Scan completed.", "文件检查已完毕。", "파일 검사를 완료했습니다."},
    {"2015", "Real-time Scan is enabled.", "实时系统扫描已开启（ON）。", "실시간 검사를 시작했습니다."},
    {"2016", "Real-time Scan is disabled.", "实时系统扫描已关闭（OFF）。", "실시간 검사를 종료했습니다."},
    {"2020", "File Scan completed. (Scanned: %s, Infected: %s, Repaired: %s)",
     "文件检查已完毕。（扫描数：%s, 感染数：%s, 修复数：%s）",
     "파일 검사를 완료했습니다. (검사 수: %s, 감염 수: %s, 치료 수: %s)"},
    {"2412", "Repair completed (Total Selected: %s, Repaired: %s)", "修复已完成。(共选择: %s, 已修复：%s)",
     "치료를 완료했습니다.(치료 시도 수: %s, 치료 수: %s)"},
};

// Only the language's first five characters are compared, so "en_us.UTF-8" matches "en_us".
constexpr size_t LANGUAGE_CHARS = 5;
constexpr size_t MESSAGE_MAX = 1023;
// More '|'-separated pieces than this give an empty message rather than a partly filled one.
constexpr size_t ARGS_MAX_PIECES = 10;
constexpr std::string_view ARG_MARK = "%s";

// The length of the longest start of strText within nMax bytes that ends on
// a UTF-8 character boundary.
size_t Utf8Cut(const std::string& strText, size_t nMax) {
    if (strText.size() <= nMax) return strText.size();
    size_t n = nMax;
    // Step back over continuation bytes to the lead byte of the cut character.
    while (n > 0 && (static_cast<unsigned char>(strText[n]) & 0xC0) == 0x80) --n;
    // Example with nMax 1023: a three-byte character at bytes 1022..1024 makes byte 1023 a
    // continuation byte, so n steps back to 1022 and the cut keeps 1022 bytes.
    return n;
}

}  // namespace

const char* KolEventText(std::string_view strCode, std::string_view strLanguage) {
    const std::string_view lang = strLanguage.substr(0, LANGUAGE_CHARS);
    for (const KolEvent& ev : KOL_EVENTS) {
        if (strCode != ev.szCode) continue;
        if (lang == "en_us") return ev.szEnglish;
        if (lang == "zh_cn") return ev.szChinese;
        return ev.szKorean;
    }
    return nullptr;
}

std::string KolEventMessage(const char* szCatalogueText, const char* szArgs) {
    std::string strMessage;
    const std::string_view text(szCatalogueText);
    std::vector<std::string> vecPieces;
    if (szArgs != nullptr && szArgs[0] != '\0') SplitString(vecPieces, szArgs, "|");
    if (vecPieces.empty()) {
        strMessage = text;  // a "%s" in it is sent as it is
    } else if (vecPieces.size() <= ARGS_MAX_PIECES) {
        // Substituted here, never through a format function: the row's texts
        // are data, and a mark without a piece stays empty.
        size_t nPiece = 0, nFrom = 0;
        // Each pass copies the text before a mark, then the next piece, and moves nFrom past the
        // mark. Example: "Scanned: %s, Infected: %s" with args "5|1" gives "Scanned: 5, Infected:
        // 1".
        for (size_t nMark = text.find(ARG_MARK); nMark != std::string_view::npos;
             nMark = text.find(ARG_MARK, nFrom)) {
            strMessage.append(text.substr(nFrom, nMark - nFrom));
            // Pieces beyond the number of marks are ignored.
            if (nPiece < vecPieces.size()) strMessage += vecPieces[nPiece++];
            nFrom = nMark + ARG_MARK.size();
        }
        strMessage.append(text.substr(nFrom));
    }
    // The cut applies to every branch, including the unchanged catalogue text.
    strMessage.resize(Utf8Cut(strMessage, MESSAGE_MAX));
    return strMessage;
}

// Request 108: the console collects the event rows written since its last
// request, as "time#message#type|" entries in the installation's language.
int CMsgKolEventLog::Run(_packet* pReq, _packet* pRep) {
    // An absent configuration gives an empty language, which selects the third catalogue text.
    const std::string strLanguage = Config() != nullptr ? Config()->GetLanguage() : "";
    Log()->UpdateKolUseTime();
    std::string strText;
    const EventWalkTexts texts{__PRETTY_FUNCTION__, "[CMsgKolEventLog::Run] Fail to get event_log2_code max",
                               "[CMsgKolEventLog::Run] Fail to get event_log2_code_index",
                               "[CMsgKolEventLog::Run] Fail to update event_log2_code_index"};
    const int nCount = WalkEventLog(*DBAccess(), strText, texts, [&](const EVENT_LOG2_CODE& stRow) {
        const char* szCatalogue = KolEventText(stRow.code, strLanguage);
        // An unknown code adds no entry to the reply and is logged with its code.
        if (szCatalogue == nullptr) {
            Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolEventLog::Run] Invalid EventLog Code(%s)", stRow.code);
            return false;
        }
        // Fields are joined with '#', and every entry ends with '|'.
        strText += stRow.time;
        strText += '#';
        strText += KolEventMessage(szCatalogue, stRow.args);
        strText += '#';
        strText += stRow.type;
        strText += '|';
        return true;
    });
    // The count comes from WalkEventLog, not from the number of entries built here.
    MsgReplyList(pReq, pRep, {nCount}, strText);
    return 0;
}
