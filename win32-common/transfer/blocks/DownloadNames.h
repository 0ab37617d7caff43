// The names every file of one download took, so that the names made up for unnamed items never
// fall on a file another block wrote: each block numbers its items from the start again, and all
// blocks of a plain folder share it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class DownloadNames {
public:
    // A name a whole file of a block takes.
    struct Claim {
        std::string name;
        bool repeated = false; // the download wrote a file of that name before
    };
    // The first number from `start` on whose name (`nameOf`) this download has not written,
    // taken and recorded. Numbers passed over once are skipped at once later, so the items of a
    // download cost time in proportion to their count, however many blocks number them from the
    // start.
    Claim ClaimNumbered(int start, const std::function<std::string(int)>& nameOf);
    // The name the server gave, recorded; `repeated` when it was written before.
    Claim ClaimNamed(const std::string& name);
    // Records a file this download wrote.
    void Record(const std::string& path);
    // Forgets names a block took but never wrote (it failed, and another fetch of it takes them
    // again), so the names a download gives do not depend on damage.
    void Release(const std::vector<std::string>& paths);
    // The folders this download wrote into.
    std::set<std::string> Folders() const;
    // A whole file a block placed: its item's number in the block and the name the block gave it
    // (empty for an unnamed item).
    struct PlacedItem {
        int item = 0;
        std::string given;
    };
    // Notes the whole files a fetch of block `block` placed.
    void NotePlacedItems(const std::string& block, const std::vector<PlacedItem>& items);
    // True when a fetch of block `block` placed item `item` under the name `given` already: a
    // later fetch of the block reads it again and leaves it out. An item that an earlier fetch
    // brought otherwise (as a part of a file, under another name) is not yet placed.
    bool ItemPlaced(const std::string& block, int item, const std::string& given) const;

private:
    mutable std::mutex m_lock;
    std::set<std::string> m_written;
    std::unordered_map<std::string, int> m_nextNumber; // a name taken -> the number to try next
    std::map<std::pair<std::string, int>, std::string> m_placedItems; // (block, item) -> given name
};
