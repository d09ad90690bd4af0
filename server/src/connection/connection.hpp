// One VPN connection and its frame I/O: the `Connection` that the handshake
// reads and writes, then split_connection into the ConnectionReader of the
// reader loop and the ConnectionWriter of the writer task
// (docs/architecture.md).
//
// In stealth mode every frame travels inside one TLS application-data record
// in each direction; in plain mode frames follow each other on the stream.
//
// The two halves share the one socket through a shared_ptr: the socket closes
// when both are gone. They must run on the same strand (the connection's), so
// the socket object is never touched from two threads at once; one only reads
// and the other only writes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "net/net.hpp"
#include "velmora/bytes.hpp"
#include "velmora/crypto.hpp"
#include "velmora/error.hpp"
#include "velmora/frame.hpp"
#include "velmora/ip_address.hpp"
#include "velmora/secret.hpp"
#include "velmora/tls.hpp"

namespace velmora {

using SharedSocket = std::shared_ptr<boost::asio::ip::tcp::socket>;

// Initial capacity of a connection's receive buffer.
inline constexpr std::size_t CONNECTION_READ_BUFFER_CAPACITY = 8192;

// The accepted connection, from its creation through the handshake.
struct Connection {
    Connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer);

    SharedSocket stream;  // TCP_NODELAY already set by the creator
    boost::asio::ip::tcp::endpoint peer_addr;
    RecvBuffer read_buf{CONNECTION_READ_BUFFER_CAPACITY};
    // Every TLS `Handshake` record read so far, header and body as received:
    // what the camouflage relay replays when the stealth handshake fails.
    Bytes transcript;
    // Stealth mode: socket bytes read ahead of the records taken so far (one
    // read usually brings the whole first flight). The relay replays them
    // after read_buf; the session's reader takes them over.
    RecvBuffer raw{0};
    // Set when a handshake read met the client's end of stream (no error) or
    // failed (the error). The socket reports either only once: a later read
    // would wait for readiness that never comes, so the relay starts from
    // this instead of reading again.
    std::optional<boost::system::error_code> stream_end;
    bool stealth = false;
};

// Writes one frame (wrapped in a record in stealth mode). A frame that does
// not fit one record fails with "Frame too large" before anything is written;
// a write that accepts no byte fails with "write zero"; socket errors come
// back with their own text.
boost::asio::awaitable<Status> send_frame(Connection& connection, const Frame& frame);

// Reads one whole TLS record of content type `expected` and returns its body;
// `Handshake` records are appended to the transcript. Errors: "early eof",
// "Invalid TLS content type: 0x{:02x}" (not a content type), "Invalid TLS
// content type" (another type; its body stays unread, in `raw` or on the
// socket), "TLS record too large" (a header announcing more than `max_len`
// body bytes: refused as soon as it has arrived, and left in `raw` with what
// followed it, so that a relay replays the record as it came). The bytes of
// a record that fails to arrive whole are dropped.
boost::asio::awaitable<Result<Bytes>> read_tls_record(Connection& connection, ContentType expected,
                                                      std::size_t max_len = MAX_TLS_RECORD_LEN);

// Reads one plain frame through the receive buffer; bytes after it stay
// buffered. The peer's close gives Io("EOF"). A length field above `max_len`
// gives TooLarge as soon as it has arrived, before the frame's body is
// waited for or room is made for it; nothing is consumed.
boost::asio::awaitable<std::expected<Frame, FrameError>> read_handshake_frame(
    Connection& connection, std::size_t max_len = MAX_FRAME_LEN);

// Largest packet that one `Data` frame carries: the frame payload is the
// packet plus nonce and tag, and in stealth mode the whole frame must also
// fit one TLS record.
inline constexpr std::size_t MAX_DATA_PLAINTEXT = MAX_FRAME_PAYLOAD - SEAL_OVERHEAD;
inline constexpr std::size_t MAX_STEALTH_DATA_PLAINTEXT =
    MAX_TLS_RECORD_LEN - FRAME_HEADER_LEN - SEAL_OVERHEAD;

// A `Ping` arrived: the writer owes the peer a `Pong`.
struct PingIndication {};
// One IP packet (the opened plaintext of a `Data` frame) or a ping.
using Packet = std::variant<SharedBytes, PingIndication>;

// The read half, owned by the session's reader loop.
class ConnectionReader {
public:
    // `raw`: socket bytes already read ahead in stealth mode, not yet unwrapped.
    ConnectionReader(SharedSocket stream, RecvBuffer read_buf, RecvBuffer raw, Key32 recv_key, bool stealth);
    ConnectionReader(ConnectionReader&&) noexcept = default;
    ConnectionReader& operator=(ConnectionReader&&) noexcept = default;

