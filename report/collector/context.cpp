/*
 * Every option, the class tree and the pending error live in a private impl object that the
 * CXelContext methods reach through m_pImpl. SetOption routes numbers 301-304, 201-204 and 101 to
 * their own fields and sends the rest through NumberedOption, which only accepts 1-12.
 * SetOptionByName finds a row by name and parses its text into the right kind of value first.
 * Notify refuses to run while an error is pending, and a callback answer of 0 becomes a
 * cancellation.
 */
#include "report/collector/context.h"

#include <strings.h>

#include <cstring>

#include "report/base/error.h"
#include "report/base/json.h"
#include "report/base/map.h"
#include "report/base/text.h"
#include "report/base/trace.h"
#include "report/collector/file_gather.h"
#include "report/collector/xel_class.h"

class CXelContextImpl : public CXelTraceObject {
public:
    CXelContextImpl() : CXelTraceObject("ctx") {}
    // The impl owns both the class tree and the pending error, so destroying the context frees
    // them.
    ~CXelContextImpl() override {
        CXelClass::DeleteTree(m_pTop);
        XelErrorInfo::Free(m_pPending);
    }

    // Option n is kept at index n-1: option 7 (index 6) holds the encryption mode and option 12
    // the debug keyword bits.
    uint32_t m_options[12] = {};
    int32_t m_nFlags = 0;
    uint32_t m_nSerial = 0;
    int64_t m_nSizeLimit = 0;
    // Index 0 is the callback value (301) and index 1 the progress callback (302), as Notify reads
    // them.
    uintptr_t m_pointers[4] = {};  // options 301-304
    CXelClass* m_pTop = nullptr;
    XelErrorInfo* m_pPending = nullptr;
    // Index n-201 holds option n, so 202 the work folder is index 1 and 203 the password index 2.
    CXelString8 m_texts[4];  // options 201-204
    CXelFileToCompressArray m_files;
};

namespace {

// Numbers 0 and 13 and above throw 1282 with the number, so callers never index outside the array.
uint32_t& NumberedOption(CXelContextImpl* impl, uint32_t number) {
    if (number < 1 || number > 12) XelThrow(XEL_E_CTX_OPTION, number, nullptr);
    return impl->m_options[number - 1];
}

constexpr uint32_t kWorkFolderOption = 202;
constexpr uint32_t kPasswordOption = 203;
constexpr char kDefaultWorkFolder[] = "/tmp";

struct NamedOptionRow {
    uint32_t hash;
    const char* name;
    uint32_t number;
    const XelNameValue* keywords;  // ends with a null name
};

const XelNameValue kDebugKeywords[] = {
    {"tlWebcacheLeaveTempDir", 1},
    {"tlChromiumLeaveTempDir", 2},
    {"tlWintlNoTimeLimit", 4},
    {"LeaveCollectionDir", 8},
    {nullptr, 0},
};

// The only named option, "debug", is option 12 and is parsed as a keyword array.
NamedOptionRow g_namedOptions[] = {{0, "debug", 12, kDebugKeywords}};

const NamedOptionRow* FindNamedOption(const char* name) {
    // The lookup table is built once, on the first call.
    static const XelNameTable table = [] {
        XelNameTable t;
        t.Init(g_namedOptions, static_cast<int32_t>(sizeof(g_namedOptions) / sizeof(g_namedOptions[0])),
               sizeof(NamedOptionRow));
        return t;
    }();
    return reinterpret_cast<const NamedOptionRow*>(table.Find(name, -1));
}

// The OR of the keyword values of a JSON array text.
uint32_t ParseKeywordArray(const char* text, const XelNameValue* keywords) {
    CXelJson json;
    XelJsonError error{};
    const XelJsonNode* root = json.Parse(&error, text, strlen(text));
    // A parse failure throws the parser's own code with the text as its detail.
    if (root == nullptr) XelThrow(error.code, 0, text);
    if (root->type != XEL_JSON_ARRAY) XelThrow(XEL_E_CLS_NOT_ARRAY, static_cast<uint32_t>(root->type), nullptr);
    uint32_t bits = 0;
    // Each array item must name a keyword, compared without regard to case. For example
    // ["tlWebcacheLeaveTempDir","LeaveCollectionDir"] gives 1|8 = 9, and an empty array gives 0.
    for (const XelJsonNode* item = CXelJson::GetRelative(root, 2); item != nullptr; item = CXelJson::GetRelative(item, 1)) {
        CXelString8 word;
        (void)CXelJson::GetValueText(item, word);  // a node without text is an unknown word below
        const XelNameValue* k = keywords;
        while (k->name != nullptr && strcasecmp(k->name, word.c_str()) != 0) ++k;
        // An unknown word throws 1289 with the word.
        if (k->name == nullptr) XelThrow(XEL_E_CTX_KEYWORD, 0, word.c_str());
        bits |= static_cast<uint32_t>(k->value);
    }
    return bits;
}

}  // namespace

