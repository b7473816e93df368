/*
 * Builds a /bin/sh line from the command, a standard-error redirection and a mode suffix, runs it
 * with popen and reads the output in pieces. Every piece passes through CCapture, which keeps the
 * byte limit of the options word. In key mode the pieces are first joined into lines, and only the
 * value of the first matching line is captured. After pclose the text is trimmed and escaped
 * unless raw and is optionally unquoted. The exit status goes to the error info, while the return
 * value reports only read errors.
 */
#include "report/base/run_command.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "report/base/error.h"
#include "report/base/string8.h"
#include "report/base/trace.h"

namespace {

constexpr size_t kPieceRoom = 256;
// A key-pick line longer than this is cut: keys and values of the files read so are short.
constexpr int64_t kKeyLineLimit = 65536;

// Appends pieces while the running total stays within the limit; later pieces are
// dropped, though the caller keeps reading so the child never blocks on the pipe.
class CCapture {
public:
    CCapture(CXelString8* out, uint32_t limit) : m_pOut(out), m_nLimit(limit) {}
    void Add(const char* piece, int64_t n) {
        m_nTotal += n;
        // m_bFull makes the cut final: with limit 300 and pieces of 255 and 100 bytes, the total
        // reaches 355, so only the first 255 are kept and later pieces are dropped even if they
        // would fit.
        if (m_pOut != nullptr && !m_bFull && (m_nLimit == 0 || m_nTotal <= m_nLimit)) {
            m_pOut->AppendBytes(piece, n);
        } else {
            m_bFull = true;
        }
    }

private:
    CXelString8* m_pOut;
    int64_t m_nLimit;
    int64_t m_nTotal = 0;
    bool m_bFull = false;
};

// The value of a "name<blanks><sep>value" line: the text after the first separator
// of the line, blanks and tabs trimmed. False when the line does not match.
bool PickKey(const CXelString8& line, const char* name, char sep, CXelString8& value) {
    size_t n = strlen(name);
    // With name "VERSION" and '=', "VERSION = 1.2 " gives "1.2", while "VERSION_ID=3" fails
    // because '_' rather than a blank or the separator follows the name.
    if (strncmp(line.c_str(), name, n) != 0) return false;
    const char* p = line.c_str() + n;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != sep) return false;
    int64_t at = line.Find(sep);
    value = line.Mid(at + 1);
    value.TrimLeftChars(" \t");
    value.TrimRightChars(" \t");
    return true;
}

void Escape(CXelString8& text) {
    // The tables are parallel: the control at index k of kControls is written as a backslash plus
    // the letter at index k of kLetters, so a tab becomes "\t". Existing backslashes are doubled
    // so they cannot be mistaken for these pairs.
    static const char kControls[] = "\a\b\t\n\v\f\r";
    static const char kLetters[] = "abtnvfr";
    CXelString8 out;
    for (int64_t i = 0; i < text.GetLength(); ++i) {
        char c = text[i];
        // NUL is excluded because strchr would match the table's own terminator for it.
        const char* ctl = c != '\0' ? strchr(kControls, c) : nullptr;
        if (c == '\\') {
            out.AppendBytes("\\\\", 2);
        } else if (ctl != nullptr) {
            out.AppendChar('\\');
            out.AppendChar(kLetters[ctl - kControls]);
        } else {
            out.AppendChar(c);
        }
    }
    text.Swap(out);
}

}  // namespace

void XelShellQuote(CXelString8& out, const char* text) {
    out.AppendChar('\'');
    for (const char* p = text == nullptr ? "" : text; *p != '\0'; ++p) {
        if (*p == '\'') {
            // Each quote closes the word, adds an escaped quote and reopens it: it's becomes
            // 'it'\''s'.
            out.Append("'\\''");
        } else {
            out.AppendChar(*p);
        }
    }
    out.AppendChar('\'');
}

