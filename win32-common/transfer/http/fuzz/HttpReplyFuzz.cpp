// libFuzzer target for the reading of HTTP replies: every input is the whole of one reply, which a
// peer on a loopback connection sends to the client's GET and then closes. Whatever it says, the
// request ends without a crash or a hang, and a reply read whole (status 200, or an error status
// whose body the client keeps) gives it the body as declared: with a Content-Length exactly that many bytes
// after the head, chunked (the last coding of all Transfer-Encoding lines) the chunks' data joined, else
// everything up to the close. A reply whose
// Content-Length lines are empty, unreadable or differ declares no length and is never read. The body
// the client should see is worked out here, apart from the code under test.
#include "DovrelBase/cpp/Log.h"
#include "transfer/http/CZantroConnect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fwrite(what.data(), 1, what.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// A listening socket on a loopback port of its own, for the whole run.
struct Listener {
    Listener() {
        std::signal(SIGPIPE, SIG_IGN);
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("loopback listener");
            std::abort();
        }
        port = ntohs(address.sin_port);
    }
    int fd = -1;
    int port = 0;
};

// Sends the reply on the next connection, ends its sending half and reads the request until the
// client closes, so that nothing unread makes the close a reset.
void Serve(int listener, const std::string& reply) {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0)
        return;
    for (size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(peer, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(peer, SHUT_WR);
    char buffer[4096];
    while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(peer);
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The chunks' data joined; nothing when the chunks are not well formed (sizes of up to as many
// hexadecimal digits as the client reads, an extension up to CR LF, the data, CR LF, up to the
// chunk of size 0).
std::optional<std::string> Dechunk(const std::string& body) {
    std::string data;
    size_t at = 0;
    for (;;) {
        const size_t lineEnd = body.find("\r\n", at);
        if (lineEnd == std::string::npos)
            return std::nullopt;
        size_t digitsEnd = at;
        while (digitsEnd < lineEnd && std::isxdigit(static_cast<unsigned char>(body[digitsEnd])))
            ++digitsEnd;
        if (digitsEnd == at || digitsEnd - at > kMaxChunkSizeDigits)
            return std::nullopt;
        const uint64_t size = std::stoull(body.substr(at, digitsEnd - at), nullptr, 16);
        at = lineEnd + 2;
        if (size == 0)
            return data;
        if (body.size() - at < size + 2 || body.compare(at + size, 2, "\r\n") != 0)
            return std::nullopt;
        data += body.substr(at, size);
        at += size + 2;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Listener listener;
    const std::string reply(reinterpret_cast<const char*>(data), size);

    CLog silent("fuzz");
    CZantroConnect connection(&silent);
    connection.ErrorLimit = 1;
    connection.BlockingTimeout = 60;
    connection.ConnectTimeout = 60;
    connection.SetStreamAccessUrl("http://127.0.0.1:" + std::to_string(listener.port));
    std::thread peer(Serve, listener.fd, reply);
    const std::string body = connection.SubmitHttpRequest(
        "HttpReplyFuzz", connection.StreamCZantroAccessManager.get(), "GET", "/reply", "");
    peer.join();

    // A reply that broke off leaves neither a status nor a body. A whole reply of an error status
    // keeps its body (the server's words) and is checked as one that was taken.
    const bool taken = connection.TransferState == ZANTRO_CONNECT_STATE_DONE;
    const int status = connection.HttpResult;
    if (status == 0) {
        if (taken || !body.empty())
            Fail("a reply without a status left a body of " + std::to_string(body.size()) + " bytes");
        return 0;
    }
    if (taken && status != 200 && status != 204)
        Fail("the client took a reply of status " + std::to_string(status));
    if (status == 204 && !taken)
        Fail("a reply of status 204 was not taken");
    if (connection.ReplyLength != static_cast<int64_t>(body.size()))
        Fail("reply length " + std::to_string(connection.ReplyLength) + " for a body of " +
             std::to_string(body.size()) + " bytes");

    // The head as the client reads it: lines end at LF, every CR is passed over, an empty line
    // ends the head.
    size_t headEnd = std::string::npos;
    std::string line;
    std::vector<std::string> lengths;
    std::string encoding;
    for (size_t i = 0; i < reply.size(); ++i) {
        if (reply[i] == '\r')
            continue;
        if (reply[i] != '\n') {
            line += reply[i];
            continue;
        }
        if (line.empty()) {
            headEnd = i + 1;
            break;
        }
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const std::string name = Lower(Trim(line.substr(0, colon)));
            if (name == "content-length")
                lengths.push_back(Trim(line.substr(colon + 1)));
            const std::string value = Lower(Trim(line.substr(colon + 1)));
            if (name == "transfer-encoding" && !value.empty()) // the lines make one list
                encoding += "," + value;
        }
        line.clear();
    }
    if (headEnd == std::string::npos)
        Fail("the client took a reply whose head never ends");
    for (const std::string& length : lengths) {
        const bool digits = !length.empty() && length.size() <= 18 &&
                            length.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoull(length) != std::stoull(lengths.front()))
            Fail("the client read a reply whose Content-Length lines are empty, unreadable or differ");
    }
    const std::string rest = reply.substr(headEnd);
    std::optional<std::string> expected;
    if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
        expected = "";
    } else if (encoding.size() >= 7 && encoding.compare(encoding.size() - 7, 7, "chunked") == 0) {
        expected = Dechunk(rest);
    } else if (!lengths.empty()) {
        const size_t declared = std::stoull(lengths.front());
        if (declared <= rest.size())
            expected = rest.substr(0, declared);
    } else {
        expected = rest;
    }
    if (!expected)
        Fail("the client took a body that does not arrive whole as declared (" + std::to_string(body.size()) +
             " bytes)");
    if (body != *expected)
        Fail("the body taken (" + std::to_string(body.size()) + " bytes) is not the body declared (" +
             std::to_string(expected->size()) + " bytes)");
    return 0;
}
