/*
 * Writes and reads the length-prefixed encoded record files laid out in log_file.h. The line, dump
 * and raw writers all take the same path. PrepareWrite checks the size against the limit, rotates
 * to NAME.2 or recreates a vanished file through log_open_file, and opens an append handle kept in
 * stLogFile::fd. AppendPrefix and AppendRecord then build all records of the call in one string,
 * and Flush sends it in a single write. log_open_file writes a new file's header or reads an
 * existing file's mode into stLogFile::nMode, and AppendRecord writes nothing unless that mode is
 * the encoded one; log_decode_records walks the same layout back.
 */
#include "daemon/core/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "common/io.h"
#include "common/unique_fd.h"
#include "daemon/core/salt_encoder.h"

namespace {

// FixModes compares a file's low twelve mode bits with LOG_FILE_MODE to skip files that already
// have it.
constexpr mode_t LOG_DIR_MODE = 0750;
constexpr mode_t LOG_FILE_MODE = 0640;

constexpr const char* LEVEL_NAMES[] = {"OFF",    "ALERT",  "FATAL",  "ERROR", "WARNING",
                                       "NORMAL", "NOTICE", "INFORM", "DEBUG"};

enum class SizeCheck { Ok = 0, TooLarge = 1, Missing = 2 };

// Joins directory and name with one slash; a null directory gives "/NAME".
std::string PathOf(const char* szDir, const stLogFile* pst) {
    std::string path = szDir != nullptr ? szDir : "";
    path += '/';
    path += pst->strName;
    return path;
}

// Byte order is little-endian whatever the host, as the header and record lengths require; e.g. 20
// is pushed as 14 00 00 00, and GetInt32Le below reads it back.
void PutInt32Le(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

uint32_t GetInt32Le(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Sets 0640 on the regular files of the directory that belong to this process.
// Entries are examined without following links and opened without blocking,
// so a link or FIFO planted in the folder is never touched.
void FixModes(const char* szDir, const char* szOnly = nullptr) {
    // O_NOFOLLOW on the directory itself: a folder replaced by a symlink is not scanned.
    q8::UniqueFd dirFd(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) {
        return;
    }
    // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a duplicate
    // is handed over while dirFd stays open for the fstatat and openat calls below.
    const int dupFd = fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) {
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(dupFd), closedir);
    if (!dir) {
        (void)close(dupFd);  // fdopendir did not take it
        return;
    }
    const uid_t self = geteuid();
    while (const dirent* ent = readdir(dir.get())) {
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0 ||
            (szOnly != nullptr && std::strcmp(ent->d_name, szOnly) != 0)) {
            continue;
        }
        // Skips anything that is not a regular file owned by the effective user, and files already
        // at 0640, so an unchanged folder costs one fstatat per entry.
        struct stat st {};
        if (fstatat(dirFd.get(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != self || (st.st_mode & 07777) == LOG_FILE_MODE) {
            continue;
        }
        // O_NONBLOCK keeps the open from hanging if the name became a FIFO after the fstatat.
        q8::UniqueFd fd(openat(dirFd.get(), ent->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat cur {};
        // Inode and device must match the fstatat result: if the name was swapped for another file
        // between the two calls, its mode is left alone.
        if (!fd || fstat(fd.get(), &cur) != 0 || !S_ISREG(cur.st_mode) || cur.st_ino != st.st_ino ||
            cur.st_dev != st.st_dev) {
            continue;
        }
        (void)fchmod(fd.get(), LOG_FILE_MODE);  // a file that keeps its mode is still written
    }
}

// The limit is widened to 64 bits before scaling: a limit of 10 gives 10485760 bytes, and only a
// larger size is TooLarge. Any failing stat, not only a missing file, reports Missing.
SizeCheck CheckSize(const std::string& path, int32_t nLimitMiB) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return SizeCheck::Missing;
    }
    if (static_cast<int64_t>(st.st_size) > static_cast<int64_t>(nLimitMiB) * LOG_SIZE_UNIT) {
        return SizeCheck::TooLarge;
    }
    return SizeCheck::Ok;
}

// Rotation and re-creation before a write; false when nothing may be written.
bool PrepareWrite(const char* szDir, stLogFile* pst, const std::string& path) {
    switch (CheckSize(path, pst->nSizeLimit)) {
        case SizeCheck::TooLarge: {
            // The handle is closed first so the next write goes to the new file; rename replaces
            // an existing NAME.2, so one older generation is kept.
            log_close_file(pst);
            const std::string old = path + ".2";
            if (rename(path.c_str(), old.c_str()) == 0) {
                if (!log_open_file(szDir, pst)) {
                    return false;
                }
            }
            // A failed rename keeps appending to the large file rather than losing the line.
            break;
        }
        // A file removed or moved aside by another program is recreated with a fresh header before
        // the write.
        case SizeCheck::Missing:
            log_close_file(pst);
            if (!log_open_file(szDir, pst)) {
                return false;
            }
            break;
        case SizeCheck::Ok:
            break;
    }
    // Reached with no handle after rotation, re-creation, a failed write or a close, since
    // log_open_file never sets pst->fd; otherwise the handle from an earlier call is reused.
    if (pst->fd < 0) {
        // O_APPEND puts each write at the current end even when programs share the file; anything
        // but a regular file makes PrepareWrite return false and the line is dropped.
        q8::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return false;
        }
        pst->fd = fd.release();
    }
    return true;
}

// Appends one record of szText to out; an empty text or a mode other than the
// encoded one adds nothing.
void AppendRecord(std::string& out, int32_t nMode, std::string_view text) {
    // An empty text adds nothing because the reader refuses a record length of 0; a file whose
    // header holds another mode gets no records at all, so Flush finds an empty string.
    if (nMode != LOG_MODE_ENCODED || text.empty()) {
        return;
    }
    const CSaltEncoder encoder(LOG_ENCODER_PARAMETER);
    std::string encoded;
    if (!encoder.Encode(text, encoded) || encoded.empty()) {
        return;
    }
    // The length is that of the encoded bytes, which the reader uses to step to the next record.
    PutInt32Le(out, static_cast<uint32_t>(encoded.size()));
    out += encoded;
}

void AppendPrefix(std::string& out, int32_t nMode, int nConfLevel, int nLevel, const char* szSrcFile,
                  int nSrcLine) {
    const std::string now = log_time_text();
    char prefix[LOG_PREFIX_MAX];
    // The source place appears only at configured level 8 (DEBUG) with a non-empty file name and a
    // non-zero line; snprintf cuts a longer prefix to 1023 characters.
    if (szSrcFile != nullptr && szSrcFile[0] != '\0' && nSrcLine != 0 && nConfLevel == 8) {
        std::snprintf(prefix, sizeof(prefix), "[%s][%s][%s-%d] ", now.c_str(), log_level_name(nLevel), szSrcFile,
                      nSrcLine);
    } else {
        std::snprintf(prefix, sizeof(prefix), "[%s][%s] ", now.c_str(), log_level_name(nLevel));
    }
    // The prefix is a record of its own, so a decoded line reaches the sink as two calls: prefix,
    // then text.
    AppendRecord(out, nMode, prefix);
}

// All records of one call go out in one write, so a reader never sees half a
// record and lines of programs sharing a folder do not interleave.
void Flush(stLogFile* pst, const std::string& records) {
    // No write is made for an empty string, nor when PrepareWrite left no handle.
    if (records.empty() || pst->fd < 0) {
        return;
    }
    if (q8::WriteAll(pst->fd, records.data(), records.size()) != 0) {
        // Reopen on the next call: the file may have been replaced underneath us.
        log_close_file(pst);
    }
}

}  // namespace

const char* log_level_name(int nLevel) {
    if (nLevel < 0 || nLevel >= static_cast<int>(std::size(LEVEL_NAMES))) {
        return "UNKNOWN";
    }
    return LEVEL_NAMES[nLevel];
}

std::string log_time_text() {
    const time_t now = time(nullptr);
    struct tm tmNow {};
    char buf[64] = {};
    if (localtime_r(&now, &tmNow) != nullptr) {
        std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tmNow.tm_year + 1900, tmNow.tm_mon + 1,
                      tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);
    }
    // If localtime_r fails, buf stays zeroed and an empty time text is returned.
    return buf;
}

