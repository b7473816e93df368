#pragma once
// The monitor's pid file, "/var/run/" + name + ".pid".

#include <sys/types.h>

#include <string>

namespace fbmon {

class CPid {
public:
    static CPid* GetInstance();
    CPid();
    virtual ~CPid();

    // 0, or -1 when it exists already for this object, the path holds
    // something that is not a regular file, or the write fails.
    int CreatePidFile(const char* szName);
    void DeletePidFile();
    bool IsCreated() const { return m_bCreated; }
    const std::string& Path() const { return m_strPath; }

    // Tests: another folder than /var/run.
    void SetFolder(const std::string& strFolder) { m_strFolder = strFolder; }

private:
    pid_t m_nPid;
    char m_szPid[12] = {};
    std::string m_strPath;
    std::string m_strFolder = "/var/run/";
    bool m_bCreated = false;
};

}  // namespace fbmon
