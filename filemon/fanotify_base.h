#pragma once
// Threads of q8fbmond: the real-time event thread with its short start-up
// thread (engine and five workers), and the decoy thread. A thread of a kind
// is joined before the next of that kind starts, so a restart never leaves a
// thread behind or lets an old thread's clean-up stop the new one.
//
// Only the control thread calls these.

#include <thread>

namespace fbmon {

class CFanotifyBase {
public:
    static CFanotifyBase* GetInstance();

    int CreateThreadRealTime();
    int CreateThreadDecoy();
    // Clears the run flags of the three handlers; the threads end by themselves.
    int CancelThread();
    // Waits for the decoy thread, the scan workers and the event thread.
    int JoinThread();
    // Waits for the real-time threads (or the decoy thread) of an earlier
    // start; called while their run flags are clear, before a new start.
    void JoinRealTimeThreads();
    void JoinDecoyThread();
    bool RealTimeThreadAlive() const;

private:
    static void thread_fanotify_onaccess_file_event_handler();
    static void thread_fanotify_file_scanner();
    static void thread_fanotify_decoy_file_event_scanner();

    std::thread m_eventThread;
    std::thread m_startupThread;
    std::thread m_decoyThread;
};

}  // namespace fbmon