// The flags become option 1, and their low six bits choose presets. Configuration 3 sets option 9
// to 31 and option 11 to 2; going through SetOption also sets the default-datetime flag.
// Configuration 63 sets only option 9.
CXelContext::CXelContext(uint32_t flags) : m_pImpl(new CXelContextImpl()) {
    m_pImpl->m_options[0] = flags;
    const uint32_t configuration = flags & 0x3F;
    if (configuration == 3) {
        m_pImpl->m_options[8] = 31;
        SetOption(11, 2);
    } else if (configuration == 63) {
        m_pImpl->m_options[8] = 31;
    }
    m_pImpl->m_options[3] = 90;
    m_pImpl->m_texts[kWorkFolderOption - 201] = kDefaultWorkFolder;
}

CXelContext::~CXelContext() { delete m_pImpl; }

void CXelContext::SetOption(uint32_t number, uint64_t value) {
    m_pImpl->TraceFormat("SOpt(%x,%lx)", number, static_cast<unsigned long>(value));
    if (number >= 301 && number <= 304) {
        m_pImpl->m_pointers[number - 301] = static_cast<uintptr_t>(value);
        return;
    }
    if (number >= 201 && number <= 204) {
        const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(value));
        const bool empty = text == nullptr || text[0] == '\0';
        // An empty or null work folder falls back to /tmp instead of being stored empty.
        if (number == kWorkFolderOption && empty) text = kDefaultWorkFolder;
        if (number == kPasswordOption) {
            // An empty password throws 1283 before anything is stored.
            if (empty) XelThrow(XEL_E_CTX_EMPTY_PASSWORD, 0, nullptr);
            uint32_t& mode = m_pImpl->m_options[6];
            // A password selects password mode only when no key kind bit (mask 0x1F0) is set yet,
            // so an explicitly chosen kind stays.
            if ((mode & XEL_ENC_KEY_MASK) == 0) mode |= XEL_ENC_PASSWORD;
        }
        m_pImpl->m_texts[number - 201] = text == nullptr ? "" : text;
        return;
    }
    if (number == 101) {
        // The limit is kept here for GetOption and also passed on to the file list.
        m_pImpl->m_nSizeLimit = static_cast<int64_t>(value);
        m_pImpl->m_files.SetSizeLimit(value);
        return;
    }
    // The value is cut to 32 bits.
    NumberedOption(m_pImpl, number) = static_cast<uint32_t>(value);
    // A non-zero option 11 sets the default-datetime flag, but setting 0 never clears it.
    if (number == 11 && value != 0) m_pImpl->m_nFlags |= XEL_CTX_DEFAULT_DATETIME;
}

uint64_t CXelContext::GetOption(uint32_t number) const {
    // Text options can't be read as numbers; GetOptionText gives them.
    if (number >= 201 && number <= 204) XelThrow(XEL_E_CTX_OPTION, number, "text option");
    if (number >= 301 && number <= 304) return m_pImpl->m_pointers[number - 301];
    if (number == 101) return static_cast<uint64_t>(m_pImpl->m_nSizeLimit);
    return NumberedOption(m_pImpl, number);
}

CXelString8 CXelContext::GetOptionText(uint32_t number) const {
    if (number < 201 || number > 204) XelThrow(XEL_E_CTX_OPTION, number, nullptr);
    return m_pImpl->m_texts[number - 201];
}

