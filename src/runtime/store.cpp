/*
 * Serves a key-value store over TCP to the ranks of one run, and offers it to c10d as two Store
 * classes. One thread polls the listening socket and the connections, checks that each peer knows
 * the shared token, then parses requests and answers them from a map guarded by a mutex. Rank 0
 * works on that same map in process and sleeps on a condition variable, while other ranks send
 * requests over a socket and poll for missing keys. The server must be started before its port or
 * local store is used, and its destructor stops the thread.
 */
#include "tovra/runtime/store.h"

#include <torch/csrc/distributed/c10d/Store.hpp>

#include "tovra/torch_compat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The wire. A connection opens with the handshake:
//   server → client  "TVST", version 1, a 32-byte challenge                        (37 bytes)
//   client → server  its own 32-byte challenge, its rank (u32), HMAC(token, "rank" ‖
//                    server's challenge ‖ client's challenge ‖ rank)                 (68 bytes)
//   server → client  HMAC(token, "rank 0" ‖ client's challenge ‖ server's challenge) (32 bytes)
// then requests and answers, little-endian:
//   request  op (u8), field count (u32), per field its length (u64) and bytes
//   answer   status (u8: 0 done, 1 no such key, 2 refused), field count (u32), fields
constexpr char kMagic[4] = {'T', 'V', 'S', 'T'};
constexpr uint8_t kVersion = 1;
constexpr std::size_t kChallenge = 32, kMac = 32;
constexpr std::size_t kServerHello = 4 + 1 + kChallenge;
constexpr std::size_t kClientHello = kChallenge + 4 + kMac;
constexpr uint32_t kMaxFields = 1024;  // the keys of one check
// The 65th such connection is closed as soon as it is accepted.
constexpr int kMaxPendingConnections = 64;  // not yet authenticated, at once
// Ranks in refused handshakes are unproven numbers, so without this bound the counting map could
// grow with each new number claimed.
constexpr uint32_t kMaxRanks = 4096;          // the ranks whose refused handshakes are counted

enum Op : uint8_t { kSet = 1, kGet, kAdd, kCheck, kDelete, kNumKeys, kCompareSet };
enum Status : uint8_t { kDone = 0, kMissing = 1, kRefused = 2 };

using Mac = std::array<uint8_t, kMac>;

// The label and the order of the challenges tie a MAC to one direction: a rank's message is 4 + 32
// + 32 + 4 = 72 bytes, the server's 6 + 32 + 32 + 4 = 74, so neither side's proof can be sent back
// as the other's. Both ends must build the message in exactly the same order, with the rank
// little-endian.
Mac hmac(const std::string& token, std::string_view label, const uint8_t* a, const uint8_t* b, uint32_t rank) {
  Bytes message(label.begin(), label.end());
  message.insert(message.end(), a, a + kChallenge);
  message.insert(message.end(), b, b + kChallenge);
  for (int i = 0; i < 4; ++i) message.push_back(static_cast<uint8_t>(rank >> (8 * i)));
  Mac out{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), message.data(), message.size(), out.data(),
           &length) == nullptr || length != kMac) {
    throw std::runtime_error("the workers' store: HMAC-SHA256 failed");
  }
  return out;
}

// A fresh challenge per connection keeps a proof from an earlier connection from matching; failing
// to get random bytes throws rather than leaving the zeroed array in use.
std::array<uint8_t, kChallenge> challenge() {
  std::array<uint8_t, kChallenge> c{};
  if (RAND_bytes(c.data(), static_cast<int>(c.size())) != 1) throw std::runtime_error("the workers' store: no random bytes");
  return c;
}

// Bytes are written one by one, lowest first, so the wire does not depend on the host's byte
// order: 258 goes out as 2, 1, 0, 0.
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Appends to out, so several answers can queue behind each other. A kGet for the key ab takes 1 +
// 4 + 8 + 2 = 15 bytes: the op, the count 1, the length 2, then the two letters.
void put_message(Bytes& out, uint8_t head, const std::vector<const Bytes*>& fields) {
  out.push_back(head);
  put_u32(out, static_cast<uint32_t>(fields.size()));
  for (const Bytes* f : fields) {
    put_u64(out, f->size());
    out.insert(out.end(), f->begin(), f->end());
  }
}

