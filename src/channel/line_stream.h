#pragma once
// One connected TCP socket carrying newline-framed messages. One thread reads (read_line);
// any thread may send: messages go to a queue that a writer thread of its own drains, so a
// sender never waits for the peer. A queue that passes its byte cap means the peer stopped
// reading: the stream is then shut down and treated as gone.

#include <asio/ip/tcp.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace nodeward::channel {

class LineStream {
public:
    enum class ReadStatus { line, too_long, closed };
    struct ReadResult {
        ReadStatus status;
        std::string line;  // without the "\n"
    };

    LineStream(asio::ip::tcp::socket socket, std::size_t max_line_bytes, std::size_t max_queued_bytes);
    ~LineStream();  // shuts down and joins the writer
    LineStream(const LineStream&) = delete;
    LineStream& operator=(const LineStream&) = delete;

    // Blocks until a whole line, the end of the stream, or max_line_bytes without a "\n".
    // Only one thread may read.
    ReadResult read_line();

    // Queues text (one message with its "\n") for sending. False when the stream has ended or
    // the queue would pass its cap (the stream is then shut down).
    bool send(std::string text);

    // Sends what is queued, then ends the sending direction; reading goes on until the peer
    // closes (so the last message is not lost to a reset).
    void finish_sending();

    // Ends both directions at once; blocked reads and writes return.
    void shut_down();

    bool is_open() const;

    // Reads and drops incoming bytes until the peer closes, an error, or `limit` bytes.
    void drain(std::size_t limit);

private:
    void write_loop();

    asio::ip::tcp::socket socket_;
    const std::size_t max_line_bytes_;
    const std::size_t max_queued_bytes_;
    std::string read_buffer_;    // reader thread only
    std::size_t scanned_ = 0;    // bytes of read_buffer_ known to hold no "\n"

    mutable std::mutex mutex_;   // guards the fields below
    std::condition_variable wake_writer_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool open_ = true;
    bool finishing_ = false;
    bool shut_down_ = false;

    std::thread writer_;  // last: started after everything it uses
};

}  // namespace nodeward::channel
