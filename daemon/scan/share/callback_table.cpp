/*
 * Keeps a fixed-room table of {callback id, handler} rows, which starts as a copy of the template
 * and always ends with an end row, together with the per-run user information handed to every
 * handler. The engine calls the static Dispatch with the table as its user data. Dispatch forwards
 * to Call, which walks the rows up to the end row and runs the first row with the matching id.
 * AddHandler and SetHandler fill rows before a run, and the record helpers read and check one
 * event's data.
 */
#include "daemon/scan/share/callback_table.h"

#include <cstring>

const STCallbackRow g_stCallbackTemplate[CALLBACK_TEMPLATE_ROWS] = {
    {VTCB_SCAN_RESULT, nullptr}, {VTCB_CLEAN_REQUEST, nullptr}, {VTCB_CLEAN_RESULT, nullptr},
    {VTCB_BEGIN_ENTRY, nullptr}, {VTCB_END_ENTRY, nullptr},     {VTCB_BEGIN_DIR, nullptr},
    {VTCB_END_DIR, nullptr},     {CALLBACK_TABLE_END_ID, nullptr},
};

CCallbackTable::CCallbackTable() : m_stRows{}, m_stUInfo{} {
    for (size_t i = 0; i < CALLBACK_TEMPLATE_ROWS; ++i) m_stRows[i] = g_stCallbackTemplate[i];
    m_stUInfo.nSwitch1 = 1;
    m_stUInfo.nDeleteUncleanable = 1;
    m_stUInfo.nSwitch3 = 1;
}

// Only rows before the end row are searched, so an id without a row is ignored and nothing is
// added; AddHandler is the way to add one.
int CCallbackTable::SetHandler(uint32_t nId, TCallbackHandler pfnHandler) {
    for (size_t i = 0; i < CALLBACK_TABLE_SIZE && m_stRows[i].nId != CALLBACK_TABLE_END_ID; ++i) {
        if (m_stRows[i].nId == nId) m_stRows[i].pfnHandler = pfnHandler;
    }
    return 0;
}

// The first row with nId has its handler replaced. Otherwise the new row takes the end row's slot
// and the end row moves down one. With the template, the end row starts at index 7, so seven ids
// can be added before the end row reaches index 14 and -1 is returned.
int CCallbackTable::AddHandler(uint32_t nId, TCallbackHandler pfnHandler) {
    for (size_t i = 0; i < CALLBACK_TABLE_SIZE; ++i) {
        if (m_stRows[i].nId == nId) {
            m_stRows[i].pfnHandler = pfnHandler;
            return 0;
        }
        if (m_stRows[i].nId != CALLBACK_TABLE_END_ID) continue;
        if (i + 1 >= CALLBACK_TABLE_SIZE) return -1;  // the end row must stay
        m_stRows[i + 1] = m_stRows[i];
        m_stRows[i] = STCallbackRow{nId, pfnHandler};
        return 0;
    }
    return -1;
}

TResult CCallbackTable::Call(uint32_t nId, TCallbackHandle hCallback, TCallbackData pData) {
    // The room of the table bounds the walk even if the end row were lost.
    for (size_t i = 0; i < CALLBACK_TABLE_SIZE && m_stRows[i].nId != CALLBACK_TABLE_END_ID; ++i) {
        if (m_stRows[i].nId != nId) continue;
        // A row without a handler answers 0, the same as an id without a row.
        if (m_stRows[i].pfnHandler == nullptr) return 0;
        return m_stRows[i].pfnHandler(static_cast<ECallbackId>(nId), hCallback, pData, &m_stUInfo);
    }
    return 0;
}

TResult CCallbackTable::Dispatch(uint32_t nId, TCallbackHandle hCallback, TCallbackData pData, void* pUser) {
    if (pUser == nullptr) return 0;
    return static_cast<CCallbackTable*>(pUser)->Call(nId, hCallback, pData);
}

ECbRecord CbGetRecord(const SOxaApi& api, TCallbackData pData, uint32_t nDataId, void*& pRecord) {
    pRecord = nullptr;
    void* p = nullptr;
    // pRecord stays null on every result but kOk.
    if (api.CbGetCallbackData(pData, nDataId, &p) != 0 || p == nullptr) return ECbRecord::kReadFailed;
    uint32_t nId = 0;
    // memcpy reads the leading id word without assuming the record is aligned for uint32_t.
    std::memcpy(&nId, p, sizeof(nId));
    if (nId != nDataId) return ECbRecord::kWrongId;
    pRecord = p;
    return ECbRecord::kOk;
}

bool CbIsTopLevel(const STCbPathInfoA& stPath) {
    if (stPath.szObjectPath == nullptr || stPath.szTopPath == nullptr) return false;
    return std::strcmp(stPath.szObjectPath, stPath.szTopPath) == 0;
}
