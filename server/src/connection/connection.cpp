// Frame I/O of one connection: the handshake's record and frame reads, the
// session's packet reads, and the frame writes of both.
#include "connection/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "runtime/buffer_pool.hpp"
#include "runtime/thread_cache.hpp"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Reads exactly out.size() bytes; the stream ending first is "early eof".
asio::awaitable<Status> read_exact(tcp::socket& socket, std::span<std::uint8_t> out) {
    if (out.empty()) co_return Status{};
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(out.data(), out.size()), use_tuple);
    if (ec == asio::error::eof || (!ec && n < out.size())) co_return fail("early eof");
    if (ec) co_return fail(ec.message());
    co_return Status{};
}

// "[47, 45, 54, 20, 2f]"
void append_byte_list(std::string& out, ByteSpan bytes) {
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.append(", ");
        fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
    }
    out.push_back(']');
}

// Notes in `end` (when given) that the stream ended or failed; a read that
// the handshake's time limit cancelled leaves the stream as it was.
void note_stream_end(std::optional<boost::system::error_code>* end, const boost::system::error_code& ec) {
    if (!end || ec == asio::error::operation_aborted) return;
    *end = ec == asio::error::eof ? boost::system::error_code() : ec;
}

// Reads until `raw` holds at least `need` bytes, each read taking whatever
// the socket has up to the room left, so that several records usually come
// in one system call. "early eof" if the stream ends first.
asio::awaitable<Status> fill_raw(tcp::socket& socket, RecvBuffer& raw, std::size_t need,
                                 std::optional<boost::system::error_code>* end = nullptr) {
    constexpr std::size_t READ_AHEAD = 16384;
    while (raw.size() < need) {
        if (raw.spare() < need - raw.size() || raw.spare() < 1024)
            raw.reserve(std::max(need - raw.size(), READ_AHEAD));
        auto room = raw.writable();
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
        if (ec || n == 0) note_stream_end(end, ec);
        if (ec == asio::error::eof || (!ec && n == 0)) co_return fail("early eof");
        if (ec) co_return fail(ec.message());
        raw.commit(n);
    }
    co_return Status{};
}

// The 5 header bytes of the next record, which `raw` must hold.
std::array<std::uint8_t, TLS_RECORD_HEADER_LEN> peek_record_header(const RecvBuffer& raw) {
    std::array<std::uint8_t, TLS_RECORD_HEADER_LEN> header{};
    std::memcpy(header.data(), raw.data().data(), header.size());
    return header;
}

// Takes the 5 header bytes of the next record, which `raw` must hold.
std::array<std::uint8_t, TLS_RECORD_HEADER_LEN> take_record_header(RecvBuffer& raw) {
    const auto header = peek_record_header(raw);
    raw.consume(header.size());
    return header;
}

// The frame as it goes on the wire, in one allocation at its final size.
Result<Bytes> wire_bytes(const Frame& frame, bool stealth) {
    Bytes wire;
    if (auto encoded = encode_frame(wire, frame, stealth); !encoded) return fail(encoded.error().to_error());
    return wire;
}

}  // namespace

Connection::Connection(tcp::socket socket, tcp::endpoint peer)
    : stream(std::make_shared<tcp::socket>(std::move(socket))), peer_addr(std::move(peer)) {}

asio::awaitable<Status> write_all(tcp::socket& socket, ByteSpan bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    if (ec) co_return fail(ec.message());
    if (n < bytes.size()) co_return fail("write zero");
    co_return Status{};
}

asio::awaitable<Status> send_frame(Connection& connection, const Frame& frame) {
    auto wire = wire_bytes(frame, connection.stealth);
    if (!wire) co_return fail(std::move(wire.error()));
    co_return co_await write_all(*connection.stream, *wire);
}

asio::awaitable<Result<Bytes>> read_tls_record(Connection& connection, ContentType expected,
                                               std::size_t max_len) {
    RecvBuffer& raw = connection.raw;
    if (auto st = co_await fill_raw(*connection.stream, raw, TLS_RECORD_HEADER_LEN, &connection.stream_end);
        !st) {
        raw.clear();  // the part of a header that came is lost with it
        co_return fail(std::move(st.error()));
    }
    const auto header = peek_record_header(raw);
    auto parsed = parse_tls_record_header(header);
    // A record of the wrong type is refused before its body is taken: the
    // header bytes are gone, the body stays for the relay.
    if (!parsed || parsed->content_type != expected) {
        raw.consume(header.size());
        if (!parsed) co_return fail(std::move(parsed.error()));
        co_return fail("Invalid TLS content type");
    }
    // Longer than anything this read can accept: refused before room is made
    // for the body. The header stays where it is, so that the camouflage
    // target is shown the record exactly as the client sent it, and answers
    // it as any TLS server would.
    if (parsed->length > max_len) co_return fail("TLS record too large");
    raw.consume(header.size());
    if (auto st = co_await fill_raw(*connection.stream, raw, parsed->length, &connection.stream_end); !st) {
        raw.clear();  // everything read ahead belongs to the unfinished body
        co_return fail(std::move(st.error()));
    }
    const ByteSpan body_bytes = raw.data().first(parsed->length);
    Bytes body(body_bytes.begin(), body_bytes.end());
    raw.consume(parsed->length);
    if (parsed->content_type == ContentType::Handshake) {
        connection.transcript.insert(connection.transcript.end(), header.begin(), header.end());
        connection.transcript.insert(connection.transcript.end(), body.begin(), body.end());
    }
    co_return body;
}