    // The next IP packet or ping; every other frame type is skipped. Errors:
    // the frame error's text ("IO error: EOF", "Frame too large", ...),
    // "Short packet", "Decryption failed: {}". It is next_buffered and fill
    // in turn.
    boost::asio::awaitable<Result<Packet>> read_packet();
    // The next IP packet or ping among the bytes already read, without
    // touching the socket; nullopt when none can be made of them (then only
    // fill brings more). Errors as for read_packet. A caller that holds
    // packets back for a batch writes them out before it calls fill, so
    // nothing waits for a later frame.
    Result<std::optional<Packet>> next_buffered();
    // Reads more from the peer, waiting until something comes: one socket
    // read in plain mode, one whole record in stealth mode. Errors as for
    // read_packet's frame errors.
    boost::asio::awaitable<Status> fill();

    bool stealth() const noexcept { return stealth_; }
    const SharedSocket& socket() const noexcept { return stream_; }

private:
    // Plain mode: one socket read into the buffer's spare room.
    boost::asio::awaitable<std::optional<FrameError>> fill_plain();
    // Stealth mode: one whole application-data record appended to the buffer.
    boost::asio::awaitable<std::optional<FrameError>> fill_record();
    // Stealth mode: moves the body of one application-data record that is
    // already read ahead whole into the buffer. False when there is none
    // (a header in error is left for fill_record to report).
    bool unwrap_buffered_record();
    // A data frame's sealed part opened into a buffer of its own.
    Result<SharedBytes> open_packet(NonceView nonce, ByteSpan data);
    // What a frame means to the session: a packet, a ping, or nothing.
    Result<std::optional<Packet>> interpret(const Frame& frame);

    SharedSocket stream_;
    RecvBuffer read_buf_;
    // Stealth mode: socket bytes not yet unwrapped. Reading ahead here takes
    // several small records in one system call instead of two per record.
    RecvBuffer raw_;
    Key32 recv_key_;
    Opener opener_;
    bool stealth_;
};

// The write half, owned by the session's writer task: it seals what it sends
// as the reader opens what it reads. Its `Data` frame counter starts at 0 (the
// handshake sends no `Data` frame). Dropping it shuts down the socket's
// sending direction unless shutdown_send() already did.
class ConnectionWriter {
public:
    ConnectionWriter(SharedSocket stream, Key32 send_key, bool stealth);
    ConnectionWriter(ConnectionWriter&& other) noexcept;
    ConnectionWriter& operator=(ConnectionWriter&& other) noexcept;
    ~ConnectionWriter();

    // Appends to `out` the wire bytes of one `Data` frame holding `packet`
    // sealed under send_key with the next counter nonce, which advances by
    // one (also when this fails), inside an application-data record in
    // stealth mode. Errors: "Frame too large", "Encryption failed: {}"; `out`
    // is then as it was. Nothing is written to the socket: a batch of frames
    // built this way goes out with one write_encoded.
    Status append_data_frame(ByteSpan packet, Bytes& out);
    // As send_frame on the connection.
    boost::asio::awaitable<Status> send_frame(const Frame& frame);
    // Writes already encoded bytes (each buffer as encode_frame made it)
    // in one gathering write, so a batch of frames costs one system call when
    // the socket takes it all. "write zero" as for send_frame.
    boost::asio::awaitable<Status> write_encoded(std::span<const boost::asio::const_buffer> buffers);
    boost::asio::awaitable<Status> write_encoded(ByteSpan bytes);

    // Shuts the sending direction down; errors are ignored. Idempotent.
    void shutdown_send() noexcept;

    bool stealth() const noexcept { return stealth_; }
    // The counter of the next `Data` frame.
    std::uint64_t send_nonce() const noexcept { return send_nonce_; }
    const SharedSocket& socket() const noexcept { return stream_; }

private:
    SharedSocket stream_;
    Key32 send_key_;
    Sealer sealer_;
    std::uint64_t send_nonce_ = 0;
    bool stealth_;
    bool shut_down_ = false;
};

// Divides a connection whose handshake succeeded into its two halves, moving
// the session keys into them: the reader opens with c2s, the writer seals
// with s2c. `keys` is left wiped.
std::pair<ConnectionReader, ConnectionWriter> split_connection(Connection&& connection, SessionKeys&& keys);

// Writes all of `bytes`; "write zero" when a write accepts nothing.
boost::asio::awaitable<Status> write_all(boost::asio::ip::tcp::socket& socket, ByteSpan bytes);

}  // namespace velmora
