// The only place where the virtual card's tools touch sockets and signals.  Loopback only: the
// card talks to a reader driver on the same machine and never opens a port to the network.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tessera/card/bytes.h"

namespace tessera::card::net {

class Connection {
  public:
    explicit Connection(int handle) : handle_(handle) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class ReadStatus { kData, kTimeout, kClosed, kError };
    // Appends what arrives within timeout_ms (at least one byte for kData).
    ReadStatus Read(Bytes& out, int timeout_ms);
    // False when the peer is gone or stopped reading for several seconds.
    bool WriteAll(std::span<const uint8_t> bytes);

  private:
    int handle_;
};

// A TCP connection to 127.0.0.1:port; nullptr with the reason when nobody listens.
std::unique_ptr<Connection> ConnectLoopback(uint16_t port, std::string& error);

// A listening socket on 127.0.0.1, for test harnesses that play the reader driver.
class Listener {
  public:
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // port 0: any free port.
    static std::unique_ptr<Listener> OnLoopback(uint16_t port, std::string& error);
    uint16_t port() const { return port_; }
    // nullptr when nobody connected within timeout_ms.
    std::unique_ptr<Connection> Accept(int timeout_ms);

  private:
    Listener(int handle, uint16_t port) : handle_(handle), port_(port) {}
    int handle_;
    uint16_t port_;
};

// SIGTERM and SIGINT set a flag instead of ending the process; SIGPIPE is ignored.
void InstallStopHandler();
bool StopRequested();
void SleepMilliseconds(int ms);

}  // namespace tessera::card::net