namespace {

// One read into the buffer's spare room: what decode_frame reserved for a
// partial frame, and at least a whole packet at the usual MTU, so that the
// block's end never cuts a read down to a few bytes (the contents move to the
// front of the block when nothing else holds it).
constexpr std::size_t MIN_PLAIN_READ_ROOM = 2048;

asio::awaitable<std::optional<FrameError>> fill_plain_buffer(
    tcp::socket& socket, RecvBuffer& buffer, std::optional<boost::system::error_code>* end = nullptr) {
    if (buffer.spare() < MIN_PLAIN_READ_ROOM) buffer.reserve(MIN_PLAIN_READ_ROOM);
    auto room = buffer.writable();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
    if (ec || n == 0) note_stream_end(end, ec);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return FrameError::io("EOF");
    if (ec) co_return FrameError::io(ec.message());
    buffer.commit(n);
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<Frame, FrameError>> read_handshake_frame(Connection& connection,
                                                                       std::size_t max_len) {
    for (;;) {
        // Before decode_frame, which would make room for the whole frame.
        const ByteSpan buffered = connection.read_buf.data();
        if (buffered.size() >= 4 && load_be32(buffered.data()) > max_len)
            co_return std::unexpected(FrameError::too_large());
        auto decoded = decode_frame(connection.read_buf);
        if (!decoded) co_return std::unexpected(std::move(decoded.error()));
        if (*decoded) co_return std::move(**decoded);
        if (auto err =
                co_await fill_plain_buffer(*connection.stream, connection.read_buf, &connection.stream_end))
            co_return std::unexpected(std::move(*err));
    }
}

// ---- Reader ------------------------------------------------------------------

ConnectionReader::ConnectionReader(SharedSocket stream, RecvBuffer read_buf, RecvBuffer raw, Key32 recv_key,
                                   bool stealth)
    : stream_(std::move(stream)),
      read_buf_(std::move(read_buf)),
      raw_(std::move(raw)),
      recv_key_(std::move(recv_key)),
      opener_(recv_key_),
      stealth_(stealth) {}

namespace {

// A session's socket reads land in a large buffer, so that one system call
// takes whatever the socket holds (tens of frames under load). The buffer is
// leased from the few kept by the reader's loop while bytes flow, and given
// back before the reader waits with nothing buffered: an idle session holds
// no receive buffer at all (runtime/thread_cache.hpp).
constexpr std::size_t LEASED_READ_BUFFER_SIZE = std::size_t{256} * 1024;
using ReadBuffers = ThreadCache<RecvBuffer, struct ReadBufferTag, 4>;

void lease_read_buffer(RecvBuffer& buffer) {
    if (!buffer.empty()) return;
    buffer.clear();  // all of the block is room again
    if (buffer.capacity() >= LEASED_READ_BUFFER_SIZE) return;
    auto kept = ReadBuffers::take();
    buffer = kept ? std::move(*kept) : RecvBuffer(LEASED_READ_BUFFER_SIZE);
}

void return_read_buffer(RecvBuffer& buffer) {
    if (!buffer.empty() || buffer.capacity() == 0) return;
    buffer.clear();
    RecvBuffer returned = std::exchange(buffer, RecvBuffer(0));
    // Still shared with a frame someone holds, or not one of ours: let it go.
    if (returned.unshared() && returned.capacity() == LEASED_READ_BUFFER_SIZE)
        ReadBuffers::give(std::move(returned));
}

// One read of what the socket holds into `buffer` (at least `min_room` bytes
// of room): the byte count, 0 at the peer's end of stream, or the error.
asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_leased(tcp::socket& socket,
                                                                                   RecvBuffer& buffer,
                                                                                   std::size_t min_room) {
    for (;;) {
        lease_read_buffer(buffer);
        if (buffer.spare() < min_room) buffer.reserve(min_room);
        auto room = buffer.writable();
        const ssize_t n = ::recv(socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
        if (n >= 0) {
            buffer.commit(static_cast<std::size_t>(n));
            co_return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            co_return std::unexpected(boost::system::error_code(errno, asio::error::get_system_category()));
        return_read_buffer(buffer);
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        if (ec) co_return std::unexpected(ec);
    }
}

}  // namespace

asio::awaitable<std::optional<FrameError>> ConnectionReader::fill_plain() {
    auto n = co_await read_leased(*stream_, read_buf_, MIN_PLAIN_READ_ROOM);
    if (!n) co_return FrameError::io(n.error().message());
    if (*n == 0) co_return FrameError::io("EOF");
    co_return std::nullopt;
}

asio::awaitable<std::optional<FrameError>> ConnectionReader::fill_record() {
    while (raw_.size() < TLS_RECORD_HEADER_LEN) {
        auto n = co_await read_leased(*stream_, raw_, TLS_RECORD_HEADER_LEN);
        if (!n) co_return FrameError::io(n.error().message());
        if (*n == 0) co_return FrameError::io("early eof");
    }
    const auto header = take_record_header(raw_);
    auto parsed = parse_tls_record_header(header);
    if (!parsed) {
        // Show what the peer sent instead of a record: the header and one
        // read's worth of what follows it. The parser's own text is dropped.
        std::array<std::uint8_t, 50> next{};
        std::size_t n = std::min(raw_.size(), next.size());
        if (n > 0) {
            std::memcpy(next.data(), raw_.data().data(), n);
        } else {
            auto [ec, got] = co_await stream_->async_read_some(asio::buffer(next), use_tuple);
            n = ec ? 0 : got;
        }
        std::string text = "Failed to parse TLS header: ";
        append_byte_list(text, header);
        fmt::format_to(std::back_inserter(text), ". Next {} bytes: ", n);
        append_byte_list(text, ByteSpan(next.data(), n));
        co_return FrameError::io(std::move(text));
    }
    if (parsed->content_type != ContentType::ApplicationData)
        co_return FrameError::io(fmt::format("Invalid TLS content type: {}", parsed->content_type));
    const std::size_t length = parsed->length;
    if (length == 0) co_return std::nullopt;
    // What is already read ahead is copied; the rest of a long body lands
    // directly behind the buffered frames.
    read_buf_.reserve(length);
    const std::size_t buffered = std::min(raw_.size(), length);
    read_buf_.append(raw_.data().first(buffered));
    raw_.consume(buffered);
    if (buffered < length) {
        auto room = read_buf_.writable().first(length - buffered);
        if (auto st = co_await read_exact(*stream_, room); !st)
            co_return FrameError::io(st.error().message());
        read_buf_.commit(room.size());
    }
    co_return std::nullopt;
}

bool ConnectionReader::unwrap_buffered_record() {
    if (!stealth_ || raw_.size() < TLS_RECORD_HEADER_LEN) return false;
    const ByteSpan raw = raw_.data();
    auto header = parse_tls_record_header(raw.first<TLS_RECORD_HEADER_LEN>());
    if (!header || header->content_type != ContentType::ApplicationData ||
        raw.size() < TLS_RECORD_HEADER_LEN + header->length)
        return false;
    read_buf_.append(raw.subspan(TLS_RECORD_HEADER_LEN, header->length));
    raw_.consume(TLS_RECORD_HEADER_LEN + header->length);
    return true;
}

asio::awaitable<Status> ConnectionReader::fill() {
    std::optional<FrameError> err;
    if (stealth_) {
        err = co_await fill_record();
    } else {
        err = co_await fill_plain();
    }
    if (err) co_return fail(err->to_string());
    co_return Status{};
}

namespace {

// Opened packets up to this size (most: the tunnel MTU is normally 1500 or
// less) take a recycled buffer of exactly this size; larger ones a fresh one.
constexpr std::size_t POOLED_PACKET_SIZE = 2048;

// Free packet buffers kept for reuse, shared by every connection (at most
// about 2 MiB). An opened packet is freed on the TUN task's thread, not the
// reader's; recycling spares both threads glibc's cross-thread frees.
BufferPool& opened_packet_pool() {
    static BufferPool* pool = new BufferPool(1024);  // never destroyed: buffers may outlive exit
    return *pool;
}

}  // namespace

Result<SharedBytes> ConnectionReader::open_packet(NonceView nonce, ByteSpan data) {
    if (data.size() > POOLED_PACKET_SIZE + TAG_LEN) return opener_.open_shared(nonce, data);
    return opener_.open_shared(nonce, data, opened_packet_pool().take(POOLED_PACKET_SIZE));
}

Result<std::optional<Packet>> ConnectionReader::interpret(const Frame& frame) {
    switch (frame.packet_type) {
        case PacketType::Data: {
            const SharedBytes& payload = frame.payload;
            if (payload.size() < NONCE_LEN) return fail("Short packet");
            auto plain = open_packet(NonceView(payload.data(), NONCE_LEN),
                                     ByteSpan(payload.data() + NONCE_LEN, payload.size() - NONCE_LEN));
            if (!plain) return fail("Decryption failed: {}", plain.error().message());
            return Packet{std::move(*plain)};
        }
        case PacketType::Ping:
            return Packet{PingIndication{}};
        default:
            return std::nullopt;  // nothing else means anything to the server after the handshake
    }
}

Result<std::optional<Packet>> ConnectionReader::next_buffered() {
    for (;;) {
        auto decoded = decode_frame(read_buf_);
        if (!decoded) return fail(decoded.error().to_string());
        if (*decoded) {
            auto packet = interpret(**decoded);
            if (!packet || *packet) return packet;
            continue;
        }
        if (!unwrap_buffered_record()) return std::nullopt;
    }
}

asio::awaitable<Result<Packet>> ConnectionReader::read_packet() {
    for (;;) {
        auto packet = next_buffered();
        if (!packet) co_return fail(std::move(packet.error()));
        if (*packet) co_return std::move(**packet);
        if (Status filled = co_await fill(); !filled) co_return fail(std::move(filled.error()));
    }
}

// ---- Writer ------------------------------------------------------------------

ConnectionWriter::ConnectionWriter(SharedSocket stream, Key32 send_key, bool stealth)
    : stream_(std::move(stream)), send_key_(std::move(send_key)), sealer_(send_key_), stealth_(stealth) {}

ConnectionWriter::ConnectionWriter(ConnectionWriter&& other) noexcept
    : stream_(std::move(other.stream_)),
      send_key_(std::move(other.send_key_)),
      sealer_(std::move(other.sealer_)),
      send_nonce_(other.send_nonce_),
      stealth_(other.stealth_),
      shut_down_(other.shut_down_) {}

ConnectionWriter& ConnectionWriter::operator=(ConnectionWriter&& other) noexcept {
    if (this != &other) {
        shutdown_send();
        stream_ = std::move(other.stream_);
        send_key_ = std::move(other.send_key_);
        sealer_ = std::move(other.sealer_);
        send_nonce_ = other.send_nonce_;
        stealth_ = other.stealth_;
        shut_down_ = other.shut_down_;
    }
    return *this;
}

ConnectionWriter::~ConnectionWriter() { shutdown_send(); }

void ConnectionWriter::shutdown_send() noexcept {
    if (!stream_ || shut_down_) return;
    shut_down_ = true;
    boost::system::error_code ignored;
    stream_->shutdown(tcp::socket::shutdown_send, ignored);
}

Status ConnectionWriter::append_data_frame(ByteSpan packet, Bytes& out) {
    const Nonce nonce = counter_nonce(send_nonce_++);
    const std::size_t start = out.size();
    auto payload = encode_frame(out, PacketType::Data, SEAL_OVERHEAD + packet.size(), stealth_);
    if (!payload) return fail(payload.error().to_error());
    std::memcpy(payload->data(), nonce.data(), NONCE_LEN);
    // The ciphertext lands in the frame itself: the packet is read once, by the cipher.
    Status sealed = sealer_.seal_to(nonce, packet, payload->subspan(NONCE_LEN));
    if (!sealed) {
        out.resize(start);
        return fail("Encryption failed: {}", sealed.error().message());
    }
    return Status{};
}

asio::awaitable<Status> ConnectionWriter::send_frame(const Frame& frame) {
    auto wire = wire_bytes(frame, stealth_);
    if (!wire) co_return fail(std::move(wire.error()));
    co_return co_await write_all(*stream_, *wire);
}

asio::awaitable<Status> ConnectionWriter::write_encoded(ByteSpan bytes) {
    co_return co_await write_all(*stream_, bytes);
}

asio::awaitable<Status> ConnectionWriter::write_encoded(std::span<const asio::const_buffer> buffers) {
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    auto [ec, n] = co_await asio::async_write(*stream_, buffers, use_tuple);
    if (ec) co_return fail(ec.message());
    if (n < total) co_return fail("write zero");
    co_return Status{};
}

std::pair<ConnectionReader, ConnectionWriter> split_connection(Connection&& connection, SessionKeys&& keys) {
    ConnectionReader reader(connection.stream, std::move(connection.read_buf), std::move(connection.raw),
                            std::move(keys.c2s), connection.stealth);
    ConnectionWriter writer(std::move(connection.stream), std::move(keys.s2c), connection.stealth);
    return {std::move(reader), std::move(writer)};
}

}  // namespace velmora
