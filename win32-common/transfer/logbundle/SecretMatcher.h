// Finds every known secret in a text in one pass, however many secrets there are and however
// often they occur: for each byte, the longest secret that ends with it. Every occurrence of a
// secret lies inside the longest one that ends where it ends, so this is all that masking needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class SecretMatcher {
public:
    explicit SecretMatcher(const std::vector<std::string>& secrets);

    // Calls found(i, length) for each byte text[i] that ends a secret, in order, with the length
    // of the longest secret that ends there.
    template <class Found> void ForEachEnd(std::string_view text, Found&& found) const {
        if (m_nodes.size() == 1)
            return;
        uint32_t node = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            node = Follow(node, static_cast<unsigned char>(text[i]));
            if (m_nodes[node].longest > 0)
                found(i, static_cast<size_t>(m_nodes[node].longest));
        }
    }

private:
    struct Node {
        std::vector<std::pair<unsigned char, uint32_t>> next; // the trie's branches
        uint32_t fallback = 0; // the node of the longest proper suffix that is in the trie
        uint32_t longest = 0;  // the longest secret that is a suffix of this node's text
    };
    // The node reached from `node` by `byte`, following the fallbacks.
    uint32_t Follow(uint32_t node, unsigned char byte) const;
    static uint32_t Branch(const Node& node, unsigned char byte); // 0: none

    std::vector<Node> m_nodes; // [0] is the root
};
