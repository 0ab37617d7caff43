/*
 * Keeps, under one lock, the file names a download has taken and the block items it has placed.
 * Claims and records add to the set of written names, from which the folders are derived, and a
 * released name leaves it again. Numbered claims also keep shortcuts from taken names to the next
 * number to try.
 */
#include "transfer/blocks/DownloadNames.h"

// nameOf runs with the lock held, so it must not call back into this object, and it must give
// different numbers different names or the search never ends.
DownloadNames::Claim DownloadNames::ClaimNumbered(int start, const std::function<std::string(int)>& nameOf) {
    std::lock_guard guard(m_lock);
    std::vector<std::string> passed;
    int number = start;
    for (;;) {
        std::string name = nameOf(number);
        const auto next = m_nextNumber.find(name);
        if (next != m_nextNumber.end()) {
            number = next->second;
        } else if (m_written.count(name) != 0) {
            // Taken by its given name or by Record, so no shortcut exists yet.
            m_nextNumber.emplace(name, number + 1);
            ++number;
        } else {
            break;
        }
        passed.push_back(std::move(name));
    }
    // Every name passed leads straight to the number taken, and that one to the next.
    for (const std::string& name : passed) {
        // With 0 to 2 taken, a second block starting at 0 takes 3; 0, 1 and 2 then lead to 3, and
        // 3 to 4.
        m_nextNumber[name] = number;
    }
    std::string name = nameOf(number);
    m_nextNumber[name] = number + 1;
    m_written.insert(name);
    return Claim{std::move(name), false};
}

DownloadNames::Claim DownloadNames::ClaimNamed(const std::string& name) {
    std::lock_guard guard(m_lock);
    // insert reports false in second when the name was already there.
    return Claim{name, !m_written.insert(name).second};
}

void DownloadNames::Record(const std::string& path) {
    std::lock_guard guard(m_lock);
    m_written.insert(path);
}

void DownloadNames::Release(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return;
    }
    std::lock_guard guard(m_lock);
    for (const std::string& path : paths) {
        m_written.erase(path);
    }
    // The shortcuts past taken numbers may lead past a name now free: they are made again as the
    // numbers are taken.
    m_nextNumber.clear();
}

std::set<std::string> DownloadNames::Folders() const {
    std::lock_guard guard(m_lock);
    std::set<std::string> folders;
    for (const std::string& path : m_written) {
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            folders.insert(path.substr(0, slash));
        }
    }
    return folders;
}

void DownloadNames::NotePlacedItems(const std::string& block, const std::vector<PlacedItem>& items) {
    std::lock_guard guard(m_lock);
    for (const PlacedItem& placed : items) {
        m_placedItems[{block, placed.item}] = placed.given;
    }
}

bool DownloadNames::ItemPlaced(const std::string& block, int item, const std::string& given) const {
    std::lock_guard guard(m_lock);
    const auto found = m_placedItems.find({block, item});
    return found != m_placedItems.end() && found->second == given;
}