// A message parsed from the front of a buffer, as its bytes arrive: every length is checked
// against its bound as soon as it is there, before the bytes it announces.
struct Parsed {
  // more means the bytes so far fit but do not suffice; the caller keeps them and parses again
  // from the start once others arrive. fields and consumed are filled only for done, why only for
  // invalid.
  enum { more, done, invalid } state = more;
  uint8_t head = 0;
  std::vector<Bytes> fields;
  std::size_t consumed = 0;
  std::string why;
};

// `key_field(i, count)`: whether field i of `count` is a key (bounded by kMaxKeyBytes) rather
// than a value; `valid_count(head, count)`: whether a message of that head may have `count` fields.
template <class KeyField, class ValidCount>
Parsed parse_message(const uint8_t* p, std::size_t n, const KeyField& key_field, const ValidCount& valid_count) {
  Parsed m;
  if (n < 5) return m;
  m.head = p[0];
  const uint32_t count = get_u32(p + 1);
  if (count > kMaxFields || !valid_count(m.head, count)) {
    m.state = Parsed::invalid;
    m.why = fmt::format("a message of kind {} with {} fields", m.head, count);
    return m;
  }
  std::size_t at = 5;
  // Only positions are noted while walking, so an incomplete message parsed again on each arrival
  // copies no field bytes until it is whole.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // where each field lies
  for (uint32_t i = 0; i < count; ++i) {
    // at never passes n, which keeps the unsigned difference from wrapping; the same holds for the
    // check after the length.
    if (n - at < 8) return m;
    const uint64_t length = get_u64(p + at);
    const uint64_t bound = key_field(i, count) ? kMaxKeyBytes : kMaxValueBytes;
    // Refused from the 8 length bytes alone, so nobody waits for an oversized field to arrive. It
    // also bounds length before the conversion to size_t.
    if (length > bound) {
      m.state = Parsed::invalid;
      m.why = fmt::format("a field of {} bytes, more than {}", length, bound);
      return m;
    }
    at += 8;
    if (n - at < length) return m;
    spans.emplace_back(at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
  }
  for (const auto& [from, length] : spans) m.fields.emplace_back(p + from, p + from + length);
  m.consumed = at;
  m.state = Parsed::done;
  return m;
}

// Only these three ops carry values, after the key in field 0; for kCheck each field is a key. The
// choice decides which size bound the parser applies.
bool request_key_field(uint8_t op, uint32_t i) {
  switch (op) {
    case kSet: case kAdd: case kCompareSet: return i == 0;
    default: return true;
  }
}

// apply indexes fields without checking their number, so a new op needs its count here as well as
// a case there; an op not listed makes the connection drop.
bool valid_request(uint8_t op, uint32_t count) {
  switch (op) {
    case kSet: return count == 2;
    case kGet: case kDelete: return count == 1;
    case kAdd: return count == 2;
    case kCheck: return count >= 1;
    case kNumKeys: return count == 0;
    case kCompareSet: return count == 3;
    default: return false;
  }
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Each request waits for its answer, so small messages must not be held back to be merged with
// later ones.
void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// The keys and values, shared by the server's connections and rank 0's own use.
struct StoreServer::State {
  std::string token;
  int listen_fd = -1;
  // A pipe whose write end rouses the thread out of poll; its byte is never read, since it is
  // written only on the way to stopping.
  int wake[2] = {-1, -1};
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;

  // Guards values; changed is notified on each change so that local waiters look again. It and
  // peers_mutex are never held together.
  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<std::string, Bytes> values;

  // Who is connected: rank → authenticated connections open now, and connections that
  // claimed a rank without knowing the token (rank 0's watch reads both).
  mutable std::mutex peers_mutex;
  std::unordered_map<uint32_t, int> open_by_rank;
  std::unordered_map<uint32_t, int> refused_by_rank;

  // What every request does, in the caller's words: (status, answer fields).
  std::pair<Status, std::vector<Bytes>> apply(uint8_t op, std::vector<Bytes>& fields) {
    // Held for the whole request, which makes add and compare-and-set atomic between the serving
    // thread and rank 0's own callers.
    std::unique_lock<std::mutex> lock(mutex);
    switch (op) {
      case kSet:
        values[text_of(fields[0])] = std::move(fields[1]);
        changed.notify_all();
        return {kDone, {}};
      case kGet: {
        const auto it = values.find(text_of(fields[0]));
        // Answers at once instead of waiting, since a wait here would stall the one thread that
        // serves the other connections.
        if (it == values.end()) return {kMissing, {}};
        return {kDone, {it->second}};
      }
      case kAdd: {
        if (fields[1].size() != 8) return {kRefused, {bytes_of("an increment is 8 bytes")}};
        const auto delta = static_cast<int64_t>(get_u64(fields[1].data()));
        // Creates an empty entry when the key is absent, counted as 0. No refusal below can leave
        // that entry behind: an empty one skips the number check, and 0 plus any 64-bit delta
        // cannot overflow.
        Bytes& stored = values[text_of(fields[0])];
        int64_t value = 0;
        if (!stored.empty()) {
          const std::string text = text_of(stored);
          char* end = nullptr;
          // strtoll reports overflow only through errno, so it is cleared first; end must reach
          // the last byte, so 12x is refused.
          errno = 0;
          value = std::strtoll(text.c_str(), &end, 10);
          if (errno != 0 || end != text.c_str() + text.size()) return {kRefused, {bytes_of("the key holds no number")}};
        }
        if (__builtin_add_overflow(value, delta, &value)) return {kRefused, {bytes_of("the sum overflows")}};
        // Kept as decimal text, while the answer is 8 binary bytes: after a set to 7, adding 3
        // stores the text 10 and answers the number 10.
        stored = bytes_of(std::to_string(value));
        changed.notify_all();
        Bytes answer;
        put_u64(answer, static_cast<uint64_t>(value));
        return {kDone, {answer}};
      }
      case kCheck: {
        bool all = true;
        for (const Bytes& k : fields) all = all && values.count(text_of(k)) != 0;
        return {kDone, {Bytes{static_cast<uint8_t>(all ? 1 : 0)}}};
      }
      case kDelete: {
        const bool erased = values.erase(text_of(fields[0])) != 0;
        changed.notify_all();
        return {kDone, {Bytes{static_cast<uint8_t>(erased ? 1 : 0)}}};
      }
      case kNumKeys: {
        Bytes answer;
        put_u64(answer, values.size());
        return {kDone, {answer}};
      }
      case kCompareSet: {
        // As c10d's stores: a missing key is set when nothing was expected; a key holding what
        // was expected takes the new value; either way the answer is what the key now holds.
        const std::string key = text_of(fields[0]);
        const auto it = values.find(key);
        if (it == values.end()) {
          // Expecting something of an absent key stores nothing, and the answer is the caller's
          // own expectation.
          if (!fields[1].empty()) return {kDone, {fields[1]}};
          values[key] = fields[2];
          changed.notify_all();
          return {kDone, {fields[2]}};
        }
        if (it->second == fields[1]) {
          it->second = fields[2];
          changed.notify_all();
        }
        return {kDone, {it->second}};
      }
      default:
        return {kRefused, {bytes_of("unknown request")}};
    }
  }

  // Touched by the serving thread alone, so it needs no lock. in holds bytes not yet parsed;
  // out_at marks how much of out has been sent.
  struct Connection {
    int fd = -1;
    bool authenticated = false;
    Clock::time_point deadline;
    std::array<uint8_t, kChallenge> challenge{};
    Bytes in;
    Bytes out;
    std::size_t out_at = 0;
    uint32_t rank = 0;  // once authenticated
  };

  // Closes at most once: the fd becomes -1, so a second call changes nothing and the rank's count
  // falls by one only. The entry stays in the list until serve sweeps it, because serve still
  // holds pointers to it.
  void drop(Connection& c) {
    if (c.fd >= 0) {
      ::close(c.fd);
      if (c.authenticated) {
        std::lock_guard<std::mutex> lock(peers_mutex);
        --open_by_rank[c.rank];
      }
    }
    c.fd = -1;
  }

  // A connection's bytes so far: the handshake, then whole requests, each answered at once.
  void take(Connection& c) {
    if (!c.authenticated) {
      if (c.in.size() < kClientHello) return;
      if (c.in.size() > kClientHello) return drop(c);  // nothing may follow before the answer
      const uint8_t* theirs = c.in.data();
      const uint32_t rank = get_u32(c.in.data() + kChallenge);
      const Mac expected = hmac(token, "rank", c.challenge.data(), theirs, rank);
      // Compares in constant time, so how long it takes does not tell how many leading bytes
      // agreed.
      if (CRYPTO_memcmp(expected.data(), c.in.data() + kChallenge + 4, kMac) != 0) {
        if (rank < kMaxRanks) {
          std::lock_guard<std::mutex> lock(peers_mutex);
          ++refused_by_rank[rank];
        }
        return drop(c);
      }
      // Sent only once the client has proved itself, so a stranger gets no MAC made with the
      // token.
      const Mac proof = hmac(token, "rank 0", theirs, c.challenge.data(), 0);
      c.out.insert(c.out.end(), proof.begin(), proof.end());
      c.in.clear();
      c.authenticated = true;
      c.rank = rank;
      std::lock_guard<std::mutex> lock(peers_mutex);
      ++open_by_rank[rank];
      return;
    }
    std::size_t at = 0;
    while (c.fd >= 0) {
      // The op is at c.in[at], which is there whenever the lambda runs: the parser asks about
      // fields only after it has the 5-byte head.
      Parsed m = parse_message(
          c.in.data() + at, c.in.size() - at, [&](uint32_t i, uint32_t) { return request_key_field(c.in[at], i); },
          valid_request);
      if (m.state == Parsed::more) break;
      // After a malformed message the start of the next one cannot be found, so the connection
      // ends.
      if (m.state == Parsed::invalid) return drop(c);
      at += m.consumed;
      auto [status, answer] = apply(m.head, m.fields);
      std::vector<const Bytes*> parts;
      for (const Bytes& a : answer) parts.push_back(&a);
      put_message(c.out, status, parts);
    }
    // Erased once after the loop rather than per message; what remains is the start of an
    // unfinished request.
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void serve() {
    // A list keeps addresses stable when connections are added, which the pointers in order rely
    // on during a pass.
    std::list<Connection> connections;
    std::vector<uint8_t> chunk(1 << 16);
    while (!stopping) {
      // Slots 0 and 1 are fixed, so connection i of order sits at fds[i + 2].
      std::vector<pollfd> fds{{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      std::vector<Connection*> order;
      auto next_deadline = Clock::now() + std::chrono::seconds(1);
      for (Connection& c : connections) {
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out_at < c.out.size() ? POLLOUT : 0)), 0});
        order.push_back(&c);
        if (!c.authenticated) next_deadline = std::min(next_deadline, c.deadline);
      }
      // The count is cut down to whole milliseconds, so 1 is added below to keep poll from waking
      // just short of a deadline. With no handshake pending a pass waits about a second at most.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - Clock::now()).count();
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0) + 1)) < 0 && errno != EINTR) break;
      if (stopping) break;
      // One connection is taken per pass; poll reports any others again straight away. The new one
      // is not in order, so its hello leaves in a later pass.
      if ((fds[0].revents & POLLIN) != 0) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          const auto pending = std::count_if(connections.begin(), connections.end(),
                                             [](const Connection& c) { return !c.authenticated; });
          if (pending >= kMaxPendingConnections) {
            ::close(fd);
          } else {
            set_no_delay(fd);
            Connection c;
            c.fd = fd;
            c.deadline = Clock::now() + std::chrono::seconds(kHandshakeSeconds);
            c.challenge = challenge();
            c.out.insert(c.out.end(), kMagic, kMagic + 4);
            c.out.push_back(kVersion);
            c.out.insert(c.out.end(), c.challenge.begin(), c.challenge.end());
            connections.push_back(std::move(c));
          }
        }
      }
      for (std::size_t i = 0; i < order.size(); ++i) {
        Connection& c = *order[i];
        const short events = fds[i + 2].revents;
        if ((events & (POLLERR | POLLNVAL)) != 0) {
          drop(c);
          continue;
        }
        // A hang-up also goes through recv, so bytes sent before it are still handled; recv then
        // returns 0 and the connection drops.
        if ((events & (POLLIN | POLLHUP)) != 0) {
          const ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), 0);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            drop(c);
            continue;
          }
          if (n > 0) {
            c.in.insert(c.in.end(), chunk.begin(), chunk.begin() + n);
            take(c);
          }
        }
        // take may have dropped the connection or queued answers, so the fd is checked again and
        // sending is tried at once without waiting for POLLOUT.
        if (c.fd >= 0 && c.out_at < c.out.size()) {
          const ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && errno != EAGAIN && errno != EINTR) {
            drop(c);
            continue;
          }
          if (n > 0) c.out_at += static_cast<std::size_t>(n);
          if (c.out_at == c.out.size()) {
            c.out.clear();
            c.out_at = 0;
          }
        }
      }
      const auto now = Clock::now();
      for (Connection& c : connections) {
        if (c.fd >= 0 && !c.authenticated && now > c.deadline) drop(c);
      }
      connections.remove_if([](const Connection& c) { return c.fd < 0; });
    }
    for (Connection& c : connections) drop(c);
  }
};