bool log_open_file(const char* szDir, stLogFile* pst, bool bFixFolder) {
    if (szDir == nullptr || pst == nullptr) {
        return false;
    }
    const std::string path = PathOf(szDir, pst);
    bool ok = false;
    struct stat st {};
    // Any stat failure takes the create path; O_EXCL then fails on a file that does exist, and ok
    // stays false.
    if (stat(path.c_str(), &st) != 0) {
        // mkdir creates only the last path component; an already existing directory is accepted
        // through EEXIST.
        if (mkdir(szDir, LOG_DIR_MODE) == 0 || errno == EEXIST) {
            // O_EXCL: a link or file planted since the stat is not followed or reused.
            q8::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, LOG_FILE_MODE));
            if (fd) {
                // Only a newly created file has its mode chosen here; the header is that mode as
                // four little-endian bytes, zero-padded to LOG_HEADER_SIZE.
                pst->nMode = LOG_MODE_ENCODED;
                std::string header;
                PutInt32Le(header, static_cast<uint32_t>(pst->nMode));
                header.append(LOG_HEADER_SIZE - 4, '\0');
                ok = q8::WriteAll(fd.get(), header.data(), header.size()) == 0;
            }
        }
    } else {
        // An existing file is only read; one shorter than the header leaves nMode as it was and
        // returns false, so PrepareWrite drops the line.
        q8::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        unsigned char header[LOG_HEADER_SIZE];
        if (fd && q8::ReadAll(fd.get(), header, sizeof(header)) == static_cast<ssize_t>(sizeof(header))) {
            pst->nMode = static_cast<int32_t>(GetInt32Le(header));
            ok = true;
        }
    }
    // Modes are fixed even when the open failed; with bFixFolder false only this file's name is
    // considered.
    FixModes(szDir, bFixFolder ? nullptr : pst->strName.c_str());
    return ok;
}

