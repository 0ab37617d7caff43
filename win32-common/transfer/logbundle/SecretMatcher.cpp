/*
 * Builds a trie of the secrets in which each node falls back to its longest proper suffix, so a
 * scan never rereads a text byte. The constructor lays the branches first, then the fallbacks that
 * Follow relies on.
 */
#include "transfer/logbundle/SecretMatcher.h"

#include <algorithm>
#include <deque>

SecretMatcher::SecretMatcher(const std::vector<std::string>& secrets) : m_nodes(1) {
    // The trie of the secrets.
    for (const std::string& secret : secrets) {
        if (secret.empty())
            continue;
        uint32_t node = 0;
        for (const char c : secret) {
            const auto byte = static_cast<unsigned char>(c);
            uint32_t child = Branch(m_nodes[node], byte);
            if (child == 0) {
                child = static_cast<uint32_t>(m_nodes.size());
                // Nodes are addressed by index because growing m_nodes may move them; a reference
                // held across emplace_back would dangle.
                m_nodes[node].next.emplace_back(byte, child);
                m_nodes.emplace_back();
            }
            node = child;
        }
        m_nodes[node].longest = static_cast<uint32_t>(secret.size());
    }
    // The fallbacks, shallow nodes first: a node's fallback is one level less deep.
    std::deque<uint32_t> pending;
    for (const auto& [byte, child] : m_nodes[0].next)
        pending.push_back(child);
    while (!pending.empty()) {
        const uint32_t node = pending.front();
        pending.pop_front();
        for (const auto& [byte, child] : m_nodes[node].next) {
            uint32_t fallback = m_nodes[node].fallback;
            while (fallback != 0 && Branch(m_nodes[fallback], byte) == 0)
                fallback = m_nodes[fallback].fallback;
            const uint32_t target = Branch(m_nodes[fallback], byte);
            m_nodes[child].fallback = target;
            // A secret ending here outranks its suffixes; otherwise the target's length is
            // inherited, already final since the target is shallower. With "abcd" and "bc", node
            // "abc" gets 2.
            if (m_nodes[child].longest == 0)
                m_nodes[child].longest = m_nodes[target].longest;
            pending.push_back(child);
        }
    }
}

uint32_t SecretMatcher::Branch(const Node& node, unsigned char byte) {
    for (const auto& [branch, child] : node.next) {
        if (branch == byte)
            return child;
    }
    // The root is nobody's child, so 0 is free to mean none.
    return 0;
}

uint32_t SecretMatcher::Follow(uint32_t node, unsigned char byte) const {
    for (;;) {
        if (const uint32_t child = Branch(m_nodes[node], byte); child != 0)
            return child;
        if (node == 0)
            return 0;
        // With "abcd" and "bcx", reading "abcx" falls from "abc" to "bc" and takes 'x' there.
        node = m_nodes[node].fallback;
    }
}
