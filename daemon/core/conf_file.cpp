/*
 * Helpers for small key=value configuration files: splitting text into lines and lines into key
 * and raw value, reading a file whole with a size cap, and writing it through a temporary file and
 * rename. It also parses yes/no and integer values. ConfReadFile and ConfSplitLines feed callers
 * that keep lines verbatim, ConfSplitLine and ConfStripLineEnd pick values out of those lines, and
 * ConfWriteFileAtomic writes them back. ConfReadKey combines reading and splitting for a single
 * lookup. No state is shared between the functions.
 */
#include "daemon/core/conf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/escape.h"
#include "common/io.h"
#include "common/unique_fd.h"

bool ConfSplitLine(std::string_view strLine, std::string_view& strKey, std::string_view& strRawValue) {
    if (strLine.empty()) {
        return false;
    }
    const char c = strLine.front();
    // Comment lines and lines starting with a blank or a line end hold no key; otherwise the key
    // is everything before the first '=', unchanged, so "a b=1" has the key "a b".
    if (c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        return false;
    }
    const size_t eq = strLine.find('=');
    if (eq == std::string_view::npos) {
        return false;
    }
    strKey = strLine.substr(0, eq);
    // The raw value keeps its line end; ConfStripLineEnd removes it.
    strRawValue = strLine.substr(eq + 1);
    return true;
}

std::string_view ConfStripLineEnd(std::string_view strValue) {
    if (!strValue.empty() && strValue.back() == '\n') {
        strValue.remove_suffix(1);
        // CR is removed only right before a removed LF, so a lone trailing CR stays part of the
        // value.
        if (!strValue.empty() && strValue.back() == '\r') {
            strValue.remove_suffix(1);
        }
    }
    return strValue;
}

std::vector<std::string> ConfSplitLines(std::string_view data) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t nl = data.find('\n', pos);
        // Each line keeps its LF and only the last may lack one: "a\nb" splits into "a\n" and "b",
        // so joining the lines restores the data exactly.
        const size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
        lines.emplace_back(data.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

int ConfReadFile(const char* szPath, std::string& data) {
    data.clear();
    if (szPath == nullptr) {
        return EINVAL;
    }
    // O_NONBLOCK keeps open from waiting on a FIFO, which the S_ISREG check then refuses.
    q8::UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return errno;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return EINVAL;
    }
    // Refuses a file that is already too large before reading any byte; the loop below enforces
    // the cap again if the file grows.
    if (static_cast<unsigned long long>(st.st_size) > CONF_FILE_MAX_SIZE) {
        return EFBIG;
    }
    // Read to the end rather than trusting st_size: the file may still grow.
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            break;
        }
        // On overflow, data is cleared so that no partial file reaches the caller.
        if (data.size() + static_cast<size_t>(n) > CONF_FILE_MAX_SIZE) {
            data.clear();
            return EFBIG;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    return 0;
}

int ConfWriteFileAtomic(const char* szPath, std::string_view data, unsigned nNewMode) {
    if (szPath == nullptr || szPath[0] == '\0') {
        return EINVAL;
    }
    struct stat old {};
    const bool exists = stat(szPath, &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        return EINVAL;
    }
    // The temporary file sits beside the target, so rename() stays within one file system and
    // replaces the target in one step.
    std::string tmp = std::string(szPath) + ".XXXXXX";
    q8::UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    int err = 0;
    // An existing file keeps its permission bits; a new one gets nNewMode.
    const mode_t mode = exists ? (old.st_mode & 07777) : static_cast<mode_t>(nNewMode);
    if (fchmod(fd.get(), mode) != 0) {
        err = errno;
    }
    if (err == 0 && exists) {
        // Only root can give the file back to its owner; others keep their own.
        (void)fchown(fd.get(), old.st_uid, old.st_gid);
    }
    if (err == 0 && q8::WriteAll(fd.get(), data.data(), data.size()) != 0) {
        err = errno;
    }
    if (err == 0 && fsync(fd.get()) != 0) {
        err = errno;
    }
    // release() hands the descriptor to close so its error can be checked and UniqueFd does not
    // close it again.
    if (err == 0 && close(fd.release()) != 0) {
        err = errno;
    }
    if (err == 0 && rename(tmp.c_str(), szPath) != 0) {
        err = errno;
    }
    if (err != 0) {
        (void)unlink(tmp.c_str());  // the original stays untouched
    }
    return err;
}

