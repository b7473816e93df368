#pragma once
// The agent daemon's logger: one record file, "agent.log" in the install
// folder's log directory, written through the shared log-file writer. Lines
// carry no method tag. One mutex serialises every write.

#include "daemon/core/log_file.h"
#include "daemon/core/log_sink.h"

#include <mutex>
#include <string>

namespace agent {

class CLog : public ILogSink {
public:
    static constexpr const char* LOG_NAME = "agent.log";
    static constexpr size_t LINE_SIZE = 1024;

    static CLog* GetInstance();
    static void Release();

    // Opens the file and writes its header now, before the process daemonises.
    void Open(const std::string& strInstallPath, int nLevel, int nSizeMiB);

    void Write(int nLevel, const char* szFile, int nLine, const char* szFormat, ...)
        __attribute__((format(printf, 5, 6)));
    void VWrite(int nCategory, int nLevel, const char* szFile, int nLine, const char* szSignature,
                const char* szFormat, va_list args) override;
    void Dump(int nCategory, int nLevel, const char* szFile, int nLine, const char* szSignature,
              const char* szTitle, const void* pData, int nLength) override;
    // Level 0 from now on and the file closed.
    void Close();

private:
    std::mutex m_mutex;
    int m_nLevel = 0;
    std::string m_strDir;
    stLogFile m_file;
};

}  // namespace agent

#define AGENT_LOG(level, ...) ::agent::CLog::GetInstance()->Write(level, __FILE__, __LINE__, __VA_ARGS__)
