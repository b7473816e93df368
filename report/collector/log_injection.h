#pragma once
// The log-injection detector (-detect): searches the system logs, plain and
// gzip-compressed, for JNDI lookup strings of the CVE-2021-44228 attack.
//
// The search runs in-process over the folder tree: no file name ever becomes part of
// a shell command line.

#include <cstddef>
#include <cstdint>

class CXelContext;
class CXelString8;

enum : int32_t { XEL_E_DETECT_UNKNOWN_ID = 2656 };
// Progress event of a check that found something; the value is the check's id text.
enum : uint32_t { XEL_EVT_DETECTED = 81 };

// True when a JNDI lookup line lies in the tree under folder: with compressed false in
// every regular file that is not binary (a NUL byte in its first 32 KiB), with
// compressed true in every regular file named "*.gz", read through gunzip. The ${lower:
// obfuscation is undone first (every "${lower:" and every '}' removed). Matching lines
// are appended to out, when given, up to limit bytes.
bool XelSearchLogFiles(const char* folder, bool compressed, CXelString8* out, size_t limit);

// The plain search, then (when it found nothing) the compressed one, over "/var/log/"
// under the collector sources' root prefix (linux_collector.h).
bool SearchLogInjection();

// Runs the known checks (all of them, or the one whose id is given, without regard to
// case); each hit calls Notify(81, id). Throws 2656 when the id names no check.
bool DetectLogInjection(CXelContext& context, const char* id);
