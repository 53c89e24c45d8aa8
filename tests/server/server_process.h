// kq6082-scpid as a child of the test, on the test's simulated bus: started
// with the emulation preload (and the sanitizer runtime of this build), its
// "serving SERIAL on ADDRESS:PORT" lines read from its stdout; and a blocking
// SCPI client over loopback TCP.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kq6082/sim.h"

namespace kq6082::scpid::test {

class ServerProcess {
  public:
    // Starts kq6082-scpid with these arguments; with `capture_stderr`, what it writes on
    // stderr is kept for ErrorOutput() (for a server that stops at once: a pipe holds 64 KiB).
    explicit ServerProcess(const std::vector<std::string> &arguments, bool capture_stderr = false) {
        int out[2];
        int err[2] = {-1, -1};
        if (pipe(out) != 0 || (capture_stderr && pipe(err) != 0)) std::abort();
        std::string preload;
        // Valgrind's own preloads (when the test runs under it) must not reach the child.
        std::string rest = sim::preload_value();
        for (std::size_t start = 0; start <= rest.size();) {
            std::size_t end = rest.find(':', start);
            if (end == std::string::npos) end = rest.size();
            const std::string entry = rest.substr(start, end - start);
            if (!entry.empty() && entry.find("vgpreload") == std::string::npos) {
                preload += (preload.empty() ? "" : ":") + entry;
            }
            start = end + 1;
        }
        std::vector<std::string> argv_text = {KQ6082_SCPID_PATH};
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            if (err[1] >= 0) {
                dup2(err[1], 2);
                close(err[0]);
                close(err[1]);
            }
            setenv("LD_PRELOAD", preload.c_str(), 1);
            std::vector<char *> argv;
            for (std::string &a : argv_text) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        stdout_ = out[0];
        if (err[1] >= 0) close(err[1]);
        stderr_ = err[0];
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(stdout_);
        if (stderr_ >= 0) close(stderr_);
    }

    // Everything written on stderr until now (the server has ended: up to the end).
    std::string ErrorOutput() {
        std::string text;
        char chunk[4096];
        for (;;) {
            pollfd fd{stderr_, POLLIN, 0};
            if (stderr_ < 0 || poll(&fd, 1, 0) <= 0) break;
            const ssize_t got = read(stderr_, chunk, sizeof chunk);
            if (got <= 0) break;
            text.append(chunk, static_cast<std::size_t>(got));
        }
        return text;
    }

    // serial -> port from the startup lines; empty if the server ended first.
    std::map<std::string, unsigned short> WaitServing(std::size_t count) {
        std::map<std::string, unsigned short> ports;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ports.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{stdout_, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) continue;
            char c;
            if (read(stdout_, &c, 1) != 1) break;
            if (c != '\n') {
                line_ += c;
                continue;
            }
            char serial[64];
            unsigned port = 0;
            if (std::sscanf(line_.c_str(), "serving %63s on 127.0.0.1:%u", serial, &port) == 2) {
                ports[serial] = static_cast<unsigned short>(port);
                order_.push_back(serial);
            }
            line_.clear();
        }
        return ports;
    }
    const std::vector<std::string> &order() const { return order_; }

    void Signal(int number) { kill(pid_, number); }

    // The exit status once the server has ended (-1 if it did not within the time).
    int Wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string line_;
    std::vector<std::string> order_;
};

class Client {
  public:
    explicit Client(unsigned short port) : socket_(io_) {
        // Every read below waits at most a bounded time, so a hung server
        // fails the test instead of hanging it.
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void Send(const std::string &bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // One answer line without its newline; "<closed>" when the server closed,
    // "<silent>" when nothing complete came within 30 s.
    std::string ReadLine() {
        std::size_t length = 0;
        while ((length = LineLength()) == 0)
            if (const char *failure = Receive()) return failure;
        std::string line(asio::buffers_begin(buffer_.data()),
                         asio::buffers_begin(buffer_.data()) + length - 1);
        buffer_.consume(length);
        return line;
    }
    std::string Query(const std::string &line) {
        Send(line + "\n");
        return ReadLine();
    }
    // Exactly `count` bytes of answer (blocks may hold newlines).
    std::string ReadBytes(std::size_t count) {
        while (buffer_.size() < count)
            if (const char *failure = Receive()) return failure;
        std::string bytes(asio::buffers_begin(buffer_.data()),
                          asio::buffers_begin(buffer_.data()) + count);
        buffer_.consume(count);
        return bytes;
    }
    // The server closed the connection (end of stream or reset) within `wait`.
    // Silence until then is not a close.
    bool Closed(std::chrono::seconds wait = std::chrono::seconds(15)) {
        while (LineLength() == 0) {
            const char *failure = Receive(wait);
            if (failure != nullptr) return std::string(failure) == "<closed>";
        }
        return false;  // an answer, not a close
    }
    asio::ip::tcp::socket &socket() { return socket_; }
    // No more requests from this client (it may still read): a TCP half-close.
    void ShutDownSending() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }
    // Hangs up with a reset, as a client that is killed with answers unread does.
    void Reset() {
        socket_.set_option(asio::socket_base::linger(true, 0));
        socket_.close();
    }

  private:
    // The length of the first buffered line with its newline; 0 for none.
    std::size_t LineLength() const {
        const auto begin = asio::buffers_begin(buffer_.data());
        const auto end = asio::buffers_end(buffer_.data());
        const auto newline = std::find(begin, end, '\n');
        return newline == end ? 0 : static_cast<std::size_t>(newline - begin) + 1;
    }
    // Waits for bytes with a poll() of its own (asio's blocking read polls
    // without a limit once the socket's receive timeout has passed) and
    // appends what came. nullptr when bytes came; "<closed>" on end of stream
    // or reset; "<silent>" when nothing came within `wait`.
    const char *Receive(std::chrono::seconds wait = std::chrono::seconds(30)) {
        pollfd ready{socket_.native_handle(), POLLIN, 0};
        const int wait_ms = static_cast<int>(std::chrono::milliseconds(wait).count());
        if (poll(&ready, 1, wait_ms) <= 0) return "<silent>";
        std::error_code error;
        const std::size_t got = socket_.read_some(buffer_.prepare(4096), error);
        buffer_.commit(got);
        if (error == asio::error::eof || error == asio::error::connection_reset) return "<closed>";
        return error ? "<closed>" : nullptr;
    }

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    asio::streambuf buffer_;
};

}  // namespace kq6082::scpid::test
