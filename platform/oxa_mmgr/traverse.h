// Traverse: the roots of one scan job and the cursor of the root in progress,
// with a state blob from which a later traverse (possibly in a new process)
// resumes exactly where the scan stopped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oxa_mm {

inline constexpr size_t kMaxTraverseRoots = 4096;
inline constexpr size_t kMaxPathLength = 4095;
inline constexpr size_t kMaxCursorDepth = 256;
inline constexpr size_t kMaxNameLength = 255;
inline constexpr size_t kMaxStateBytes = 8 * 1024 * 1024;

enum class ERootStatus : uint8_t { kPending = 0, kInProgress = 1, kDone = 2 };

// Position inside a root: the names from the root down to the entry in
// progress. Directories on the way were entered (their begin event was
// delivered). Stage 0: the last named entry starts again from its begin event;
// stage 1: the last named entry is a directory whose contents are done and
// whose end event is still due. An empty name list stands for the root itself.
struct SCursor {
    std::vector<std::string> names;
    uint8_t stage = 0;
};

struct STraverseRoot {
    std::string path;
    ERootStatus status = ERootStatus::kPending;
    SCursor cursor;
};

class CTraverse {
public:
    bool AddRoot(const std::string& path);
    std::vector<STraverseRoot>& Roots() { return m_roots; }
    const std::vector<STraverseRoot>& Roots() const { return m_roots; }

    // Serialises the state into a buffer the traverse owns (valid until the next
    // call or the traverse's end).
    const std::vector<unsigned char>& State();

    // Rebuilds a traverse from a state blob; false for anything that is not a
    // well-formed state of this engine (the blob comes from a file on disk).
    static bool FromState(const void* data, size_t size, CTraverse& out);

private:
    std::vector<STraverseRoot> m_roots;
    std::vector<unsigned char> m_state;
};

}  // namespace oxa_mm
