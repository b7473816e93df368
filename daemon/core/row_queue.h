#pragma once
// A FIFO of rows waiting to be written to the database, shared between the
// producers (any thread) and the queue-pool worker. Each row carries how often
// its own insert has failed so that a row the database always refuses is not
// retried for ever.

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

template <typename T>
class CRowQueue {
public:
    struct Item {
        T rec;
        int nTries = 0;  // failed inserts of this row so far
    };

    void Push(const T& rec) { PushBack(Item{rec, 0}); }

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
