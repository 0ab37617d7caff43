// The first record of a growing list that has a given key, found without going through the list:
// the records appended since the last look-up are indexed on the way. Between look-ups the list
// may only grow at its end, its records keeping their keys; a list that shrank is indexed anew.
// `KeyOf` gives a record's key, or null for a record that is not looked up by key.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

template <typename Record, const std::string* (*KeyOf)(const Record&)> class FirstByKey {
public:
    Record* Find(const std::vector<std::unique_ptr<Record>>& records, std::string_view key) {
        if (records.size() < m_indexed) {
            m_first.clear();
            m_indexed = 0;
        }
        for (; m_indexed < records.size(); ++m_indexed) {
            Record* record = records[m_indexed].get();
            // The views point into the records, which stay where they are while the list grows.
            if (const std::string* recordKey = record ? KeyOf(*record) : nullptr)
                m_first.try_emplace(std::string_view(*recordKey), record);
        }
        const auto found = m_first.find(key);
        return found == m_first.end() ? nullptr : found->second;
    }

private:
    std::unordered_map<std::string_view, Record*> m_first;
    size_t m_indexed = 0;
};
