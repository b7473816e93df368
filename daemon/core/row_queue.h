#pragma once
// A FIFO of rows waiting to be written to the database, shared between the
// producers (any thread) and the queue-pool worker. Each row carries how often
// its own insert has failed so that a row the database always refuses is not
// retried for ever, and the id its sender gave it when the sender may send it
// again (the real-time monitor's rows): such a row is written with its id.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

template <typename T>
class CRowQueue {
public:
    struct Item {
        T rec;
        int nTries = 0;           // failed inserts of this row so far
        std::string strHandOver;  // the sender's id of the row (SHandOverId::Text), or empty
    };

    void Push(const T& rec, std::string strHandOver = {}) { PushBack(Item{rec, 0, std::move(strHandOver)}); }

    void PushBack(Item item) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(std::move(item));
    }

    // Takes the front row; false when the queue is empty.
    bool PopFront(Item& item) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.empty()) return false;
        item = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }

    bool Empty() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.empty();
    }

    size_t Size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

private:
    mutable std::mutex m_mutex;
    std::deque<Item> m_items;
};
