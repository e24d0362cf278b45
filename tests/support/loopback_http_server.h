// A small HTTP/1.1 server for tests: listens on 127.0.0.1 on an ephemeral port, answers each
// connection on its own thread with a reply configured per path, counts requests, and can
// misbehave on purpose (drop or stall mid-body, 404, redirect, ignore a range). A request with
// "Range: bytes=N-" gets the body from N (206), or 416 when N is at or past its end. Every
// connection closes after one reply. The server stops by itself after a while, so a forgotten test cannot keep it
// running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace olvadin::testing {

// What the server sends for one path.
struct HttpReply {
    int status = 200;      // status code of the response
    std::string body;      // response body
    std::string location;  // Location header, for redirects
    // Stop sending after this many body bytes (Content-Length still announces the whole body).
    std::optional<size_t> cut_after_bytes;
    bool stall_at_cut = false;  // at the cut, go silent (until stop) instead of closing
    // Send the body in pieces of this many bytes (0: the server's default) ...
    size_t chunk_bytes = 0;
    // ... with this pause after each piece: a slow server.
    std::chrono::milliseconds pause_per_chunk{0};
    bool ranges = true;  // false: a range asked for is ignored and the whole body sent (200)

    static HttpReply ok(std::string body);
    static HttpReply not_found();
    static HttpReply redirect(std::string location);
    // The same length as `body` with one byte changed in the middle.
    static HttpReply corrupted(std::string body);
    static HttpReply dropped(std::string body, size_t cut_after_bytes);
    static HttpReply stalled(std::string body, size_t cut_after_bytes);
    static HttpReply paced(std::string body, size_t chunk_bytes, std::chrono::milliseconds pause);
    static HttpReply ignoring_ranges(std::string body);
};

class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Paths without a reply get 404.
    void set(const std::string& path, HttpReply reply);

    uint16_t port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    int requests(const std::string& path) const;
    // The Range header of each request for the path, in order ("" for one without).
    std::vector<std::string> ranges(const std::string& path) const;
    int total_requests() const;

    // Closes the port and ends every open connection; later connections are refused.
    void stop();

private:
    void accept_loop();
    void serve(intptr_t socket);
    bool stopping() const;

    // Sockets as the system numbers them (a SOCKET on Windows, a descriptor elsewhere).
    intptr_t listen_fd_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, HttpReply> replies_;
    std::map<std::string, int> counts_;
    std::map<std::string, std::vector<std::string>> ranges_;
    std::set<intptr_t> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace olvadin::testing