void log_close_file(stLogFile* pst) {
    if (pst != nullptr && pst->fd >= 0) {
        (void)close(pst->fd);  // records were written with write(); nothing is buffered
        // -1 makes the next PrepareWrite open a new append handle.
        pst->fd = -1;
    }
}

void log_write_line(int nConfLevel, int nLevel, const char* szSrcFile, int nSrcLine, const char* szText,
                    const char* szDir, stLogFile* pst) {
    if (pst == nullptr || szDir == nullptr) {
        return;
    }
    try {
        const std::string path = PathOf(szDir, pst);
        if (!PrepareWrite(szDir, pst, path)) {
            return;
        }
        std::string records;
        AppendPrefix(records, pst->nMode, nConfLevel, nLevel, szSrcFile, nSrcLine);
        AppendRecord(records, pst->nMode, szText != nullptr ? szText : "");
        Flush(pst, records);
    } catch (const std::bad_alloc&) {
        // The line is lost; logging never fails its caller.
    }
}

void log_write_dump(int nConfLevel, int nLevel, const char* szSrcFile, int nSrcLine, const char* szTitle,
                    const unsigned char* pData, int nLen, const char* szDir, stLogFile* pst) {
    if (pst == nullptr || szDir == nullptr) {
        return;
    }
    // A null buffer or negative length gives a dump with no rows: the prefix, title and both rules
    // are still written.
    if (pData == nullptr || nLen < 0) {
        nLen = 0;
    }
    try {
        const std::string path = PathOf(szDir, pst);
        if (!PrepareWrite(szDir, pst, path)) {
            return;
        }
        std::string records;
        AppendPrefix(records, pst->nMode, nConfLevel, nLevel, szSrcFile, nSrcLine);
        AppendRecord(records, pst->nMode, std::string(szTitle != nullptr ? szTitle : "") + "\n");
        // The rule is 80 dashes and a newline, written before and after the rows.
        const std::string rule = std::string(LOG_DUMP_RULE_WIDTH, '-') + "\n";
        AppendRecord(records, pst->nMode, rule);
        const auto len = static_cast<unsigned>(nLen);
        for (unsigned off = 0; off < len; off += 16) {
            char row[LOG_DUMP_ROW_MAX];
            // A row is a 16-character offset range, sixteen 3-character hex cells, up to 16
            // characters and a newline: 82 bytes with the terminator, inside the 100-byte buffer.
            // E.g. off 16 starts "0000016-0000031 "; the range is printed in full even when fewer
            // bytes remain.
            int n = std::snprintf(row, sizeof(row), "%07u-%07u ", off, off + 15);
            for (unsigned j = 0; j < 16; ++j) {
                if (off + j < len) {
                    n += std::snprintf(row + n, sizeof(row) - static_cast<size_t>(n), "%02X ", pData[off + j]);
                } else {
                    // Missing bytes of the last row are padded with blanks so the character column
                    // stays aligned; with nLen 20 the second row has 4 hex cells and 12 blank
                    // ones.
                    n += std::snprintf(row + n, sizeof(row) - static_cast<size_t>(n), "   ");
                }
            }
            // The character column has one character per byte present, '.' for bytes outside the
            // accepted range.
            for (unsigned j = 0; j < 16 && off + j < len; ++j) {
                const unsigned char c = pData[off + j];
                row[n++] = (c >= 20 && c <= 127) ? static_cast<char>(c) : '.';
            }
            row[n++] = '\n';
            row[n] = '\0';
            AppendRecord(records, pst->nMode, std::string_view(row, static_cast<size_t>(n)));
        }
        AppendRecord(records, pst->nMode, rule);
        Flush(pst, records);
    } catch (const std::bad_alloc&) {
        // The dump is lost; logging never fails its caller.
    }
}

