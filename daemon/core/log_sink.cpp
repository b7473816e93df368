/*
 * Packs the printf-style values into a va_list and hands them to the sink's VWrite; with no sink,
 * nothing is written.
 */
#include "daemon/core/log_sink.h"

void SinkWrite(ILogSink* pSink, int nCategory, int nLevel, const char* szFile, int nLine,
               const char* szSignature, const char* szFormat, ...) {
    if (pSink == nullptr) return;
    va_list args;
    va_start(args, szFormat);
    pSink->VWrite(nCategory, nLevel, szFile, nLine, szSignature, szFormat, args);
    va_end(args);
}
