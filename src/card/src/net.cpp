#include "tessera/card/net.h"

#if defined(_WIN32)

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise pull in the old winsock.h.
#include <windows.h>

#include <algorithm>
#include <atomic>

namespace tessera::card::net {
namespace {

std::atomic<bool> g_stop{false};

// Ctrl+C, Ctrl+Break and closing the console window stand for SIGINT and SIGTERM.
BOOL WINAPI OnConsoleStop(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        g_stop = true;
        return TRUE;
    }
    return FALSE;
}

std::string SocketError(const std::string& what) {
    return what + ": Winsock error " + std::to_string(WSAGetLastError());
}

// Winsock is started once and left running until the process ends.
bool StartWinsock(std::string& error) {
    static const int started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        error = "WSAStartup: Winsock error " + std::to_string(started);
        return false;
    }
    return true;
}

// A SOCKET is a kernel handle, which Windows keeps within 32 bits: it fits the int handle.
SOCKET AsSocket(int handle) {
    return static_cast<SOCKET>(static_cast<unsigned int>(handle));
}

int AsHandle(SOCKET socket) {
    return static_cast<int>(static_cast<unsigned int>(socket));
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Not inherited by child processes, as SOCK_CLOEXEC does on Linux.
SOCKET NewSocket() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) {
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}

// Waits until the socket can be read (or accepted on): 1 ready, 0 timeout, -1 error.
int WaitReadable(SOCKET s, int timeout_ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int ready = ::select(0, &readable, nullptr, nullptr, &timeout);
    return ready == SOCKET_ERROR ? -1 : ready;
}

void SetNoDelay(SOCKET s) {
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace

Connection::~Connection() {
    ::closesocket(AsSocket(handle_));
}

Connection::ReadStatus Connection::Read(Bytes& out, int timeout_ms) {
    const SOCKET s = AsSocket(handle_);
    const int ready = WaitReadable(s, timeout_ms);
    if (ready == 0) {
        return ReadStatus::kTimeout;
    }
    if (ready < 0) {
        return ReadStatus::kError;
    }
    char buffer[4096];
    const int n = ::recv(s, buffer, sizeof buffer, 0);
    if (n == 0) {
        return ReadStatus::kClosed;
    }
    if (n == SOCKET_ERROR) {
        return WSAGetLastError() == WSAEWOULDBLOCK ? ReadStatus::kTimeout : ReadStatus::kError;
    }
    out.insert(out.end(), buffer, buffer + n);
    return ReadStatus::kData;
}

bool Connection::WriteAll(std::span<const uint8_t> bytes) {
    const SOCKET s = AsSocket(handle_);
    size_t done = 0;
    while (done < bytes.size()) {
        const int chunk = static_cast<int>(std::min<size_t>(bytes.size() - done, 65536));
        const int n = ::send(s, reinterpret_cast<const char*>(bytes.data() + done), chunk, 0);
        if (n == SOCKET_ERROR) {
            return false;  // also WSAETIMEDOUT: the send timeout ran out
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::unique_ptr<Connection> ConnectLoopback(uint16_t port, std::string& error) {
    if (!StartWinsock(error)) {
        return nullptr;
    }
    const SOCKET s = NewSocket();
    if (s == INVALID_SOCKET) {
        error = SocketError("socket");
        return nullptr;
    }
    const sockaddr_in address = Loopback(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = SocketError("127.0.0.1:" + std::to_string(port));
        ::closesocket(s);
        return nullptr;
    }
    // Small messages answered one by one: no batching delay.  A peer that stops reading must
    // not hold the card for good.
    SetNoDelay(s);
    const DWORD send_timeout_ms = 5000;
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_timeout_ms),
                 sizeof send_timeout_ms);
    return std::make_unique<Connection>(AsHandle(s));
}

Listener::~Listener() {
    ::closesocket(AsSocket(handle_));
}

std::unique_ptr<Listener> Listener::OnLoopback(uint16_t port, std::string& error) {
    if (!StartWinsock(error)) {
        return nullptr;
    }
    const SOCKET s = NewSocket();
    if (s == INVALID_SOCKET) {
        error = SocketError("socket");
        return nullptr;
    }
    // SO_REUSEADDR means something else on Windows (another socket may take the port over);
    // exclusive use is what a listener wants.
    const BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                 sizeof one);
    sockaddr_in address = Loopback(port);
    int length = sizeof address;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = SocketError("127.0.0.1:" + std::to_string(port));
        ::closesocket(s);
        return nullptr;
    }
    return std::unique_ptr<Listener>(new Listener(AsHandle(s), ntohs(address.sin_port)));
}

