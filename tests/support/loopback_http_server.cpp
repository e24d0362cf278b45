#include "loopback_http_server.h"

// Sockets are the one system facility the tests use that the program never does, so they
// are reached here directly rather than through src/platform.
#ifdef _WIN32
#include "platform/windows/win32.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <chrono>
#include <stdexcept>

namespace olvadin::testing {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr int kNoSignal = 0;  // Winsock raises no signal on a closed peer
constexpr int kShutBoth = SD_BOTH;

// Winsock works only after WSAStartup, once per process, and is left running until exit.
void start_sockets() {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) throw std::runtime_error("test server: WSAStartup failed");
}
void close_socket(Socket s) { ::closesocket(s); }
int poll_sockets(pollfd* fds, unsigned count, int timeout_ms) { return ::WSAPoll(fds, count, timeout_ms); }
void set_timeouts(Socket s, std::chrono::milliseconds limit) {
    const DWORD ms = static_cast<DWORD>(limit.count());
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
}
#else
using Socket = int;
constexpr Socket INVALID_SOCKET = -1;
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;

void start_sockets() {}
void close_socket(Socket s) { ::close(s); }
int poll_sockets(pollfd* fds, unsigned count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }
void set_timeouts(Socket s, std::chrono::milliseconds limit) {
    const timeval timeout{static_cast<time_t>(limit.count() / 1000),
                          static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}
#endif

Socket socket_of(intptr_t handle) { return static_cast<Socket>(handle); }

// Bounds that keep a misbehaving test from hanging the suite.
constexpr auto kServerLifetime = std::chrono::minutes(2);
constexpr int kMaxConnections = 1000;
constexpr auto kStallLimit = std::chrono::seconds(30);
constexpr size_t kMaxRequestBytes = 16 * 1024;
constexpr size_t kSendChunkBytes = 64 * 1024;

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 206:
            return "Partial Content";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

bool send_all(Socket fd, const char* data, size_t size) {
    while (size > 0) {
        // Winsock counts in int.
        const int piece = static_cast<int>(std::min<size_t>(size, 1 << 20));
        const auto sent = ::send(fd, data, piece, kNoSignal);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// The value of a request header (name in lower case), "" when absent.
std::string header_value(const std::string& request, const std::string& name) {
    size_t line = request.find("\r\n");
    while (line != std::string::npos) {
        line += 2;
        const size_t end = request.find("\r\n", line);
        if (end == std::string::npos || end == line) break;
        const size_t colon = request.find(':', line);
        if (colon != std::string::npos && colon < end && colon - line == name.size() &&
            std::equal(name.begin(), name.end(), request.begin() + static_cast<std::ptrdiff_t>(line),
                       [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
            size_t value = colon + 1;
            while (value < end && request[value] == ' ') ++value;
            return request.substr(value, end - value);
        }
        line = end;
    }
    return {};
}

}  // namespace

HttpReply HttpReply::ok(std::string body) {
    HttpReply reply;
    reply.body = std::move(body);
    return reply;
}

HttpReply HttpReply::not_found() {
    HttpReply reply;
    reply.status = 404;
    reply.body = "not found";
    return reply;
}

HttpReply HttpReply::redirect(std::string location) {
    HttpReply reply;
    reply.status = 302;
    reply.location = std::move(location);
    return reply;
}

HttpReply HttpReply::corrupted(std::string body) {
    if (!body.empty()) body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x5a);
    return ok(std::move(body));
}

HttpReply HttpReply::dropped(std::string body, size_t cut_after_bytes) {
    HttpReply reply = ok(std::move(body));
    reply.cut_after_bytes = cut_after_bytes;
    return reply;
}

HttpReply HttpReply::stalled(std::string body, size_t cut_after_bytes) {
    HttpReply reply = dropped(std::move(body), cut_after_bytes);
    reply.stall_at_cut = true;
    return reply;
}

HttpReply HttpReply::ignoring_ranges(std::string body) {
    HttpReply reply = ok(std::move(body));
    reply.ranges = false;
    return reply;
}

HttpReply HttpReply::paced(std::string body, size_t chunk_bytes, std::chrono::milliseconds pause) {
    HttpReply reply = ok(std::move(body));
    reply.chunk_bytes = chunk_bytes;
    reply.pause_per_chunk = pause;
    return reply;
}

LoopbackHttpServer::LoopbackHttpServer() {
    start_sockets();
    const Socket listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener == INVALID_SOCKET) throw std::runtime_error("test server: socket() failed");
    listen_fd_ = static_cast<intptr_t>(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system picks a free port
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close_socket(listener);
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    stop();
}

void LoopbackHttpServer::set(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

std::string LoopbackHttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

int LoopbackHttpServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(path);
    return found == counts_.end() ? 0 : found->second;
}

std::vector<std::string> LoopbackHttpServer::ranges(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = ranges_.find(path);
    return found == ranges_.end() ? std::vector<std::string>{} : found->second;
}

int LoopbackHttpServer::total_requests() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [path, count] : counts_) total += count;
    return total;
}

bool LoopbackHttpServer::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void LoopbackHttpServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !acceptor_.joinable()) return;
        stopping_ = true;
        // Wakes workers blocked in recv/send; they close their own descriptors.
        for (intptr_t fd : open_fds_) ::shutdown(socket_of(fd), kShutBoth);
    }
    wake_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ != -1) {
        close_socket(socket_of(listen_fd_));
        listen_fd_ = -1;
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
}