void CXelContext::SetOptionByName(const char* name, const char* text) {
    const NamedOptionRow* row = FindNamedOption(name);
    if (row == nullptr) XelThrow(XEL_E_CTX_OPTION_NAME, 0, name);
    if (text == nullptr) text = "";
    // Text options get the text itself, 101 a 64-bit number, keyword rows the OR of their
    // keywords, and other options a 32-bit number.
    if (row->number >= 201 && row->number <= 204) {
        SetOptionText(row->number, text);
    } else if (row->number == 101) {
        SetOption(101, static_cast<uint64_t>(ParseNumber64(text)));
    } else if (row->number < 1 || row->number > 12) {
        XelThrow(XEL_E_CTX_OPTION, row->number, nullptr);
    } else if (row->keywords != nullptr) {
        SetOption(row->number, ParseKeywordArray(text, row->keywords));
    } else {
        SetOption(row->number, static_cast<uint32_t>(ParseNumber(text)));
    }
}

// HasOptionBits needs every mask bit set, while TestOptionBits compares the masked bits against
// value.
bool CXelContext::HasOptionBits(uint32_t number, uint32_t mask) const {
    return (NumberedOption(m_pImpl, number) & mask) == mask;
}

bool CXelContext::TestOptionBits(uint32_t number, uint32_t mask, uint32_t value) const {
    return (NumberedOption(m_pImpl, number) & mask) == value;
}

void CXelContext::ChangeOptionBits(uint32_t number, uint32_t clear, uint32_t set) {
    uint32_t& option = NumberedOption(m_pImpl, number);
    // Clearing comes first, so a bit in both clear and set ends up set.
    option = (option & ~clear) | set;
}

int32_t CXelContext::GetContextFlags() const { return m_pImpl->m_nFlags; }

void CXelContext::SetContextFlag(int32_t flag, bool on) {
    m_pImpl->m_nFlags = on ? (m_pImpl->m_nFlags | flag) : (m_pImpl->m_nFlags & ~flag);
}

int CXelContext::Notify(uint32_t event, uintptr_t value) {
    // The pending check comes before the callback, so nothing is reported while an error waits.
    if (m_pImpl->m_pPending != nullptr) XelThrow(XEL_E_CTX_PENDING, 0, nullptr);
    auto callback = reinterpret_cast<XelProgressCallback>(m_pImpl->m_pointers[1]);
    if (callback == nullptr) return 1;
    int answer = callback(event, value, m_pImpl->m_pointers[0]);
    if (answer == 0) XelThrow(XEL_E_CANCELLED, 0, nullptr);
    return answer;
}

void CXelContext::SetPendingError(XelErrorInfo* error) {
    // Any earlier pending error is freed, and the context takes ownership of the new one.
    XelErrorInfo::Free(m_pImpl->m_pPending);
    m_pImpl->m_pPending = error;
}

XelErrorInfo* CXelContext::TakePendingError() {
    // The caller takes ownership of the error, and the slot is left empty.
    XelErrorInfo* error = m_pImpl->m_pPending;
    m_pImpl->m_pPending = nullptr;
    return error;
}

// The serial is returned before it is incremented, so the first class gets 0.
uint32_t CXelContext::NextClassSerial() { return m_pImpl->m_nSerial++; }

CXelClass* CXelContext::GetTopClass() const { return m_pImpl->m_pTop; }

void CXelContext::DeleteClassTree() {
    CXelClass::DeleteTree(m_pImpl->m_pTop);
    // Resetting the top to null lets AddSubclass accept a new top class.
    m_pImpl->m_pTop = nullptr;
}

void CXelContext::AddSubclass(CXelClass* parent, CXelClass* child) {
    if (child == nullptr) XelThrow(XEL_E_CTX_NO_CLASS, 0, nullptr);
    if (parent != nullptr) {
        CXelClass::AddChild(parent, child);
        return;
    }
    // Adding a second top class without a parent throws 1318.
    if (m_pImpl->m_pTop != nullptr) XelThrow(XEL_E_CTX_SECOND_TOP, 0, nullptr);
    m_pImpl->m_pTop = child;
}

void SetContextOptionIfSet(CXelContext& context, uint32_t number, uint64_t value) {
    if (value != 0) context.SetOption(number, value);
}

CXelFileToCompressArray& CXelContext::GetFileList() { return m_pImpl->m_files; }

void CXelContext::AddFileToGather(const char* path, const char* archiveFolder, uint32_t flags) {
    if (path != nullptr) m_pImpl->m_files.AddFiles(path, archiveFolder, flags, this);
}