// Carries text the caller formatted completely; without a prefix record, this call adds exactly
// one record to the file.
void log_write_raw(const char* szText, const char* szDir, stLogFile* pst) {
    if (pst == nullptr || szDir == nullptr) {
        return;
    }
    try {
        const std::string path = PathOf(szDir, pst);
        if (!PrepareWrite(szDir, pst, path)) {
            return;
        }
        std::string records;
        AppendRecord(records, pst->nMode, szText != nullptr ? szText : "");
        Flush(pst, records);
    } catch (const std::bad_alloc&) {
        // The line is lost; logging never fails its caller.
    }
}

bool log_is_record_file(std::string_view data) {
    // Only the mode field is checked; the 16 bytes after it are not.
    return data.size() >= LOG_HEADER_SIZE &&
           static_cast<int32_t>(GetInt32Le(reinterpret_cast<const unsigned char*>(data.data()))) == LOG_MODE_ENCODED;
}

bool log_decode_records(std::string_view data, const std::function<void(std::string_view)>& sink,
                        std::string& strErr) {
    if (!log_is_record_file(data)) {
        strErr = "not an encoded log record file";
        return false;
    }
    const CSaltEncoder encoder(LOG_ENCODER_PARAMETER);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t pos = LOG_HEADER_SIZE;
    std::string text;
    while (pos < data.size()) {
        // Fewer than four remaining bytes cannot hold a length.
        if (data.size() - pos < 4) {
            strErr = "record length cut short at offset " + std::to_string(pos);
            return false;
        }
        const uint32_t n = GetInt32Le(p + pos);
        // The length is checked against the bytes after it before substr, so a bad length never
        // reads past the data; 0 is refused because the writer never emits it. E.g. with 30 bytes
        // and pos 20, n may be at most 6.
        if (n == 0 || n > data.size() - pos - 4) {
            strErr = "bad record length " + std::to_string(n) + " at offset " + std::to_string(pos);
            return false;
        }
        if (!encoder.Decode(data.substr(pos + 4, n), text)) {
            strErr = "record at offset " + std::to_string(pos) + " does not decode";
            return false;
        }
        // Prefix and text records are delivered separately; text is reused for the next record, so
        // the view lasts only for this call.
        sink(text);
        pos += 4 + n;
    }
    return true;
}