uint32_t RunCommand(const char* command, CXelString8* output, uint32_t options, const char* name,
                    XelErrorInfo* error) {
    if (output != nullptr) output->Empty();
    if (error != nullptr) error->Set(XEL_RUN_E_OTHER, static_cast<uint32_t>(-1), nullptr);
    const uint32_t mode = options & XEL_RUN_MODE_MASK;
    const bool traceLine = (options & (XEL_RUN_TRACE_ALL | XEL_RUN_TRACE_LINE)) != 0;
    if (command == nullptr || ((mode == XEL_RUN_KEY || mode == XEL_RUN_TO_FILE) && name == nullptr)) {
        if (error != nullptr) error->Set(XEL_RUN_E_START, EINVAL, nullptr);
        return EINVAL;
    }
    const char* errSuffix = (options & XEL_RUN_STDERR_TO_OUT) != 0 ? " 2>&1"
                            : (options & XEL_RUN_KEEP_STDERR) != 0 ? ""
                                                                    : " 2>/dev/null";
    CXelString8 line(command);
    line.Append(errSuffix);
    switch (mode) {
        case XEL_RUN_HEAD:
            // The suffix is repeated after head and tail so their standard error follows the same
            // choice as the command's.
            line.Append(" | head -1");
            line.Append(errSuffix);
            break;
        case XEL_RUN_TAIL:
            line.Append(" | tail -1");
            line.Append(errSuffix);
            break;
        case XEL_RUN_TO_FILE:
            line.Append(" > ");
            XelShellQuote(line, name);
            break;
        default:
            break;
    }
    if (traceLine) XelTrace("exec(%s)", line.c_str());

    // The "e" mode makes the pipe descriptor close-on-exec, so other children do not inherit it.
    FILE* pipe = popen(line.c_str(), "re");
    if (pipe == nullptr) {
        int err = errno;
        XelTrace("exec.openErr(%d)", err);
        if (error != nullptr) error->Set(XEL_RUN_E_START, static_cast<uint32_t>(err), nullptr);
        return static_cast<uint32_t>(err);
    }
    // Only the low 16 bits become the limit, so at most 65535 bytes are captured; 0 keeps
    // everything.
    CCapture capture(output, options & XEL_RUN_LIMIT_MASK);
    const char sep = (options & XEL_RUN_KEY_COLON) != 0 ? ':' : '=';
    CXelString8 current;
    bool picked = false;
    auto endOfLine = [&] {
        CXelString8 value;
        if (!picked && PickKey(current, name, sep, value)) {
            picked = true;
            value.AppendChar('\n');
            capture.Add(value.c_str(), value.GetLength());
        }
        current.Empty();
    };
    char piece[kPieceRoom];
    while (fgets(piece, sizeof(piece), pipe) != nullptr) {
        int64_t n = static_cast<int64_t>(strlen(piece));
        if (mode != XEL_RUN_KEY) {
            capture.Add(piece, n);
            continue;
        }
        // fgets hands over at most 255 bytes, so a long line arrives in several pieces. Only the
        // piece that ends in a newline completes it, and that newline is left out of current.
        bool complete = n > 0 && piece[n - 1] == '\n';
        if (current.GetLength() < kKeyLineLimit) current.AppendBytes(piece, complete ? n - 1 : n);
        if (complete) endOfLine();
    }
    // A last line without a newline is still matched.
    if (mode == XEL_RUN_KEY && !current.IsEmpty()) endOfLine();
    uint32_t streamError = static_cast<uint32_t>(ferror(pipe));
    int status = pclose(pipe);
    if (traceLine) XelTrace("exec:s=%#x", static_cast<unsigned>(status));

    if (output != nullptr) {
        if ((options & XEL_RUN_RAW) == 0) {
            // Trailing newlines, including the one added after a picked value, are removed before
            // escaping; otherwise they would turn into literal \n pairs.
            output->TrimRightChar('\n');
            Escape(*output);
        }
        int64_t len = output->GetLength();
        // Escaping leaves quote characters alone, so a 5-byte "abc" with its double quotes becomes
        // abc.
        if ((options & XEL_RUN_UNQUOTE) != 0 && len >= 2 &&
            (((*output)[0] == '"' && (*output)[len - 1] == '"') || ((*output)[0] == '\'' && (*output)[len - 1] == '\''))) {
            *output = output->Mid(1, len - 2);
        }
        if ((options & XEL_RUN_TRACE_ALL) != 0) XelTrace("exec(%u)=%s", streamError, output->c_str());
    }
    if (error != nullptr) {
        // A read error takes precedence over the exit status, and status -1 (pclose failed) is
        // tested before the wait macros are applied.
        if (streamError != 0) {
            error->Set(XEL_RUN_E_START, streamError, nullptr);
        } else if (status == 0) {
            error->Set(0, 0, nullptr);
        } else if (status != -1 && WIFEXITED(status)) {
            error->Set(XEL_RUN_E_EXIT, static_cast<uint32_t>(WEXITSTATUS(status)), nullptr);
        } else if (status != -1 && WIFSIGNALED(status)) {
            error->Set(XEL_RUN_E_SIGNAL, static_cast<uint32_t>(WTERMSIG(status)), nullptr);
        } else {
            error->Set(XEL_RUN_E_OTHER, static_cast<uint32_t>(status), nullptr);
        }
    }
    // A command that exited with a failure still returns 0 here when its output was read to the
    // end.
    return streamError;
}
