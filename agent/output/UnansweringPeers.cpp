/*
 * Keeps the first failure of each peer under one mutex, so that several jobs can share it.
 */
#include "output/UnansweringPeers.h"

std::string UnansweringPeers::PeerOf(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

void UnansweringPeers::Note(const std::string& peer, const Failure& failure) {
    std::lock_guard guard(m_lock);
    // emplace leaves an existing entry alone, so later failures change nothing.
    m_peers.emplace(peer, failure);
}

std::optional<UnansweringPeers::Failure> UnansweringPeers::Find(const std::string& peer) const {
    std::lock_guard guard(m_lock);
    const auto found = m_peers.find(peer);
    if (found == m_peers.end())
        return std::nullopt;
    return found->second;
}