namespace {

// Rank 0's own view of its store: the same keys, in this process.
class LocalStore final : public c10d::Store {
 public:
  // Shares ownership of the State, so the keys stay usable after the StoreServer is destroyed.
  LocalStore(std::shared_ptr<StoreServer::State> state, std::chrono::milliseconds timeout)
      : c10d::Store(timeout), state_(std::move(state)) {}
#if TOVRA_TORCH_AT_LEAST(2, 0)
  // PyTorch 2.x's stores can be cloned for another thread: the same keys, in this process.
  c10::intrusive_ptr<c10d::Store> clone() override { return c10::make_intrusive<LocalStore>(state_, timeout_); }
#endif

  void set(const std::string& key, const std::vector<uint8_t>& value) override {
    std::vector<Bytes> fields{bytes_of(key), value};
    state_->apply(kSet, fields);
  }
  std::vector<uint8_t> compareSet(const std::string& key, const std::vector<uint8_t>& current,
                                  const std::vector<uint8_t>& desired) override {
    std::vector<Bytes> fields{bytes_of(key), current, desired};
    return state_->apply(kCompareSet, fields).second.at(0);
  }
  std::vector<uint8_t> get(const std::string& key) override {
    // The lock is released between the wait and the read, so another thread can delete the key in
    // between; that case throws below.
    wait({key}, timeout_);
    std::vector<Bytes> fields{bytes_of(key)};
    auto [status, answer] = state_->apply(kGet, fields);
    if (status != kDone) throw std::runtime_error("the workers' store: key '" + key + "' went away");
    return answer.at(0);
  }
  int64_t add(const std::string& key, int64_t delta) override {
    Bytes d;
    put_u64(d, static_cast<uint64_t>(delta));
    std::vector<Bytes> fields{bytes_of(key), d};
    auto [status, answer] = state_->apply(kAdd, fields);
    if (status != kDone) throw std::runtime_error("the workers' store: cannot add to '" + key + "': " + text_of(answer.at(0)));
    return static_cast<int64_t>(get_u64(answer.at(0).data()));
  }
  bool deleteKey(const std::string& key) override {
    std::vector<Bytes> fields{bytes_of(key)};
    return state_->apply(kDelete, fields).second.at(0).at(0) != 0;
  }
  bool check(const std::vector<std::string>& keys) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return state_->values.count(k) != 0; });
  }
  int64_t getNumKeys() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int64_t>(state_->values.size());
  }
  void wait(const std::vector<std::string>& keys) override { wait(keys, timeout_); }
  void wait(const std::vector<std::string>& keys, const std::chrono::milliseconds& timeout) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Runs with state_->mutex held, which is not recursive, so it reads values itself; check or
    // apply would lock again. With no keys it is true at once, so keys.front() below is reached
    // only with a key.
    const auto all = [&] {
      return std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return state_->values.count(k) != 0; });
    };
    const bool forever = timeout == kNoTimeout;
    if (forever) {
      state_->changed.wait(lock, all);
    } else if (!state_->changed.wait_for(lock, timeout, all)) {
      throw std::runtime_error(fmt::format("the workers' store: waited {} ms for '{}'", timeout.count(), keys.front()));
    }
  }

 private:
  std::shared_ptr<StoreServer::State> state_;
};