bool ConfValueIsSafe(std::string_view strValue) {
    // The explicit length 3 keeps the NUL in the set; the literal alone would stop at it.
    return strValue.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ConfReadKey(const char* szPath, std::string_view strKey, std::string& strValue) {
    std::string data;
    if (ConfReadFile(szPath, data) != 0) {
        return false;
    }
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t nl = data.find('\n', pos);
        const size_t end = nl == std::string::npos ? data.size() : nl + 1;
        std::string_view key, raw;
        // The first matching line wins; unlike CCommonConfig's FindKey, a last line "key=" with no
        // line end still matches here, with an empty value.
        if (ConfSplitLine(std::string_view(data).substr(pos, end - pos), key, raw) && key == strKey) {
            strValue.assign(ConfStripLineEnd(raw));
            return true;
        }
        pos = end;
    }
    return false;
}

int ConfYesNo(std::string_view strValue) {
    // Only the first character counts: "yes", "Y" and "yellow" give 1, and everything else, empty
    // text included, gives -1.
    return (!strValue.empty() && (strValue.front() == 'y' || strValue.front() == 'Y')) ? 1 : -1;
}

int ConfInt(std::string_view strValue) {
    size_t i = 0;
    // Skips leading space and the bytes 0x09-0x0D (tab, LF, VT, FF, CR).
    while (i < strValue.size() && (strValue[i] == ' ' || (strValue[i] >= '\t' && strValue[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < strValue.size() && (strValue[i] == '+' || strValue[i] == '-')) {
        negative = strValue[i] == '-';
        ++i;
    }
    long long v = 0;
    for (; i < strValue.size() && strValue[i] >= '0' && strValue[i] <= '9'; ++i) {
        v = v * 10 + (strValue[i] - '0');
        // Clamping at INT_MAX + 1 keeps v from overflowing on long digit runs, while a leading '-'
        // still lets it reach exactly INT_MIN.
        if (v > static_cast<long long>(INT_MAX) + 1) {
            v = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        v = -v;
    }
    // Parsing stops at the first non-digit: "12abc" gives 12, "abc" gives 0 and "99999999999"
    // gives INT_MAX.
    if (v > INT_MAX) {
        return INT_MAX;
    }
    return static_cast<int>(v < INT_MIN ? INT_MIN : v);
}

bool ConfParseInt(std::string_view strValue, int nMin, int nMax, int& nOut) {
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t i = 0;
    size_t end = strValue.size();
    while (i < end && blank(strValue[i])) ++i;
    while (end > i && blank(strValue[end - 1])) --end;
    bool negative = false;
    if (i < end && (strValue[i] == '+' || strValue[i] == '-')) {
        negative = strValue[i] == '-';
        ++i;
    }
    // Unlike ConfInt, empty text, a lone sign or any non-digit between the trimmed ends fails: "
    // 42 " parses, "4 2" does not.
    if (i == end) return false;
    long long v = 0;
    for (; i < end; ++i) {
        if (strValue[i] < '0' || strValue[i] > '9') return false;
        v = v * 10 + (strValue[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) return false;  // no int is this long
    }
    if (negative) v = -v;
    // The range is checked after the sign is applied, so nMin may be negative; nOut is written
    // only on success.
    if (v < nMin || v > nMax) return false;
    nOut = static_cast<int>(v);
    return true;
}

std::string ConfInstallPathProblem(std::string_view strPath) {
    if (strPath.empty()) return "is empty";
    const std::string strShown = q8::EscapeName(strPath);
    // strShown is the escaped path used in messages; an empty return string means the path has no
    // problem.
    if (strPath.front() != '/') return strShown + " is not an absolute path";
    struct stat st {};
    const std::string strFull(strPath);
    if (::stat(strFull.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return strShown + " is not a directory";
    return std::string();
}
