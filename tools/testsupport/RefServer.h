// The reference server of a CTest fixture, found through its state folder: its address, its fault
// rules and its request log. The upload and download tests build their own handles on this one.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class RefServer {
public:
    // Reads STATE/server.json; a TLS server's CA is trusted for this process (SSL_CERT_FILE).
    explicit RefServer(std::string stateDir);
    bool ok() const { return !m_url.empty(); }
    // "http://127.0.0.N:PORT" or "https://127.0.0.N"
    const std::string& url() const { return m_url; }
    // The server's address, "127.0.0.N" (a loopback address of its own; see README there).
    std::string host() const;
    const std::string& state() const { return m_state; }
    // The folder that stands for the RUFT server's side.
    const std::string& tarvoDir() const { return m_tarvoDir; }

    // Replaces the fault rules (JSON list; "[]" clears them).
    bool SetFaults(const std::string& rules);
    // RUFT parameters in the set-up reply, with tvcp's server named `address` (empty: none).
    bool SetRuft(const std::string& address);
    // Lines of requests.log that contain every one of `parts`.
    std::vector<std::string> Requests(const std::vector<std::string>& parts);
    // The number of requests the server is answering now; each is in requests.log once it is not.
    int RequestsInFlight() const;
    // The number of requests of `kind` ("upload", "SetupTransfer", ...) received since the start.
    int RequestsReceived(const std::string& kind) const;

protected:
    // "python3 tools/refserver/run COMMAND --state STATE ARGUMENTS..."; its standard output.
    std::string Run(const std::string& command, const std::vector<std::string>& arguments,
                    int* exitCode = nullptr) const;

private:
    std::string m_state;
    std::string m_url;
    std::string m_tarvoDir;
};

} // namespace testsupport
