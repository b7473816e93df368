/*
 * Stores scan options by numeric id in fixed arrays of flags, integers, texts, pointers and
 * callbacks, and guards every read and write with one mutex. Setters and getters check the id
 * against its array's size and return false when it is out of range. Snapshot copies everything a
 * scan needs into an SScanOptions under that lock and turns the extension-class texts into lists.
 * WantsFile then applies those lists to a file name, with no further locking.
 */
#include "platform/oxa_mmgr/option_set.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine-frontend/include/oxa.h"

namespace oxa_mm {
namespace {

// Holds the mutex for the whole scope, so a getter's copy or Snapshot never sees a half-made
// change. It is not copyable, so one lock is never unlocked twice.
class CLock {
public:
    explicit CLock(pthread_mutex_t& m) : m_m(m) { (void)pthread_mutex_lock(&m_m); }  // a default mutex cannot fail here
    ~CLock() { (void)pthread_mutex_unlock(&m_m); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

private:
    pthread_mutex_t& m_m;
};

// Engine defaults of the extension classes, used while the class text is unset.
const char* const kDefaultPrograms = "exe,com,dll,sys,scr,cpl,ocx,drv,efi,bin,elf,so,ko,out,run,msi";
const char* const kDefaultMacros = "doc,dot,docm,dotm,xls,xlt,xlsm,ppt,pps,pptm";
const char* const kDefaultScripts = "sh,bash,pl,py,rb,js,vbs,vbe,wsf,php,bat,cmd,ps1,hta";
const char* const kDefaultArchives = "tar,zip,rar,7z,gz,tgz,bz2,xz,cab,jar,arj,lzh";
const char* const kDefaultMime = "eml,msg,mbx,mht";

// Takes the text after the last dot and lower-cases it: "a/B.TXT" gives "txt", while
// "dir.v2/readme" and "file." give an empty text.
std::string Extension(const std::string& name) {
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a directory name, and a trailing dot has nothing
    // after it; both mean the name has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == name.size()) return {};
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

bool Contains(const std::vector<std::string>& list, const std::string& ext) {
    return std::find(list.begin(), list.end(), ext) != list.end();
}

}  // namespace

// Any of '/', ',', ';', '|', space or tab ends an item: "*.Exe .com,,bat" gives "exe", "com",
// "bat", with the empty item between the two commas dropped.
std::vector<std::string> SplitExtensions(const std::string& text) {
    std::vector<std::string> out;
    // Only the exact kNullText clears the list; any other text, even one that contains it, is
    // split as usual.
    if (text == kNullText) return out;
    std::string item;
    // Strips leading '*' and '.' from the item, so a glob or dotted form gives the bare extension,
    // and drops the item if nothing is left.
    auto flush = [&] {
        size_t start = 0;
        while (start < item.size() && (item[start] == '*' || item[start] == '.')) ++start;
        if (start < item.size()) out.push_back(item.substr(start));
        item.clear();
    };
    for (char c : text) {
        if (c == '/' || c == ',' || c == ';' || c == '|' || c == ' ' || c == '\t') {
            flush();
        } else {
            item.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    // Adds the last item, which has no separator after it.
    flush();
    return out;
}

// The exclude list is checked first, so it wins over every other filter: "a.EXE" with "exe"
// excluded is skipped even when extsAll is set. A name without an extension passes only under
// extsAll.
bool SScanOptions::WantsFile(const std::string& name) const {
    std::string ext = Extension(name);
    if (!ext.empty() && Contains(excludeExts, ext)) return false;
    if (extsAll) return true;
    if (ext.empty()) return false;
    return (extsProgram && Contains(programExts, ext)) || (extsMacro && Contains(macroExts, ext)) ||
           (extsScript && Contains(scriptExts, ext)) || (extsArchive && Contains(archiveExts, ext)) ||
           (extsMime && Contains(mimeExts, ext)) || Contains(includeExts, ext);
}

// Sets the flags the engine starts with. The MIME class flag stays clear, matching the
// SScanOptions default, and the time and size limits of a single file stay 0, which OptionLimit
// reads as no limit.
COptionSet::COptionSet() {
    m_bits.set(OPTION_BIT_SCAN_EXTS_ALL);
    m_bits.set(OPTION_BIT_SCAN_EXTS_PROGRAM);
    m_bits.set(OPTION_BIT_SCAN_EXTS_MACRO);
    m_bits.set(OPTION_BIT_SCAN_EXTS_SCRIPT);
    m_bits.set(OPTION_BIT_SCAN_EXTS_ARCHIVE);
    m_bits.set(OPTION_BIT_SCAN_TYPE_MALICIOUS);
    m_bits.set(OPTION_BIT_SCAN_TYPE_HARMFUL);
    m_bits.set(OPTION_BIT_SCAN_TYPE_SPYWARE);
    m_ints[OPTION_INT_MAX_RECURSIVE_ARCHIVE] = 5;
    m_ints[OPTION_INT_MAX_RECURSIVE_TOTAL] = 100;
    m_ints[OPTION_INT_MAX_REPEAT_CLEAN] = 1;
    // 100 MiB for one file inside an archive.
    m_ints[OPTION_INT_MAX_FILE_SIZE_IN_ARCHIVE] = 104857600;
    // The engine's former fixed bound: lower defaults would report ordinary
    // source archives as not fully scanned.
    m_ints[OPTION_INT_MAX_FILE_COUNT_IN_ARCHIVE] = 100000;
    // OptionLimit reads 0xFFFFFFFF as no limit of the option's own.
    m_ints[OPTION_INT_MAX_RECURSIVE_DIRECTORY] = 0xFFFFFFFFu;
}

// Only the source is locked. The new object's mutex comes from its member initializer, and all
// five arrays are copied under that one lock, so the copy is consistent.
COptionSet::COptionSet(const COptionSet& other) {
    CLock lock(other.m_mutex);
    m_bits = other.m_bits;
    std::copy(std::begin(other.m_ints), std::end(other.m_ints), m_ints);
    std::copy(std::begin(other.m_texts), std::end(other.m_texts), m_texts);
    std::copy(std::begin(other.m_pointers), std::end(other.m_pointers), m_pointers);
    std::copy(std::begin(other.m_callbacks), std::end(other.m_callbacks), m_callbacks);
}

// Runs only after the last user is done, since destroying a locked mutex is undefined.
COptionSet::~COptionSet() { (void)pthread_mutex_destroy(&m_mutex); }

bool COptionSet::SetBit(uint32_t id, uint32_t value) {
    // Only 0 and 1 are accepted, so a value of 2 fails instead of being read as true.
    if (id >= kOptionBits || value > 1) return false;
    CLock lock(m_mutex);
    m_bits.set(id, value != 0);
    return true;
}

bool COptionSet::GetBit(uint32_t id, uint32_t* value) const {
    if (id >= kOptionBits || value == nullptr) return false;
    CLock lock(m_mutex);
    *value = m_bits.test(id) ? 1 : 0;
    return true;
}

bool COptionSet::SetInt(uint32_t id, uint32_t value) {
    if (id >= kOptionInts) return false;
    CLock lock(m_mutex);
    m_ints[id] = value;
    return true;
}

bool COptionSet::GetInt(uint32_t id, uint32_t* value) const {
    if (id >= kOptionInts || value == nullptr) return false;
    CLock lock(m_mutex);
    *value = m_ints[id];
    return true;
}

bool COptionSet::SetText(uint32_t id, const char* text) {
    if (id >= kOptionTexts || text == nullptr) return false;
    // Reads at most kMaxOptionText + 1 bytes, so an unterminated or overlong text is rejected
    // without scanning all of it, and the old text stays in place.
    size_t len = strnlen(text, kMaxOptionText + 1);
    if (len > kMaxOptionText) return false;
    CLock lock(m_mutex);
    m_texts[id].assign(text, len);
    return true;
}

// With "exe,com" and size 4, the buffer gets "exe" and a terminator, and *needed becomes 8. A null
// buffer or size 0 only reports the size, and a cut text still returns true.
bool COptionSet::GetText(uint32_t id, char* buffer, uint32_t size, uint32_t* needed) const {
    if (id >= kOptionTexts) return false;
    CLock lock(m_mutex);
    const std::string& t = m_texts[id];
    if (needed) *needed = static_cast<uint32_t>(t.size() + 1);
    if (buffer && size > 0) {
        size_t n = std::min<size_t>(t.size(), size - 1);
        std::memcpy(buffer, t.data(), n);
        buffer[n] = '\0';
    }
    return true;
}

// Null is accepted and clears the slot; the same holds for SetCallback.
bool COptionSet::SetPointer(uint32_t id, void* p) {
    if (id >= kOptionPointers) return false;
    CLock lock(m_mutex);
    m_pointers[id] = p;
    return true;
}

bool COptionSet::GetPointer(uint32_t id, void** p) const {
    if (id >= kOptionPointers || p == nullptr) return false;
    CLock lock(m_mutex);
    *p = m_pointers[id];
    return true;
}

bool COptionSet::SetCallback(uint32_t id, void* fn) {
    if (id >= kOptionCallbacks) return false;
    CLock lock(m_mutex);
    m_callbacks[id] = fn;
    return true;
}

bool COptionSet::GetCallback(uint32_t id, void** fn) const {
    if (id >= kOptionCallbacks || fn == nullptr) return false;
    CLock lock(m_mutex);
    *fn = m_callbacks[id];
    return true;
}

// An unset class text means the engine default, so a client empties a class with kNullText
// instead.
SScanOptions COptionSet::Snapshot() const {
    CLock lock(m_mutex);
    SScanOptions o;
    o.receiveAll = m_bits.test(OPTION_BIT_RECEIVE_ALL_RESULT);
    o.extsAll = m_bits.test(OPTION_BIT_SCAN_EXTS_ALL);
    o.extsProgram = m_bits.test(OPTION_BIT_SCAN_EXTS_PROGRAM);
    o.extsMacro = m_bits.test(OPTION_BIT_SCAN_EXTS_MACRO);
    o.extsScript = m_bits.test(OPTION_BIT_SCAN_EXTS_SCRIPT);
    o.extsArchive = m_bits.test(OPTION_BIT_SCAN_EXTS_ARCHIVE);
    o.extsMime = m_bits.test(OPTION_BIT_SCAN_EXTS_MIME);
    o.typeMalicious = m_bits.test(OPTION_BIT_SCAN_TYPE_MALICIOUS);
    o.typeHarmful = m_bits.test(OPTION_BIT_SCAN_TYPE_HARMFUL);
    o.typeSpyware = m_bits.test(OPTION_BIT_SCAN_TYPE_SPYWARE);
    o.forceDelete = m_bits.test(OPTION_BIT_FORCE_DELETE_TO_CLEAN);
    o.useEio = m_bits.test(OPTION_BIT_USE_EIO);
    o.eioContext = m_pointers[kPointerEioContext];
    o.maxArchiveDepth = m_ints[OPTION_INT_MAX_RECURSIVE_ARCHIVE];
    o.maxArchiveTotal = m_ints[OPTION_INT_MAX_RECURSIVE_TOTAL];
    o.maxFileSizeInArchive = m_ints[OPTION_INT_MAX_FILE_SIZE_IN_ARCHIVE];
    o.maxFilesInArchive = m_ints[OPTION_INT_MAX_FILE_COUNT_IN_ARCHIVE];
    o.maxDirectoryDepth = m_ints[OPTION_INT_MAX_RECURSIVE_DIRECTORY];
    o.maxFileScanMs = m_ints[OPTION_INT_MAX_FILE_SCAN_MSEC];
    o.maxFileScanMBytes = m_ints[OPTION_INT_MAX_FILE_SCAN_MBYTES];
    // The fallback applies only to an empty text; kNullText is passed on and gives an empty list.
    auto list = [&](uint32_t id, const char* fallback) {
        return SplitExtensions(m_texts[id].empty() ? std::string(fallback) : m_texts[id]);
    };
    o.programExts = list(OPTION_STRING_EXTS_PROGRAM, kDefaultPrograms);
    o.macroExts = list(OPTION_STRING_EXTS_MACRO, kDefaultMacros);
    o.scriptExts = list(OPTION_STRING_EXTS_SCRIPT, kDefaultScripts);
    o.archiveExts = list(OPTION_STRING_EXTS_ARCHIVE, kDefaultArchives);
    o.mimeExts = list(OPTION_STRING_EXTS_MIME, kDefaultMime);
    // The include and exclude lists have no default: an unset text gives an empty list.
    o.includeExts = SplitExtensions(m_texts[OPTION_STRING_EXTS_INCLUDE]);
    o.excludeExts = SplitExtensions(m_texts[OPTION_STRING_EXTS_EXCLUDE]);
    return o;
}

}  // namespace oxa_mm
