// Reaching a serial device server: the host's addresses, the claim they
// make, and one TCP connection with the socket options a stop-and-wait line
// needs. No Telnet here, and no notices: the callers word the failures.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "io/ioPortAddress.h"

namespace net {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, 0 once it has passed.
int msUntil(Clock::time_point deadline);

// True for the errors that mean the server is gone and the line has hung up:
// a reset, a broken pipe, a connection that timed out (the network
// vanished), or one no longer connected.
bool isHangup(int error);

// One address of the server, as the resolver gave it.
struct Endpoint {
  sockaddr_storage address = {};
  socklen_t length = 0;
  int family = 0;
  int protocol = 0;
};

// The addresses of the network port `address`, in the resolver's order.
// False with *error (ENXIO: no such host, EAGAIN: name service unreachable,
// or the resolver's system error) and *why ("host X not found (...)").
bool resolve(const IoPortAddress& address, std::vector<Endpoint>* endpoints, int* error,
             std::string* why);

// Test seam: the addresses resolve() takes for `host` in place of
// getaddrinfo's (null: getaddrinfo again), so that no test asks a name
// service, and a name may have several addresses in any order, as a
// resolver gives them. 0 with *found, or an EAI_ error.
using AddressLookup = int (*)(const std::string& host, uint16_t port, std::vector<Endpoint>* found);

// The endpoints of getaddrinfo's answer `list` (a struct addrinfo chain),
// appended to `found` in its order; an address too long for an Endpoint is
// passed over.
void appendEndpoints(const struct addrinfo* list, std::vector<Endpoint>* found);
void setAddressLookupForTests(AddressLookup lookup);

// Test seam: the addresses isThisHost() takes for this host's interfaces in
// place of getifaddrs()'s (null: getifaddrs again), so that a test knows
// them on any host. The list is copied.
void setInterfaceAddressesForTests(const std::vector<Endpoint>* addresses);

// True when `endpoint` is this host: a loopback address, or one of the
// addresses of its interfaces.
bool isThisHost(const Endpoint& endpoint);

// The claim keys of a server port: one per distinct address it resolved to,
// "net:ADDRESS:PORT" (IPv6 in brackets), with every address of this host
// written "net:localhost:PORT", so that localhost, 127.0.0.1, [::1] and the
// host's own name are one port. The scheme plays no part: rfc2217:// and
// tcp:// to one server port are one port too.
std::vector<std::string> claimKeys(const std::vector<Endpoint>& endpoints, uint16_t port);

// Connects to the first address that accepts, within `waitMs` in all.
// Returns the socket (blocking, close-on-exec, tuned as tuneSocket says), or
// -1 with *error: the last connect's error, or ETIMEDOUT when the time ran
// out (a server whose accept queue is full never answers: the wait is what
// ends it). *connectMs gets how long the connect took: about one round trip.
int connectFirst(const std::vector<Endpoint>& endpoints, int waitMs, int* error, int* connectMs);

// The socket options of a line to a board, set on every connection:
//  - TCP_NODELAY: every request is a small segment that must leave at once;
//  - a user time-out of kGoneAfterMs for data the server does not
//    acknowledge, and keepalive probes after 1 s of silence, every 1 s: a
//    network that vanishes without a reset (no close, no RST) fails the
//    connection within about 2 s while a job sends, and within 1 to 3 s
//    while it waits (the reboot), instead of letting every read wait in
//    vain. The connection then reads as closed (ETIMEDOUT, then end of
//    file), as a pulled adapter does.
constexpr int kGoneAfterMs = 2000;
void tuneSocket(int fd);

// Asks for an immediate acknowledgement of what arrives next. Linux leaves
// quick-ack mode on its own after a few segments, so this is called after
// every receive: a server that holds its next segment until the last one is
// acknowledged (Nagle) then never waits on our delayed acknowledgement.
void acknowledgeAtOnce(int fd);

}  // namespace net
