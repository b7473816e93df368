#include "report/collector/context.h"

#include "report/base/error.h"
#include "report/base/trace.h"
#include "report/collector/xel_class.h"

class CXelContextImpl : public CXelTraceObject {
public:
    CXelContextImpl() : CXelTraceObject("ctx") {}
    ~CXelContextImpl() override {
        CXelClass::DeleteTree(m_pTop);
        XelErrorInfo::Free(m_pPending);
    }

    uint32_t m_options[12] = {};
    int32_t m_nFlags = 0;
    uint32_t m_nSerial = 0;
    int64_t m_nSizeLimit = 0;
    uintptr_t m_pointers[4] = {};  // options 301-304
    CXelClass* m_pTop = nullptr;
    XelErrorInfo* m_pPending = nullptr;
};

namespace {

uint32_t& NumberedOption(CXelContextImpl* impl, uint32_t number) {
    if (number < 1 || number > 12) XelThrow(XEL_E_CTX_OPTION, number, nullptr);
    return impl->m_options[number - 1];
}

}  // namespace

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
}

CXelContext::~CXelContext() { delete m_pImpl; }

void CXelContext::SetOption(uint32_t number, uint64_t value) {
    m_pImpl->TraceFormat("SOpt(%x,%lx)", number, static_cast<unsigned long>(value));
    if (number >= 301 && number <= 304) {
        m_pImpl->m_pointers[number - 301] = static_cast<uintptr_t>(value);
        return;
    }
    if (number == 101) {
        m_pImpl->m_nSizeLimit = static_cast<int64_t>(value);
        return;
    }
    NumberedOption(m_pImpl, number) = static_cast<uint32_t>(value);
    if (number == 11 && value != 0) m_pImpl->m_nFlags |= XEL_CTX_DEFAULT_DATETIME;
}

uint64_t CXelContext::GetOption(uint32_t number) const {
    if (number >= 301 && number <= 304) return m_pImpl->m_pointers[number - 301];
    if (number == 101) return static_cast<uint64_t>(m_pImpl->m_nSizeLimit);
    return NumberedOption(m_pImpl, number);
}

bool CXelContext::HasOptionBits(uint32_t number, uint32_t mask) const {
    return (NumberedOption(m_pImpl, number) & mask) == mask;
}

bool CXelContext::TestOptionBits(uint32_t number, uint32_t mask, uint32_t value) const {
    return (NumberedOption(m_pImpl, number) & mask) == value;
}

void CXelContext::ChangeOptionBits(uint32_t number, uint32_t clear, uint32_t set) {
    uint32_t& option = NumberedOption(m_pImpl, number);
    option = (option & ~clear) | set;
}

int32_t CXelContext::GetContextFlags() const { return m_pImpl->m_nFlags; }

int CXelContext::Notify(uint32_t event, uintptr_t value) {
    if (m_pImpl->m_pPending != nullptr) XelThrow(XEL_E_CTX_PENDING, 0, nullptr);
    auto callback = reinterpret_cast<XelProgressCallback>(m_pImpl->m_pointers[1]);
    if (callback == nullptr) return 1;
    int answer = callback(event, value, m_pImpl->m_pointers[0]);
    if (answer == 0) XelThrow(XEL_E_CANCELLED, 0, nullptr);
    return answer;
}

void CXelContext::SetPendingError(XelErrorInfo* error) {
    XelErrorInfo::Free(m_pImpl->m_pPending);
    m_pImpl->m_pPending = error;
}

XelErrorInfo* CXelContext::TakePendingError() {
    XelErrorInfo* error = m_pImpl->m_pPending;
    m_pImpl->m_pPending = nullptr;
    return error;
}

uint32_t CXelContext::NextClassSerial() { return m_pImpl->m_nSerial++; }

CXelClass* CXelContext::GetTopClass() const { return m_pImpl->m_pTop; }

void CXelContext::AddSubclass(CXelClass* parent, CXelClass* child) {
    if (child == nullptr) XelThrow(XEL_E_CTX_NO_CLASS, 0, nullptr);
    if (parent != nullptr) {
        CXelClass::AddChild(parent, child);
        return;
    }
    if (m_pImpl->m_pTop != nullptr) XelThrow(XEL_E_CTX_SECOND_TOP, 0, nullptr);
    m_pImpl->m_pTop = child;
}

void SetContextOptionIfSet(CXelContext& context, uint32_t number, uint64_t value) {
    if (value != 0) context.SetOption(number, value);
}