void LoopbackHttpServer::accept_loop() {
    const auto deadline = std::chrono::steady_clock::now() + kServerLifetime;
    int accepted = 0;
    while (!stopping() && accepted < kMaxConnections &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{socket_of(listen_fd_), POLLIN, 0};
        if (poll_sockets(&waiting, 1, 50) <= 0) continue;
        const Socket accepted_socket = ::accept(socket_of(listen_fd_), nullptr, nullptr);
        if (accepted_socket == INVALID_SOCKET) continue;
        const auto fd = static_cast<intptr_t>(accepted_socket);
        ++accepted;
        set_timeouts(accepted_socket, std::chrono::seconds(5));
        std::lock_guard lock(mutex_);
        if (stopping_) {
            close_socket(accepted_socket);
            break;
        }
        open_fds_.insert(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackHttpServer::serve(intptr_t handle) {
    const Socket fd = socket_of(handle);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
        const auto got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
    }

    // "GET /path HTTP/1.1"
    std::string path;
    const size_t first_space = request.find(' ');
    const size_t second_space =
        first_space == std::string::npos ? std::string::npos : request.find(' ', first_space + 1);
    if (second_space != std::string::npos)
        path = request.substr(first_space + 1, second_space - first_space - 1);

    const std::string range = header_value(request, "range");
    HttpReply reply = HttpReply::not_found();
    if (!path.empty()) {
        std::lock_guard lock(mutex_);
        ++counts_[path];
        ranges_[path].push_back(range);
        if (const auto found = replies_.find(path); found != replies_.end()) reply = found->second;
    }

    // Only the open-ended form a resumed download asks for: "bytes=N-".
    std::string content_range;
    const std::string unit = "bytes=";
    const std::string from_text =
        range.size() > unit.size() + 1 ? range.substr(unit.size(), range.size() - unit.size() - 1) : "";
    if (reply.status == 200 && reply.ranges && range.compare(0, unit.size(), unit) == 0 &&
        range.back() == '-' && !from_text.empty() && from_text.size() < 19 &&
        std::all_of(from_text.begin(), from_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const size_t from = static_cast<size_t>(std::stoull(from_text));
        const size_t size = reply.body.size();
        if (from >= size) {
            reply.status = 416;
            content_range = "bytes */" + std::to_string(size);
            reply.body.clear();
        } else {
            reply.status = 206;
            content_range = "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                            std::to_string(size);
            reply.body.erase(0, from);
        }
    }

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       reason_phrase(reply.status) +
                       "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                       "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
    if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
    head += "\r\n";

    const size_t body_bytes = reply.cut_after_bytes
                                  ? std::min(*reply.cut_after_bytes, reply.body.size())
                                  : reply.body.size();
    bool ok = !path.empty() && send_all(fd, head.data(), head.size());
    const size_t chunk = reply.chunk_bytes > 0 ? reply.chunk_bytes : kSendChunkBytes;
    for (size_t sent = 0; ok && sent < body_bytes && !stopping(); sent += chunk) {
        ok = send_all(fd, reply.body.data() + sent, std::min(chunk, body_bytes - sent));
        if (ok && reply.pause_per_chunk.count() > 0) {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, reply.pause_per_chunk, [this] { return stopping_; });
        }
    }

    if (ok && reply.stall_at_cut) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, kStallLimit, [this] { return stopping_; });
    }
    {
        std::lock_guard lock(mutex_);
        open_fds_.erase(handle);
    }
    close_socket(fd);
}

}  // namespace olvadin::testing