// Waits until `fd` is ready for `events`, at most `timeout`; false when it is not.
bool ready(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  while (true) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    // An error or hang-up counts as ready too; the send or recv that follows reports it.
    return n > 0;
  }
}

// A rank's connection to rank 0's store; one request at a time.
class RemoteStore final : public c10d::Store {
 public:
  /// `reconnect` makes another authenticated connection of the same rank (PyTorch 2.x's
  /// clone(): a store for another thread).
  RemoteStore(int fd, std::string where, std::chrono::milliseconds timeout,
              std::function<c10::intrusive_ptr<c10d::Store>()> reconnect)
      : c10d::Store(timeout), fd_(fd), where_(std::move(where)), reconnect_(std::move(reconnect)) {}
  ~RemoteStore() override { ::close(fd_); }
#if TOVRA_TORCH_AT_LEAST(2, 0)
  // Opens a separate connection, so the clone's requests do not wait on this store's mutex.
  c10::intrusive_ptr<c10d::Store> clone() override { return reconnect_(); }
#endif

  void set(const std::string& key, const std::vector<uint8_t>& value) override { request(kSet, {bytes_of(key), value}); }
  std::vector<uint8_t> compareSet(const std::string& key, const std::vector<uint8_t>& current,
                                  const std::vector<uint8_t>& desired) override {
    return request(kCompareSet, {bytes_of(key), current, desired}).second.at(0);
  }
  std::vector<uint8_t> get(const std::string& key) override {
    // The server answers a missing key at once, so waiting is done here by asking every 10 ms. The
    // mutex is free between requests, so other threads may use the store meanwhile.
    const auto deadline = Clock::now() + timeout_;
    while (true) {
      auto [status, answer] = request(kGet, {bytes_of(key)});
      if (status == kDone && answer.size() == 1) return answer[0];
      if (Clock::now() > deadline) throw timed_out(key);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int64_t add(const std::string& key, int64_t delta) override {
    Bytes d;
    put_u64(d, static_cast<uint64_t>(delta));
    auto [status, answer] = request(kAdd, {bytes_of(key), d});
    if (status != kDone || answer.size() != 1 || answer[0].size() != 8) {
      throw std::runtime_error("the workers' store at " + where_ + " cannot add to '" + key + "'");
    }
    return static_cast<int64_t>(get_u64(answer[0].data()));
  }
  bool deleteKey(const std::string& key) override { return flag(request(kDelete, {bytes_of(key)})); }
  bool check(const std::vector<std::string>& keys) override {
    std::vector<Bytes> fields;
    for (const auto& k : keys) fields.push_back(bytes_of(k));
    return flag(request(kCheck, fields));
  }
  int64_t getNumKeys() override {
    auto [status, answer] = request(kNumKeys, {});
    if (status != kDone || answer.size() != 1 || answer[0].size() != 8) throw broken("a malformed answer");
    return static_cast<int64_t>(get_u64(answer[0].data()));
  }
  void wait(const std::vector<std::string>& keys) override { wait(keys, timeout_); }
  void wait(const std::vector<std::string>& keys, const std::chrono::milliseconds& timeout) override {
    const auto deadline = Clock::now() + timeout;
    while (!check(keys)) {
      if (timeout != kNoTimeout && Clock::now() > deadline) throw timed_out(keys.front());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::runtime_error broken(const std::string& what) const {
    return std::runtime_error("the workers' store at " + where_ + ": " + what);
  }
  std::runtime_error timed_out(const std::string& key) const {
    return broken(fmt::format("waited {} s for '{}'", timeout_.count() / 1000, key));
  }
  bool flag(const std::pair<Status, std::vector<Bytes>>& r) const {
    if (r.first != kDone || r.second.size() != 1 || r.second[0].size() != 1) throw broken("a malformed answer");
    return r.second[0][0] != 0;
  }

  std::pair<Status, std::vector<Bytes>> request(uint8_t op, const std::vector<Bytes>& fields) {
    // Held from the first byte sent to the last one received, so the next answer belongs to this
    // request and needs no number to match it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) throw broken("the connection was lost");
    Bytes message;
    std::vector<const Bytes*> parts;
    for (const Bytes& f : fields) parts.push_back(&f);
    put_message(message, op, parts);
    try {
      std::size_t sent = 0;
      while (sent < message.size()) {
        if (!ready(fd_, POLLOUT, timeout_)) throw broken("no answer");
        const ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) throw broken(std::strerror(errno));
        sent += static_cast<std::size_t>(n);
      }
      // The answer, as its bytes arrive; its fields are values (bounded as the server bounds them).
      Bytes in;
      std::vector<uint8_t> chunk(1 << 16);
      while (true) {
        // The first pass sees an empty buffer and gets more. Answers are parsed with the value
        // bound, and a status above 2 is malformed.
        Parsed m = parse_message(
            in.data(), in.size(), [](uint32_t, uint32_t) { return false; },
            [](uint8_t head, uint32_t) { return head <= kRefused; });
        if (m.state == Parsed::invalid) throw broken("a malformed answer (" + m.why + ")");
        if (m.state == Parsed::done) {
          // Refusals are thrown here, so callers see only kDone or kMissing. Like the other throws
          // in this block it passes through the catch below, which closes the connection.
          if (m.head == kRefused) throw broken("refused: " + (m.fields.empty() ? std::string() : text_of(m.fields[0])));
          return {static_cast<Status>(m.head), std::move(m.fields)};
        }
        if (!ready(fd_, POLLIN, timeout_)) throw broken("no answer");
        const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n == 0) throw broken("rank 0 closed the connection");
        if (n < 0) throw broken(std::strerror(errno));
        in.insert(in.end(), chunk.begin(), chunk.begin() + n);
      }
    } catch (...) {
      // A request cut off midway leaves the stream out of step: no later request may use it.
      ::close(fd_);
      fd_ = -1;
      throw;
    }
  }

  std::mutex mutex_;
  int fd_;
  std::string where_;
  std::function<c10::intrusive_ptr<c10d::Store>()> reconnect_;
};

std::string address_text(const std::string& host, int port) {
  // An IPv6 address gets brackets to set its colons apart from the port's: ::1 and 29500 give
  // [::1]:29500.
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Reads exactly `n` bytes within `timeout`; false when they do not come.
bool read_exactly(int fd, uint8_t* out, std::size_t n, std::chrono::milliseconds timeout) {
  std::size_t got = 0;
  while (got < n) {
    if (!ready(fd, POLLIN, timeout)) return false;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

std::shared_ptr<StoreServer> StoreServer::start(const std::string& host, int port, const std::string& token) {
  if (token.empty()) throw std::invalid_argument("the workers' store needs a token");
  std::shared_ptr<StoreServer> server(new StoreServer());
  auto state = std::make_shared<State>();
  state->token = token;
  const std::string where = address_text(host.empty() ? "*" : host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // No host means every interface: one IPv6 socket, which also takes IPv4 once IPV6_V6ONLY is
  // turned off below.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int error = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (error != 0 && host.empty()) {  // no IPv6 here: every IPv4 interface
    hints.ai_family = AF_INET;
    error = ::getaddrinfo(nullptr, service.c_str(), &hints, &found);
  }
  if (error != 0) throw std::runtime_error("cannot serve the workers' store at " + where + ": " + gai_strerror(error));
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr && state->listen_fd < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      state->listen_fd = fd;
      // Asks for the port actually bound, since port 0 lets the system choose one.
      sockaddr_storage bound{};
      socklen_t length = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
      state->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    } else {
      // Read before close, which may change errno.
      why = std::strerror(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (state->listen_fd < 0) throw std::runtime_error("cannot serve the workers' store at " + where + ": " + why);
  if (::pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(state->listen_fd);
    throw std::runtime_error(std::string("cannot serve the workers' store: ") + std::strerror(errno));
  }
  // Started last, when the socket, the pipe and the token are in place, since serve reads them
  // without a lock.
  state->thread = std::thread([s = state.get()] { s->serve(); });
  server->state_ = state;
  return server;
}

StoreServer::~StoreServer() {
  // start throws before state_ is set when it fails, and there is then no thread or descriptor to
  // release.
  if (!state_) return;
  // Set before the write, so the woken loop finds it true. Without the byte, poll could sleep on
  // for about a second. The descriptors are closed only after the join, as the thread polls them
  // until then.
  state_->stopping = true;
  const char byte = 1;
  (void)!::write(state_->wake[1], &byte, 1);
  if (state_->thread.joinable()) state_->thread.join();
  ::close(state_->listen_fd);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

int StoreServer::port() const { return state_->port; }

int StoreServer::connections_of(int rank) const {
  std::lock_guard<std::mutex> lock(state_->peers_mutex);
  const auto it = state_->open_by_rank.find(static_cast<uint32_t>(rank));
  return it == state_->open_by_rank.end() ? 0 : it->second;
}

// Counts claims, as the rank was never proved; claims of 4096 and above are not recorded and read
// as 0.
int StoreServer::refusals_of(int rank) const {
  std::lock_guard<std::mutex> lock(state_->peers_mutex);
  const auto it = state_->refused_by_rank.find(static_cast<uint32_t>(rank));
  return it == state_->refused_by_rank.end() ? 0 : it->second;
}

c10::intrusive_ptr<c10d::Store> StoreServer::local_store(std::chrono::milliseconds timeout) {
  return c10::make_intrusive<LocalStore>(state_, timeout);
}

c10::intrusive_ptr<c10d::Store> connect_store(const std::string& host, int port, const std::string& token, int rank,
                                              std::chrono::milliseconds timeout) {
  if (token.empty()) throw std::invalid_argument("the workers' store needs a token");
  const std::string where = address_text(host, port);
  // Name lookup and connecting are tried again every 100 ms until the deadline, so ranks may start
  // before rank 0 listens. At least one try is made even with no time left, and a failed handshake
  // throws at once.
  const auto deadline = Clock::now() + timeout;
  std::string why = "no answer";
  while (true) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (error != 0) {
      why = gai_strerror(error);
    } else {
      for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
          why = std::strerror(errno);
          ::close(fd);
          continue;
        }
        ::freeaddrinfo(found);
        found = nullptr;
        set_no_delay(fd);
        // The handshake (see the wire above); what answers must prove it knows the token.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - Clock::now(), Clock::duration(std::chrono::seconds(kHandshakeSeconds))));
        std::array<uint8_t, kServerHello> hello{};
        if (!read_exactly(fd, hello.data(), hello.size(), left) || !std::equal(kMagic, kMagic + 4, hello.begin()) ||
            hello[4] != kVersion) {
          ::close(fd);
          throw std::runtime_error("rank " + std::to_string(rank) + ": what answers at " + where +
                                   " is not a tovra workers' store");
        }
        const std::array<uint8_t, kChallenge> mine = challenge();
        // hello.data() + 5 steps over the 4 magic bytes and the version to the server's challenge.
        const Mac mac = hmac(token, "rank", hello.data() + 5, mine.data(), static_cast<uint32_t>(rank));
        Bytes reply(mine.begin(), mine.end());
        put_u32(reply, static_cast<uint32_t>(rank));
        reply.insert(reply.end(), mac.begin(), mac.end());
        Mac proof{};
        // A store with another token closes the connection instead of answering, so a missing
        // proof and a wrong one give the same error.
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()) ||
            !read_exactly(fd, proof.data(), proof.size(), left) ||
            CRYPTO_memcmp(proof.data(), hmac(token, "rank 0", mine.data(), hello.data() + 5, 0).data(), kMac) != 0) {
          ::close(fd);
          throw std::runtime_error("rank " + std::to_string(rank) + ": the workers' store at " + where +
                                   " does not know this run's token (TOVRA_WORKER_TOKEN must be the same on every rank)");
        }
        // The store takes over fd and closes it. The closure holds copies of the arguments, so
        // clone can connect anew long after this call has returned.
        return c10::make_intrusive<RemoteStore>(
            fd, where, timeout, [host, port, token, rank, timeout] { return connect_store(host, port, token, rank, timeout); });
      }
      if (found != nullptr) ::freeaddrinfo(found);
    }
    if (Clock::now() > deadline) {
      throw std::runtime_error(fmt::format("rank {}: cannot reach the workers' store at {}: {}", rank, where, why));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tovra::runtime
