/*
 * Turns one TCP socket into newline-framed messages. The single reader thread collects bytes in
 * read_buffer_ and cuts lines out of it, while senders only append to a byte-counted queue under
 * mutex_, which the writer thread started by the constructor empties. The flags open_, finishing_
 * and shut_down_ decide how the writer stops: shut_down() stops it at once and shuts both socket
 * directions, while finish_sending() lets it empty the queue first and then shuts only the sending
 * side. The destructor relies on shut_down() to wake the writer before joining it.
 */
#include "channel/line_stream.h"

#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include <array>
#include <utility>

namespace nodeward::channel {

// writer_ is declared last, so every member it touches is already initialized when the thread
// starts.
LineStream::LineStream(asio::ip::tcp::socket socket, std::size_t max_line_bytes,
                       std::size_t max_queued_bytes)
    : socket_(std::move(socket)),
      max_line_bytes_(max_line_bytes),
      max_queued_bytes_(max_queued_bytes),
      writer_([this] { write_loop(); }) {}

LineStream::~LineStream() {
    // Must come before join(): an idle writer waits on wake_writer_ and only returns once
    // shut_down_ is set.
    shut_down();
    writer_.join();
    asio::error_code ignored;
    socket_.close(ignored);
}

LineStream::ReadResult LineStream::read_line() {
    std::array<char, 65536> chunk{};
    while (true) {
        // The search starts at scanned_, so bytes already examined are not searched again. After
        // 10 bytes without "\n" and a 20-byte read, only offsets 10 to 29 are searched.
        const auto end = read_buffer_.find('\n', scanned_);
        if (end != std::string::npos) {
            // A line of exactly max_line_bytes is accepted; one byte more is too_long. Nothing is
            // consumed here, so a further read_line() finds the same newline and reports too_long
            // again.
            if (end > max_line_bytes_) return {ReadStatus::too_long, {}};
            std::string line = read_buffer_.substr(0, end);
            read_buffer_.erase(0, end + 1);
            scanned_ = 0;
            return {ReadStatus::line, std::move(line)};
        }
        scanned_ = read_buffer_.size();
        // The check runs before each read, so the buffer holds at most max_line_bytes plus one 64
        // KiB chunk.
        if (read_buffer_.size() > max_line_bytes_) return {ReadStatus::too_long, {}};

        asio::error_code ec;
        const std::size_t count = socket_.read_some(asio::buffer(chunk), ec);
        // A signal for another purpose (glibc's set-id broadcast, say) must not end the connection.
        if (ec == asio::error::interrupted) continue;
        // End of stream also arrives as an error code. shut_down() wakes the writer so it exits
        // too.
        if (ec) {
            shut_down();
            return {ReadStatus::closed, {}};
        }
        read_buffer_.append(chunk.data(), count);
    }
}

bool LineStream::send(std::string text) {
    {
        std::scoped_lock lock(mutex_);
        // finishing_ refuses new messages, because the writer may already have found the queue
        // empty and ended the sending direction.
        if (!open_ || finishing_) return false;
        // One message always fits into an empty queue; the cap is about a peer that stopped
        // reading while messages pile up.
        if (queued_bytes_ == 0 || queued_bytes_ + text.size() <= max_queued_bytes_) {
            queued_bytes_ += text.size();
            queue_.push_back(std::move(text));
            wake_writer_.notify_one();
            return true;
        }
    }
    // This runs outside the lock because shut_down() takes mutex_ itself, and std::mutex is not
    // recursive.
    shut_down();
    return false;
}

void LineStream::finish_sending() {
    std::scoped_lock lock(mutex_);
    finishing_ = true;
    wake_writer_.notify_one();
}

void LineStream::shut_down() {
    {
        std::scoped_lock lock(mutex_);
        // Repeated calls from the reader, the writer, senders and the destructor do nothing after
        // the first.
        if (shut_down_) return;
        shut_down_ = true;
        open_ = false;
        wake_writer_.notify_one();
    }
    asio::error_code ignored;
    // Shutting down the socket makes a blocked read_some in the reader and a blocked write_some in
    // the writer return with an error.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

bool LineStream::is_open() const {
    std::scoped_lock lock(mutex_);
    return open_;
}

void LineStream::drain(std::size_t limit) {
    std::array<char, 65536> chunk{};
    std::size_t total = 0;
    // total counts whole chunks, so up to limit plus 65535 bytes may be read before the loop
    // stops.
    while (total < limit) {
        asio::error_code ec;
        total += socket_.read_some(asio::buffer(chunk), ec);
        if (ec && ec != asio::error::interrupted) break;
    }
    shut_down();
}

void LineStream::write_loop() {
    while (true) {
        std::string message;
        {
            std::unique_lock lock(mutex_);
            wake_writer_.wait(lock, [this] { return shut_down_ || finishing_ || !queue_.empty(); });
            // shut_down_ wins over finishing_: any messages still queued are dropped.
            if (shut_down_) return;
            if (queue_.empty()) {  // finishing, everything sent
                // open_ goes false before the half-close, so is_open() turns false and send()
                // refuses new messages from then on.
                open_ = false;
                lock.unlock();
                asio::error_code ignored;
                socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                return;
            }
            // The message is taken out so the write happens without mutex_, and senders never wait
            // on a slow peer.
            message = std::move(queue_.front());
            queue_.pop_front();
        }
        asio::error_code ec;
        std::size_t sent = 0;
        // write_some may write only part of the message; interrupted writes return 0 bytes and are
        // retried.
        do {
            ec.clear();
            sent += socket_.write_some(asio::buffer(message.data() + sent, message.size() - sent), ec);
        } while ((!ec || ec == asio::error::interrupted) && sent < message.size());
        {
            std::scoped_lock lock(mutex_);
            // The bytes are released only after the write ends, so the cap also counts the message
            // being written.
            queued_bytes_ -= message.size();
        }
        if (ec) {
            shut_down();
            return;
        }
    }
}

}  // namespace nodeward::channel