std::unique_ptr<Connection> Listener::Accept(int timeout_ms) {
    const SOCKET listening = AsSocket(handle_);
    if (WaitReadable(listening, timeout_ms) <= 0) {
        return nullptr;
    }
    const SOCKET s = ::accept(listening, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        return nullptr;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    SetNoDelay(s);
    return std::make_unique<Connection>(AsHandle(s));
}

void InstallStopHandler() {
    SetConsoleCtrlHandler(OnConsoleStop, TRUE);
}

bool StopRequested() {
    return g_stop;
}

// Sleeps in short steps, so that a stop request ends the wait as a signal does on Linux.
void SleepMilliseconds(int ms) {
    while (ms > 0 && !g_stop) {
        const int step = std::min(ms, 50);
        Sleep(static_cast<DWORD>(step));
        ms -= step;
    }
}

}  // namespace tessera::card::net

#else

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace tessera::card::net {
namespace {

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) {
    g_stop = 1;
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int NewSocket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

}  // namespace

Connection::~Connection() {
    ::close(handle_);
}

Connection::ReadStatus Connection::Read(Bytes& out, int timeout_ms) {
    pollfd p{handle_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        return ReadStatus::kTimeout;
    }
    if (ready < 0) {
        return ReadStatus::kError;
    }
    uint8_t buffer[4096];
    const ssize_t n = ::recv(handle_, buffer, sizeof buffer, 0);
#if defined(TCP_QUICKACK)
    // vpcd writes a message's length and its bytes separately, with Nagle's algorithm on: the
    // second write waits for our acknowledgement of the first, which a delayed ACK holds back
    // for some 40 ms per message.  Linux clears the flag again after a while, so set it each time.
    const int one = 1;
    ::setsockopt(handle_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
    if (n == 0) {
        return ReadStatus::kClosed;
    }
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN ? ReadStatus::kTimeout : ReadStatus::kError;
    }
    out.insert(out.end(), buffer, buffer + n);
    return ReadStatus::kData;
}

bool Connection::WriteAll(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(handle_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;  // also EAGAIN: the send timeout ran out
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::unique_ptr<Connection> ConnectLoopback(uint16_t port, std::string& error) {
    const int fd = NewSocket();
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    const sockaddr_in address = Loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // Small messages answered one by one: no batching delay.  A peer that stops reading must
    // not hold the card for good.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval send_timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    return std::make_unique<Connection>(fd);
}

Listener::~Listener() {
    ::close(handle_);
}

std::unique_ptr<Listener> Listener::OnLoopback(uint16_t port, std::string& error) {
    const int fd = NewSocket();
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = Loopback(port);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<Listener>(new Listener(fd, ntohs(address.sin_port)));
}

std::unique_ptr<Connection> Listener::Accept(int timeout_ms) {
    pollfd p{handle_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) {
        return nullptr;
    }
    const int fd = ::accept4(handle_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<Connection>(fd);
}

void InstallStopHandler() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool StopRequested() {
    return g_stop != 0;
}

void SleepMilliseconds(int ms) {
    timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR && g_stop == 0) {
    }
}

}  // namespace tessera::card::net

#endif
