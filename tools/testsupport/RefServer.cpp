/*
 * Works with a running reference server through its state folder. The constructor reads the
 * address and folders once from server.json, while the request log and the counters are read
 * afresh from their files on each call, so they show what the server had written by then. Changes
 * go the other way, as commands run by a Python tool that is given the same folder.
 */
#include "tools/testsupport/RefServer.h"

#include <cstdlib>
#include <regex>
#include <sstream>

#include "tools/testsupport/TestSupport.h"

namespace testsupport {

namespace {

std::string JsonString(const std::string& text, const std::string& key) {
    // The first match anywhere in the text counts, whatever object it lies in. The key goes into
    // the pattern unescaped, so it must hold no regex metacharacters.
    const std::regex pattern("\"" + key + "\"\\s*:\\s*\"([^\"]*)\"");
    std::smatch match;
    return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

// The number after "key": (0 when there is none).
int JsonNumber(const std::string& text, const std::string& key) {
    const std::regex pattern("\"" + key + "\"\\s*:\\s*([0-9]+)");
    std::smatch match;
    return std::regex_search(text, match, pattern) ? std::atoi(match[1].str().c_str()) : 0;
}

} // namespace

RefServer::RefServer(std::string stateDir) : m_state(std::move(stateDir)) {
    const std::string json = ReadText(m_state + "/server.json");
    m_url = JsonString(json, "url");
    m_tarvoDir = JsonString(json, "tarvo_dir");
    const std::string ca = JsonString(json, "ca");
    if (!ca.empty())
        ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
}

std::string RefServer::host() const {
    const size_t start = m_url.find("://") == std::string::npos ? 0 : m_url.find("://") + 3;
    // The search begins after the scheme, whose own colon would otherwise match first: with "://"
    // at 4, start is 7, and a port's colon at 16 leaves 9 characters.
    const size_t end = m_url.find_first_of(":/", start);
    return m_url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool RefServer::SetFaults(const std::string& rules) {
    // Starts as a failure, so a run that sets no exit code returns false.
    int code = -1;
    Run("faults", {rules}, &code);
    return code == 0;
}

bool RefServer::SetRuft(const std::string& address) {
    int code = -1;
    if (address.empty())
        Run("ruft", {"--off"}, &code);
    else
        Run("ruft", {"--address", address}, &code);
    return code == 0;
}

std::vector<std::string> RefServer::Requests(const std::vector<std::string>& parts) {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(m_state + "/requests.log"));
    std::string line;
    while (std::getline(in, line)) {
        bool all = true;
        for (const std::string& part : parts)
            all = all && line.find(part) != std::string::npos;
        if (all)
            lines.push_back(line);
    }
    return lines;
}

int RefServer::RequestsInFlight() const {
    return JsonNumber(ReadText(m_state + "/activity.json"), "in_flight");
}

int RefServer::RequestsReceived(const std::string& kind) const {
    return JsonNumber(ReadText(m_state + "/activity.json"), kind);
}

std::string RefServer::Run(const std::string& command, const std::vector<std::string>& arguments,
                           int* exitCode) const {
    std::vector<std::string> line = {"python3", std::string(PEROVEX_SOURCE_DIR) + "/tools/refserver/run",
                                     command, "--state", m_state};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return RunTool(line, exitCode);
}

} // namespace testsupport
