#pragma once
// The scanner's command-line switches.

namespace q8scan {

class CCmdOption {
public:
    static CCmdOption* GetInstance();

    void SetAutoCure(int n) { m_nAutoCure = n; }
    void SetSkipCure(int n) { m_nSkipCure = n; }
    void SetCompressCure(int n) { m_nCompressCure = n; }
    void SetFullLog(int n) { m_nFullLog = n; }
    int GetAutoCure() const { return m_nAutoCure; }
    int GetSkipCure() const { return m_nSkipCure; }
    int GetCompressCure() const { return m_nCompressCure; }
    int GetFullLog() const { return m_nFullLog; }

private:
    int m_nAutoCure = 0;      // -a: cure every detection without asking
    int m_nSkipCure = 0;      // -s: ask nothing, answer every clean request with skip
    int m_nCompressCure = 0;  // -c: an infected archive is removed as one file
    int m_nFullLog = 0;       // -l: print every scanned object
};

}  // namespace q8scan
