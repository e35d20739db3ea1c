#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ftp/client.h"

namespace nozzlefetch::ftp {

using Clock = std::chrono::steady_clock;

/// When a wait gives up. Unlimited for a zero or negative timeout.
class Deadline {
 public:
  static Deadline none() { return Deadline(); }
  static Deadline after(std::chrono::nanoseconds timeout);

  bool limited() const { return at_.has_value(); }
  /// Milliseconds left for poll(2), rounded up; -1 when unlimited.
  int pollMillis() const;
  /// The timeout this deadline was made from, for messages.
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::optional<Clock::time_point> at_;
  std::chrono::nanoseconds timeout_{0};
};

/// Wakes every present and later wait of one connection, from any thread.
/// Once woken it stays woken: a cancelled connection is finished.
class Waker {
 public:
  static base::Result<std::unique_ptr<Waker>> make();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake();
  bool woken() const { return woken_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

 private:
  explicit Waker(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<bool> woken_{false};
};

/// A resolved socket address (IPv4 or IPv6).
struct SocketAddress {
  std::array<unsigned char, 128> storage{};
  uint32_t length = 0;

  /// The same host with another port.
  SocketAddress withPort(uint16_t port) const;
  /// "127.0.0.1:990", "[::1]:990", or with the zone "[fe80::1%eth0]:990".
  std::string toString() const;
};

/// The addresses of "host:port" or "[v6]:port", in resolver order.
base::Result<std::vector<SocketAddress>> resolve(const std::string& address);

/// The host part of "host:port" or "[v6]:port".
std::string hostOf(const std::string& address);

/// Counts the bytes of TLS records as they arrive, so that the end of a
/// stream can be told apart: at a record boundary, or inside a record.
class RecordTracker {
 public:
  void consume(std::span<const char> bytes);
  bool atBoundary() const { return header_filled_ == 0; }

 private:
  std::array<unsigned char, 5> header_{};
  std::size_t header_filled_ = 0;
  std::size_t remaining_ = 0;
};

/// TLS settings prepared once and shared by the control and data connections.
class TlsContext;

base::Result<std::shared_ptr<TlsContext>> makeTlsContext(const TlsSettings& settings);

/// What a stream waits for before the next step can make progress.
enum class Want { Nothing, Read, Write };

/// One TCP connection wrapped in TLS, driven without blocking: each step
/// either makes progress or says what to wait for. TCP_NODELAY is always on.
class TlsStream {
 public:
  struct Progress {
    std::size_t bytes = 0;
    bool eof = false;
    Want want = Want::Nothing;
    /// The end of stream came with the peer's close_notify.
    bool close_notify = false;
  };

  /// Starts a TCP connection to `address`; the connect finishes in handshakeStep.
  static base::Result<std::unique_ptr<TlsStream>> start(std::shared_ptr<TlsContext> context,
                                                        const SocketAddress& address);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  /// Offers `other`'s current session for resumption; call before the handshake.
  void offerSessionOf(const TlsStream& other);
  /// Completes the connect, then the handshake. Want::Nothing once done.
  base::Result<Want> handshakeStep();
  /// Reads what is there: bytes, end of stream (close_notify, or a TCP close
  /// at a record boundary), or what to wait for. A truncated record is an error.
  base::Result<Progress> readSome(std::span<char> buffer);
  /// Writes what fits: a byte count, or what to wait for.
  base::Result<Progress> writeSome(std::string_view data);
  /// Sends close_notify once without waiting for the peer's.
  void shutdownNoWait();

  bool sessionReused() const;
  /// Whether the handshake settled on TLS 1.3, where closing our side leaves the peer's open.
  bool tls13() const;
  /// Whether the peer's FIN is here or comes within `wait`. A woken `waker`,
  /// or anything else than silence, counts as yes.
  bool peerClosesWithin(std::chrono::milliseconds wait, const Waker* waker) const;
  int fd() const;
  /// The peer's address (the host that data connections go to).
  const SocketAddress& peer() const { return peer_; }

 private:
  struct State;
  TlsStream(std::shared_ptr<TlsContext> context, std::unique_ptr<State> state, SocketAddress peer);
  base::Error tlsError(std::string_view prefix, int ret);

  std::shared_ptr<TlsContext> context_;
  std::unique_ptr<State> state_;
  SocketAddress peer_;
};

/// One stream and what it waits for.
struct WaitItem {
  const TlsStream* stream;
  Want want;
};

/// Waits until one item is ready, the deadline passes (an error "<what> timed
/// out after <timeout>") or the waker, if any, fires (the cancellation).
base::Status waitFor(std::span<const WaitItem> items, const Deadline& deadline,
                     const Waker* waker, std::string_view what);

/// "300ms", "30s", "1m30s"-like text of a timeout.
std::string formatTimeout(std::chrono::nanoseconds timeout);

}  // namespace nozzlefetch::ftp
