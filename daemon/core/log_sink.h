#pragma once
// What code shared by several programs logs through. The resident daemon's
// logger and the agent daemon's logger both implement it, so a shared class
// such as the socket server writes into whichever log its program keeps.

#include <cstdarg>
#include <cstddef>

class ILogSink {
public:
    virtual ~ILogSink() = default;
    // One line: category (1 db, 2 event, 3 network, 4 virus), level, source file,
    // source line, the caller's full signature and a printf format with its values.
    virtual void VWrite(int nCategory, int nLevel, const char* szFile, int nLine,
                        const char* szSignature, const char* szFormat, va_list args) = 0;
    // A hex dump of len bytes under a title.
    virtual void Dump(int nCategory, int nLevel, const char* szFile, int nLine,
                      const char* szSignature, const char* szTitle, const void* pData,
                      int nLength) = 0;
};

// Writes through pSink when there is one; a null sink drops the line.
void SinkWrite(ILogSink* pSink, int nCategory, int nLevel, const char* szFile, int nLine,
               const char* szSignature, const char* szFormat, ...)
    __attribute__((format(printf, 7, 8)));
