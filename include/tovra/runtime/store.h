// The workers' store: a key–value store that rank 0 serves and every rank of a run reaches,
// as LibTorch's c10d::Store (the Gloo group meets through it too).
//
// tovra serves its own instead of c10d's TCPStore, which (in LibTorch 1.13) listens on every
// interface, reads each message whole before it serves anything else, allocates whatever
// length a message declares, and lets in anyone who connects: nine bytes from an outside
// client stalled every rank until the run timed out, and one declared 2 GiB value cost rank 0
// 2.1 GB. Here:
//   - the server listens where it is told: 127.0.0.1 for a run's local workers;
//   - a connection first proves that it knows the run's token, by HMAC-SHA256 over random
//     challenges both ways (the token never crosses the network, and a rank knows it reached
//     its own rank 0); until then it may send only the handshake's 68 bytes, within
//     kHandshakeSeconds, or it is dropped;
//   - every connection is read as its bytes arrive, so a slow or silent one stalls no other;
//     a key holds at most kMaxKeyBytes, a value at most kMaxValueBytes, and a message takes
//     memory only as its bytes come in.
// What the store does not do: encrypt, or check what an authenticated rank writes. A rank that
// has the token is a member of the run; its messages are checked by what reads them (see
// pipeline/tree_jobs.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <c10/util/intrusive_ptr.h>

namespace c10d {
class Store;
}  // namespace c10d

namespace tovra::runtime {

/// Seconds a new connection has to prove it knows the token.
inline constexpr int kHandshakeSeconds = 10;
/// Bytes of a key, and of a value (a trained member's weights are tens of MB).
inline constexpr uint64_t kMaxKeyBytes = 4096;
inline constexpr uint64_t kMaxValueBytes = uint64_t{2} << 30;

class StoreServer {
 public:
  /// Serves a store on `host` (an address to listen on: "127.0.0.1", "::1", or "" for every
  /// interface) and `port` (0: a free one) for clients that know `token`. std::runtime_error
  /// naming the address when it cannot listen.
  static std::shared_ptr<StoreServer> start(const std::string& host, int port, const std::string& token);
  ~StoreServer();
  StoreServer(const StoreServer&) = delete;
  StoreServer& operator=(const StoreServer&) = delete;

  int port() const;
  /// Authenticated connections open now from a process that said it is rank `rank`: a rank's
  /// process holds one, so 0 after it joined means that it ended or its connection broke.
  int connections_of(int rank) const;
  /// Connections that said they are rank `rank` but did not know the token.
  int refusals_of(int rank) const;
  /// The store as this process (rank 0) uses it: the same keys, without a connection.
  /// Operations that wait (get, wait) give up after `timeout`.
  c10::intrusive_ptr<c10d::Store> local_store(std::chrono::milliseconds timeout);

  struct State;

 private:
  StoreServer() = default;
  std::shared_ptr<State> state_;
};

/// A rank's store at `host`:`port`, reached within `timeout` (rank 0 may start later) and
/// authenticated with `token` as rank `rank`. Every operation gives up after `timeout`
/// without an answer. std::runtime_error naming the address when it cannot be reached, or
/// when what answers there does not know the token.
c10::intrusive_ptr<c10d::Store> connect_store(const std::string& host, int port, const std::string& token, int rank,
                                              std::chrono::milliseconds timeout);

}  // namespace tovra::runtime
