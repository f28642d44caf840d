#include "mcp/protocol/HttpServer.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <pthread.h>

namespace mcp::protocol {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr auto kLinger = std::chrono::seconds(1);    // reading what a refused client still sends
constexpr auto kAcceptRetry = std::chrono::milliseconds(50); // out of descriptors: let some close
constexpr std::size_t kLargeMessage = std::size_t{1} << 20; // its JSON leaves many freed blocks behind

// The kernel's name of the calling thread (15 characters at most), so that a
// count of the process's threads by name tells the pools apart.
inline void nameThisThread(const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause(); // kinder to the sibling hyper-thread than a bare loop
#endif
}

// Threads made as work comes, up to a maximum; each runs tasks until stop().
// A few are there from the start, and a task that finds nobody free gets a new
// one at once, however many run: a handler may wait on an SSH peer that never
// answers, and a task queued behind such waits would start only when a thread
// came for it (made one at a time, 200 stalled calls took 8 s to start). The
// maximum is what the owner sizes for: the calls that may wait at once and a
// few threads more for everything else. A burst of quick requests leaves its
// threads idle for a moment only: they retire, see below. Only when a thread
// cannot be made does a task wait, and the watcher tries again.
// Waking a sleeping thread costs the waker a system call and the sleeper a
// trip through the scheduler, per request. So a worker that finishes takes
// the next queued task at once; one or two that find nothing look for work a
// moment longer before they sleep, and a task that one of them will take
// needs no wake at all; only then does a task wake a sleeper, the one that
// went to sleep last (its stack and cache are warm, the others stay asleep),
// on a wake of its own, never a broadcast.
// When the load is over, a worker that has run tasks ends after a moment
// idle: each keeps a stack and a cache of freed blocks that pins pages of the
// allocator's arenas, so a burst would otherwise cost its memory for good.
// Fresh ones, which hold nothing yet, take the place of the first few. With
// them gone, or after a large request or answer, the watcher hands the
// allocator's free pages back to the system, at most once a second and never
// on a request's way.
class WorkerPool {
public:
    static constexpr std::size_t kPrestarted = 8;
    static constexpr auto kPatience = std::chrono::milliseconds(50); // before another try at a thread
    static constexpr std::size_t kMaxSpinning = 2;
    static constexpr auto kSpin = std::chrono::microseconds(50);
    static constexpr auto kRetireAfter = std::chrono::milliseconds(500); // idle, once it has run a task
    static constexpr auto kRetireCheck = std::chrono::milliseconds(250);
    static constexpr auto kTrimGap = std::chrono::seconds(1);

    explicit WorkerPool(std::size_t maxThreads) : maxThreads_(std::max<std::size_t>(1, maxThreads)) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() { stop(); }

    // The first workers and the watcher, ready before the first request.
    void prestart() {
        std::scoped_lock lock(mutex_);
        if (stopping_) return;
        while (workers_.size() < std::min(kPrestarted, maxThreads_)) spawn();
        if (!monitor_.joinable()) startWatcher();
    }

    // Dropped once stopping.
    void submit(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        if (tasks_.size() < spinning_) { // one of them takes it
            tasks_.push_back(Task{std::move(task), std::chrono::steady_clock::now()});
            queued_.store(tasks_.size(), std::memory_order_release);
            return;
        }
        if (!idle_.empty()) {
            // Held past the unlock: once idle again it may retire before the wake below.
            const std::shared_ptr<Worker> worker = std::move(idle_.back());
            idle_.pop_back();
            worker->task = std::move(task);
            lock.unlock();
            worker->wake.notify_one(); // it alone waits on it
            return;
        }
        tasks_.push_back(Task{std::move(task), std::chrono::steady_clock::now()});
        queued_.store(tasks_.size(), std::memory_order_release);
        if (workers_.size() >= maxThreads_) return;
        try {
            spawn(true);
            return;
        } catch (const std::system_error&) {
            if (workers_.empty()) throw; // nobody would ever run it
        }
        if (!monitor_.joinable()) {
            startWatcher();
        } else if (monitorAsleep_) {
            monitorAsleep_ = false;
            lock.unlock();
            monitorWake_.notify_one(); // a queue to watch again
        }
    }

    // Queued tasks are dropped; running ones finish first. The workers' own
    // records stay until the pool goes: a submit() that has just handed one a
    // task may still be waking it.
    void stop() {
        std::vector<std::function<void()>> dropped;
        std::vector<std::thread> threads;
        std::thread monitor;
        {
            std::scoped_lock lock(mutex_);
            stopping_ = true;
            for (auto& task : tasks_) dropped.push_back(std::move(task.run));
            tasks_.clear();
            queued_.store(0);
            for (auto& worker : workers_) {
                if (worker->task) dropped.push_back(std::move(worker->task));
                worker->task = nullptr;
                if (worker->thread.joinable()) threads.push_back(std::move(worker->thread));
                worker->wake.notify_one();
            }
            idle_.clear();
            for (auto& worker : ended_)
                if (worker->thread.joinable()) threads.push_back(std::move(worker->thread));
            monitor.swap(monitor_);
        }
        monitorWake_.notify_all();
        dropped.clear(); // outside the lock: what they hold may take a while to let go
        if (monitor.joinable()) monitor.join();
        for (auto& thread : threads) thread.join();
    }

    // The allocator's free pages go back soon, on the watcher.
    void trimSoon() {
        std::scoped_lock lock(mutex_);
        trimWanted_ = true;
        if (monitorAsleep_) monitorWake_.notify_one();
    }

    std::size_t threadCount() const {
        std::scoped_lock lock(mutex_);
        return made_;
    }

    std::size_t liveCount() const {
        std::scoped_lock lock(mutex_);
        return workers_.size();
    }

private:
    struct Task {
        std::function<void()> run;
        std::chrono::steady_clock::time_point queued;
    };

    struct Worker : std::enable_shared_from_this<Worker> {
        std::condition_variable wake; // with mutex_
        std::function<void()> task;   // handed over by submit() while idle
        std::thread thread;
        std::chrono::steady_clock::time_point idleSince; // while in idle_
        bool used = false;                               // has run a task, or idles as a spare: it retires
        bool retire = false;                             // taken out of idle_ by the watcher: end
        bool forTask = false;                            // see spawn()
    };

    void startWatcher() { // under mutex_
        monitor_ = std::thread([this] {
            nameThisThread("http-watcher");
            watch();
        });
    }

    // forTask: made for a queued task, which a worker that came free may take first.
    void spawn(bool forTask = false) { // under mutex_
        auto worker = std::make_shared<Worker>();
        worker->forTask = forTask;
        Worker* self = worker.get();
        workers_.push_back(std::move(worker));
        try {
            self->thread = std::thread([this, self] {
                nameThisThread("http-worker");
                run(*self);
            });
        } catch (...) {
            workers_.pop_back();
            throw;
        }
        ++made_;
    }

    void run(Worker& self) {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            std::function<void()> task;
            if (tasks_.empty() && spinning_ < kMaxSpinning) {
                ++spinning_;
                lock.unlock();
                spin();
                lock.lock();
                --spinning_;
            }
            if (stopping_) return;
            if (!tasks_.empty()) {
                task = std::move(tasks_.front().run);
                tasks_.pop_front();
                queued_.store(tasks_.size(), std::memory_order_relaxed);
            } else if (self.forTask && !self.used && !idle_.empty() &&
                       workers_.size() > std::min(kPrestarted, maxThreads_)) {
                // The task it was made for went to one that came free first,
                // and another waits idle already: kept, it would be a spare
                // thread for as long as the load lasts.
                return endUnused(self);
            } else {
                // The first such spare stays for the next race of the kind, and
                // retires after its moment idle as a used one does.
                if (self.forTask) markUsed(self);
                self.idleSince = std::chrono::steady_clock::now();
                idle_.push_back(self.shared_from_this());
                self.wake.wait(lock, [&] { return stopping_ || self.task || self.retire; });
                if (stopping_) return; // stop() has taken what it was given
                if (self.retire) return; // the watcher joins it
                task = std::move(self.task);
                self.task = nullptr;
            }
            markUsed(self);
            lock.unlock();
            try {
                task();
            } catch (...) {
                // The task answers for its own failures; none may end the thread.
            }
            task = nullptr; // what it holds goes before the lock is taken again
            lock.lock();
        }
    }

    void markUsed(Worker& self) { // under mutex_
        if (self.used) return;
        self.used = true;
        // The watcher looks out for its retirement from now on.
        if (used_++ == 0 && monitorAsleep_) monitorWake_.notify_one();
    }

    // Under mutex_, on the worker's own thread; the watcher joins it.
    void endUnused(Worker& self) {
        const auto it = std::find_if(workers_.begin(), workers_.end(),
                                     [&](const auto& worker) { return worker.get() == &self; });
        ended_.push_back(*it);
        workers_.erase(it);
        if (monitorAsleep_) monitorWake_.notify_one();
    }

    // Until a task is queued or the moment is over; without the lock.
    void spin() const {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (true) {
            for (int i = 0; i < 64; ++i) {
                if (queued_.load(std::memory_order_acquire) != 0 || stopping_.load(std::memory_order_relaxed))
                    return;
                cpuRelax();
            }
            if (std::chrono::steady_clock::now() >= until) return;
        }
    }

    // Adds a thread while a task waits that no thread could be made for (after
    // its patience); ends the workers idle a while since their last task; trims.
    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            joinEnded(lock);
            retireIdle(lock);
            trimIfWanted(lock);
            if (stopping_) return;
            if (tasks_.empty() || workers_.size() >= maxThreads_) {
                monitorAsleep_ = true;
                if (trimWanted_) {
                    monitorWake_.wait_until(lock, lastTrim_ + kTrimGap);
                } else if (used_ != 0 || !ended_.empty()) {
                    monitorWake_.wait_for(lock, kRetireCheck);
                } else {
                    monitorWake_.wait(lock);
                }
                monitorAsleep_ = false;
                continue;
            }
            // Tasks queue only for a spinning worker or while every worker is busy.
            const auto due = tasks_.front().queued + kPatience;
            if (std::chrono::steady_clock::now() >= due) {
                try {
                    spawn(true); // takes the oldest task at once
                } catch (const std::system_error&) {
                    // Try again on the next look.
                }
                monitorWake_.wait_for(lock, kPatience); // the new one's chance to take it
                continue;
            }
            monitorWake_.wait_until(lock, due);
        }
    }

    void joinEnded(std::unique_lock<std::mutex>& lock) {
        if (ended_.empty()) return;
        std::vector<std::shared_ptr<Worker>> ended;
        ended.swap(ended_);
        lock.unlock();
        for (const auto& worker : ended)
            if (worker->thread.joinable()) worker->thread.join();
        ended.clear();
        lock.lock();
    }

    // idle_ is in the order its workers went idle: the front has waited longest.
    void retireIdle(std::unique_lock<std::mutex>& lock) {
        const auto due = std::chrono::steady_clock::now() - kRetireAfter;
        std::vector<std::shared_ptr<Worker>> leaving;
        for (std::size_t i = 0; i < idle_.size() && idle_[i]->idleSince <= due; ++i)
            if (idle_[i]->used) leaving.push_back(idle_[i]);
        if (leaving.empty()) return;
        for (const auto& worker : leaving) {
            worker->retire = true;
            worker->wake.notify_one();
            std::erase(workers_, worker);
            --used_;
        }
        std::erase_if(idle_, [](const auto& worker) { return worker->retire; });
        try {
            while (workers_.size() < std::min(kPrestarted, maxThreads_)) spawn();
        } catch (const std::system_error&) {
            // A request that finds nobody makes one.
        }
        lock.unlock();
        for (const auto& worker : leaving) worker->thread.join(); // each gives its cache back as it ends
        leaving.clear();
        lock.lock();
        trimWanted_ = true;
        lastTrim_ = {}; // at once: what they held is free only now
    }

    void trimIfWanted(std::unique_lock<std::mutex>& lock) {
        const auto now = std::chrono::steady_clock::now();
        if (!trimWanted_ || now < lastTrim_ + kTrimGap) return;
        trimWanted_ = false;
        lastTrim_ = now;
        lock.unlock();
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
        lock.lock();
    }

    const std::size_t maxThreads_;
    mutable std::mutex mutex_;
    std::condition_variable monitorWake_; // the watcher
    std::deque<Task> tasks_;              // only while no worker is idle
    std::vector<std::shared_ptr<Worker>> workers_;
    std::vector<std::shared_ptr<Worker>> idle_; // the one idle last on top
    std::vector<std::shared_ptr<Worker>> ended_; // unused ones that ended, for the watcher to join
    std::thread monitor_;
    bool trimWanted_ = false;
    std::chrono::steady_clock::time_point lastTrim_;
    std::size_t made_ = 0;     // ever
    std::size_t used_ = 0;     // workers that have run a task
    std::size_t spinning_ = 0; // looking for work before they sleep
    std::atomic<std::size_t> queued_{0}; // tasks_.size(), for the spinning ones to read without the lock
    bool monitorAsleep_ = false;
    std::atomic<bool> stopping_{false}; // written under mutex_
};

bool isParseError(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category();
}

std::string_view pathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

} // namespace

struct HttpServer::Core {
    explicit Core(const Limits& l) : limits(l), workers(l.maxWorkers) {}
    ~Core() {
        for (auto& periodic : periodics) periodic.timer.reset(); // before the context they belong to
    }

    void dispatch(HttpRequest& request, HttpResponse& response) const {
        const auto found = handlers.find(request.path);
        if (found == handlers.end()) {
            response.status = 404;
            return;
        }
        try {
            found->second(request, response);
        } catch (...) {
            response = HttpResponse{};
            response.status = 500;
        }
    }

    void accept();
    void schedule(std::size_t index);

    const Limits limits;
    std::unordered_map<std::string, Handler> handlers; // fixed before start()
    Filter filter;
    WorkerPool workers;

    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> queuedBytes{0}; // of writes under way
    std::mutex liveMutex; // guards live, nextId and stopping; a connection's own work never runs under it
    std::condition_variable connectionsGone;
    std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> live;
    std::uint64_t nextId = 1;
    bool stopping = false;

    struct Periodic {
        std::chrono::milliseconds interval;
        std::function<void()> fn;
        std::unique_ptr<net::steady_timer> timer;
    };
    std::vector<Periodic> periodics;

    std::mutex stopMutex; // stop() is one step; a second caller waits for the first
    std::condition_variable stoppedCv;
    bool started = false; // guarded by stopMutex
    bool stopped = false; // guarded by stopMutex

    // Declared last: destroyed first, with the handlers it still holds.
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    net::steady_timer acceptRetry{ioc};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
    std::vector<std::thread> threads;
};

// One client connection. Everything runs on its strand; a worker only runs
// the handler and posts the response back.
class HttpServer::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Core& core, tcp::socket socket, std::uint64_t id)
        : core_(core), socket_(std::move(socket)), timer_(socket_.get_executor()),
          beatTimer_(socket_.get_executor()), id_(id),
          buffer_(core.limits.maxHeadBytes + kReadChunk) {
        core_.connections.fetch_add(1);
    }

    ~Connection() {
        core_.queuedBytes.fetch_sub(queued_);
        if (stream_) stream_->closed();
        {
            std::scoped_lock lock(core_.liveMutex);
            core_.live.erase(id_);
            core_.connections.fetch_sub(1);
        }
        core_.connectionsGone.notify_all();
    }

    void start() {
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->readHead(); });
    }

    // Any thread.
    void abort() {
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

private:
    // Between requests: up to the idle time for a first byte, then the head's own time.
    void readHead() {
        if (closed_) return;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(core_.limits.maxHeadBytes));
        parser_->body_limit(core_.limits.maxBodyBytes);
        if (buffer_.size() > 0) { // pipelined: its time counts from the previous response
            readHeader();
            return;
        }
        arm(core_.limits.idleTimeout);
        socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->buffer_.commit(n);
            if (ec || self->closed_) return self->close();
            self->readHeader();
        });
    }

    void readHeader() {
        arm(core_.limits.headTimeout);
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](error_code ec, std::size_t n) { self->onHeader(ec, n); });
    }

    void onHeader(error_code ec, std::size_t headBytes) {
        if (closed_) return;
        if (ec) return refuse(ec);
        disarm();
        // The parser holds the start line and the fields to the limit each: the whole head is ours to count.
        if (headBytes > core_.limits.maxHeadBytes) return answer(431);
        const auto& head = parser_->get();
        // Two framings, or one we cannot delimit, let a request hide inside another.
        const bool transferEncoded = head.count(http::field::transfer_encoding) != 0;
        if (transferEncoded && (head.count(http::field::content_length) != 0 || !parser_->chunked()))
            return answer(400);

        request_ = std::make_shared<HttpRequest>();
        request_->method = std::string(head.method_string());
        request_->target = std::string(head.target());
        request_->path = std::string(pathOf(request_->target));
        for (const auto& field : head)
            request_->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        version_ = head.version();
        keepAlive_ = head.keep_alive();
        isHead_ = head.method() == http::verb::head;

        if (core_.filter) {
            HttpResponse refused;
            bool pass = false;
            try {
                pass = core_.filter(*request_, refused);
            } catch (...) {
                refused = HttpResponse{};
                refused.status = 500;
            }
            if (!pass) return respond(std::move(refused), true); // its body is never read
        }
        if (beast::iequals(head[http::field::expect], "100-continue")) {
            arm(core_.limits.idleTimeout);
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                             [self = shared_from_this()](error_code e, std::size_t) {
                                 if (e) return self->close();
                                 self->readBody();
                             });
            return;
        }
        readBody();
    }

    // The body in pieces, each within the idle time: progress, not a total.
    void readBody() {
        if (closed_) return;
        if (parser_->is_done()) return serve();
        arm(core_.limits.idleTimeout);
        http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (self->closed_) return;
            if (ec) return self->refuse(ec);
            self->readBody();
        });
    }

    void refuse(const error_code& ec) {
        if (ec == http::error::header_limit || (ec == http::error::buffer_overflow && !parser_->is_header_done()))
            return answer(431);
        if (ec == http::error::body_limit) return answer(413);
        if (ec == http::error::end_of_stream || ec == http::error::partial_message || !isParseError(ec))
            return close(); // the client went, or the deadline closed the socket
        answer(400);
    }

    // Our own refusal: a short text, then the connection closes.
    void answer(int status) {
        HttpResponse response;
        response.status = status;
        response.setContent(std::string(http::obsolete_reason(static_cast<http::status>(status))),
                            "text/plain; charset=utf-8");
        version_ = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
        isHead_ = false;
        respond(std::move(response), true);
    }

    void serve() {
        disarm();
        request_->body = std::move(parser_->get().body());
        parser_.reset();
        auto request = std::move(request_);
        try {
            core_.workers.submit([self = shared_from_this(), request]() mutable {
                auto response = std::make_shared<HttpResponse>();
                const bool largeRequest = request->body.size() >= kLargeMessage; // the handler may take the body
                self->core_.dispatch(*request, *response);
                const bool large = largeRequest || response->body.size() >= kLargeMessage;
                request.reset(); // gone before the answer is: the trim after it finds both freed
                net::post(self->socket_.get_executor(), [self, response, large] {
                    self->respond(std::move(*response), false, large);
                });
            });
        } catch (...) {
            close();
        }
    }

    // large: the request or this answer held a megabyte or more; the blocks
    // its JSON was made of are free now, and their pages worth giving back.
    void respond(HttpResponse response, bool closeAfter, bool large = false) {
        if (closed_) {
            if (response.stream) response.stream->closed();
            response = HttpResponse{};
            if (large) core_.workers.trimSoon();
            return;
        }
        if (response.stream) return openStream(std::move(response));
        auto message = std::make_unique<http::response<http::string_body>>();
        message->version(version_);
        message->result(static_cast<unsigned>(response.status));
        for (auto& [name, value] : response.headers) message->insert(name, value);
        const bool closing = closeAfter || !keepAlive_ || beast::iequals(response.header("Connection"), "close");
        message->keep_alive(!closing);
        message->body() = std::move(response.body);
        message->prepare_payload();
        if (isHead_) message->body().clear(); // the length stays that of the answer to a GET
        response_ = std::move(message);
        responseSerializer_ = std::make_unique<http::response_serializer<http::string_body>>(*response_);
        countQueued(response_->body().size());
        writeResponse(closing, large);
    }

    // A piece at a time, so that the send time-out counts from the last piece
    // the socket took: a slow reader gets it all, one that never reads is closed.
    void writeResponse(bool closing, bool large) {
        arm(core_.limits.sendTimeout);
        http::async_write_some(socket_, *responseSerializer_, [self = shared_from_this(), closing, large](
                                                                 error_code ec, std::size_t) {
            if (!ec && !self->closed_ && !self->responseSerializer_->is_done())
                return self->writeResponse(closing, large);
            self->responseSerializer_.reset();
            self->response_.reset();
            self->countQueued(0);
            if (large) self->core_.workers.trimSoon();
            if (ec || self->closed_) return self->close();
            if (closing) return self->shutdown();
            self->readHead();
        });
    }

    // What this connection's write under way holds; 0 once it ended.
    void countQueued(std::size_t bytes) {
        core_.queuedBytes.fetch_sub(queued_);
        queued_ = bytes;
        core_.queuedBytes.fetch_add(queued_);
    }

    void openStream(HttpResponse response) {
        stream_ = std::move(response.stream);
        streamHead_ = std::make_unique<http::response<http::empty_body>>();
        streamHead_->version(version_);
        streamHead_->result(static_cast<unsigned>(response.status));
        for (auto& [name, value] : response.headers) streamHead_->insert(name, value);
        streamHead_->chunked(true);
        streamSerializer_ = std::make_unique<http::response_serializer<http::empty_body>>(*streamHead_);
        arm(core_.limits.sendTimeout);
        http::async_write_header(socket_, *streamSerializer_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec || self->closed_) return self->close();
            self->streaming();
        });
    }

    void streaming() {
        streamSerializer_.reset();
        streamHead_.reset();
        disarm(); // the beat watches a stream from now on
        beat();
        watchClient();
        const auto executor = socket_.get_executor();
        stream_->attach([weak = weak_from_this(), executor] {
            net::post(executor, [weak] {
                if (auto self = weak.lock()) self->flushStream();
            });
        });
    }

    // A client has nothing to say on its stream: what it sends waits, its end ends the stream.
    void watchClient() {
        if (closed_) return;
        if (buffer_.size() >= core_.limits.maxHeadBytes) return close();
        reading_ = true;
        socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->reading_ = false;
            self->buffer_.commit(n);
            if (ec || self->closed_) return self->close();
            self->watchClient();
        });
    }

    void flushStream() {
        if (closed_ || writeBusy_ || !stream_ || ending_) return;
        bool ended = false;
        auto pieces = stream_->take(ended);
        if (pieces.empty() && !ended) return;
        writing_.clear();
        for (const std::string& piece : pieces) {
            if (piece.empty()) continue; // an empty chunk would end the body
            char size[20];
            const int length = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            writing_.append(size, static_cast<std::size_t>(length)).append(piece).append("\r\n");
        }
        if (ended) writing_.append("0\r\n\r\n");
        if (writing_.empty()) return;
        writeBusy_ = true;
        ending_ = ended;
        countQueued(writing_.size());
        writeStream(0);
    }

    // As writeResponse: the send time-out runs only while bytes wait for the
    // socket, so a quiet stream is left alone.
    void writeStream(std::size_t offset) {
        arm(core_.limits.sendTimeout);
        socket_.async_write_some(net::buffer(writing_.data() + offset, writing_.size() - offset),
                                 [self = shared_from_this(), offset](error_code ec, std::size_t n) {
                                     if (!ec && !self->closed_ && offset + n < self->writing_.size())
                                         return self->writeStream(offset + n);
                                     self->writeBusy_ = false;
                                     ++self->writes_;
                                     self->countQueued(0);
                                     if (ec || self->closed_) return self->close();
                                     self->disarm();
                                     if (self->ending_) return self->shutdown();
                                     self->flushStream();
                                 });
    }

    // On a quiet stream a comment finds a vanished client; a write stuck for a
    // whole beat is a client that stopped reading.
    void beat() {
        beatTimer_.expires_after(core_.limits.streamHeartbeat);
        beatTimer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->closed_ || self->ending_) return;
            if (self->writes_ == self->writesAtBeat_) {
                if (!self->writeBusy_) self->stream_->send(":\n\n");
                else if (!self->writeTakesBytes()) return self->close();
            }
            self->writesAtBeat_ = self->writes_;
            self->beat();
        });
    }

    // Our side is done: the client reads the last answer, we read what it still
    // sends for a moment, so closing does not reset what it has not read yet.
    void shutdown() {
        if (closed_) return;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        arm(kLinger);
        if (!reading_) drain();
    }

    void drain() {
        if (!scratch_) scratch_ = std::make_unique<std::array<char, kReadChunk>>();
        socket_.async_read_some(net::buffer(*scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec || self->closed_) return self->close();
            self->drain();
        });
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        disarm();
        timer_.cancel(); // their waits hold the connection
        beatTimer_.cancel();
        error_code ignored;
        socket_.close(ignored);
        if (auto stream = std::move(stream_)) stream->closed();
    }

    // One deadline at a time. Its timer wakes at or before it and waits on when
    // the deadline has moved later, so the moves of every request cost no
    // cancel; only a deadline earlier than the timer's wake sets it anew.
    void arm(std::chrono::steady_clock::duration timeout) {
        deadline_ = std::chrono::steady_clock::now() + timeout;
        if (timerWaiting_ && timerAt_ <= deadline_) return;
        waitForDeadline();
    }

    void disarm() { deadline_ = kNoDeadline; } // the timer, when it wakes, finds nothing to do

    // A write under way whose socket still has room is taking bytes: what is
    // late is only its completion, on an I/O thread a loaded machine has not
    // run yet. A client that stopped reading fills the socket and gets no room.
    bool writeTakesBytes() {
        if (!writeBusy_ && !responseSerializer_ && !streamSerializer_) return false;
        pollfd descriptor{socket_.native_handle(), POLLOUT, 0};
        return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLOUT) != 0 &&
               (descriptor.revents & (POLLERR | POLLHUP)) == 0;
    }

    void waitForDeadline() {
        const auto generation = ++timerGeneration_; // a wait still pending ends aborted, and stale
        timerAt_ = deadline_;
        timerWaiting_ = true;
        timer_.expires_at(timerAt_);
        timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
            if (generation != self->timerGeneration_) return;
            self->timerWaiting_ = false;
            if (ec || self->closed_ || self->deadline_ == kNoDeadline) return;
            if (std::chrono::steady_clock::now() < self->deadline_) return self->waitForDeadline();
            if (self->writeTakesBytes()) { // not stuck: its completion is late, on a busy machine
                self->deadline_ = std::chrono::steady_clock::now() + self->core_.limits.sendTimeout;
                return self->waitForDeadline();
            }
            self->close(); // the pending operation ends with the socket
        });
    }

    Core& core_;
    tcp::socket socket_;
    net::steady_timer timer_;     // the deadline's
    net::steady_timer beatTimer_; // an open stream's beat
    const std::uint64_t id_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<HttpRequest> request_;
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool isHead_ = false;
    std::unique_ptr<http::response<http::string_body>> response_;
    std::unique_ptr<http::response_serializer<http::string_body>> responseSerializer_;
    std::size_t queued_ = 0; // counted in core_.queuedBytes
    std::unique_ptr<http::response<http::empty_body>> streamHead_;
    std::unique_ptr<http::response_serializer<http::empty_body>> streamSerializer_;
    std::shared_ptr<HttpStream> stream_;
    std::string writing_;
    std::unique_ptr<std::array<char, kReadChunk>> scratch_;
    static constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point deadline_ = kNoDeadline;
    std::chrono::steady_clock::time_point timerAt_; // while timerWaiting_
    std::uint64_t timerGeneration_ = 0;
    bool timerWaiting_ = false;
    std::uint64_t writes_ = 0;
    std::uint64_t writesAtBeat_ = 0;
    bool writeBusy_ = false;
    bool ending_ = false;
    bool reading_ = false;
    bool closed_ = false;
};

void HttpServer::Core::accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, say: try again soon rather than spin.
            acceptRetry.expires_after(kAcceptRetry);
            acceptRetry.async_wait([this](error_code e) {
                if (!e) accept();
            });
            return;
        }
        std::shared_ptr<Connection> connection;
        {
            std::scoped_lock lock(liveMutex);
            if (stopping) return;
            if (connections.load() < limits.maxConnections) {
                error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored); // small events go out at once
                const std::uint64_t id = nextId++;
                connection = std::make_shared<Connection>(*this, std::move(socket), id);
                live.emplace(id, connection);
            }
        }
        if (connection) {
            connection->start();
        } else {
            error_code ignored;
            socket.close(ignored); // not left in the backlog
        }
        accept();
    });
}

void HttpServer::Core::schedule(std::size_t index) {
    Periodic& periodic = periodics[index];
    periodic.timer->expires_after(periodic.interval);
    periodic.timer->async_wait([this, index](error_code ec) {
        if (ec) return;
        {
            std::scoped_lock lock(liveMutex);
            if (stopping) return;
        }
        try {
            periodics[index].fn();
        } catch (...) {
            // The next round tries again.
        }
        schedule(index);
    });
}

HttpServer::HttpServer(Limits limits) : core_(std::make_shared<Core>(limits)) {}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::handle(const std::string& path, Handler handler) {
    core_->handlers[path] = std::move(handler);
}

void HttpServer::setFilter(Filter filter) {
    core_->filter = std::move(filter);
}

void HttpServer::every(std::chrono::milliseconds interval, std::function<void()> fn) {
    core_->periodics.push_back(Core::Periodic{std::max(interval, std::chrono::milliseconds(1)), std::move(fn),
                                              std::make_unique<net::steady_timer>(core_->ioc)});
}

int HttpServer::bind(const std::string& host, int port) {
    Core& core = *core_;
    error_code ec;
    tcp::resolver resolver(core.ioc);
    const auto endpoints = resolver.resolve(host, std::to_string(port),
                                            tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (!ec && endpoints.empty()) ec = net::error::host_not_found;
    for (const auto& entry : endpoints) {
        error_code attempt;
        tcp::acceptor acceptor(core.ioc);
        acceptor.open(entry.endpoint().protocol(), attempt);
        // Only SO_REUSEADDR: a second server must not share a port in use.
        if (!attempt) acceptor.set_option(tcp::acceptor::reuse_address(true), attempt);
        if (!attempt) acceptor.bind(entry.endpoint(), attempt);
        if (!attempt) acceptor.listen(net::socket_base::max_listen_connections, attempt);
        if (!attempt) {
            core.acceptor = std::move(acceptor);
            return core.acceptor.local_endpoint().port();
        }
        ec = attempt;
    }
    throw std::system_error(ec, "Cannot bind the HTTP server to " +
                                    (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                    std::to_string(port));
}

void HttpServer::start() {
    Core& core = *core_;
    std::scoped_lock lock(core.stopMutex);
    if (core.started || core.stopped) return;
    core.started = true;
    core.guard.emplace(core.ioc.get_executor());
    core.workers.prestart();
    if (core.acceptor.is_open()) net::post(core.ioc, [&core] { core.accept(); });
    for (std::size_t i = 0; i < core.periodics.size(); ++i) net::post(core.ioc, [&core, i] { core.schedule(i); });
    for (std::size_t i = 0; i < std::max<std::size_t>(1, core.limits.ioThreads); ++i) {
        core.threads.emplace_back([&core] {
            nameThisThread("http-io");
            while (true) {
                try {
                    core.ioc.run();
                    return;
                } catch (...) {
                    // A handler's failure ends that handler, not the thread.
                }
            }
        });
    }
    running_.store(true);
}

void HttpServer::stop() {
    Core& core = *core_;
    std::scoped_lock stopping(core.stopMutex);
    if (core.stopped) return;
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::scoped_lock lock(core.liveMutex);
        core.stopping = true;
        for (const auto& [id, weak] : core.live)
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    if (core.started) {
        net::post(core.ioc, [&core] {
            error_code ignored;
            core.acceptor.close(ignored);
            core.acceptRetry.cancel();
            for (auto& periodic : core.periodics) periodic.timer->cancel();
        });
        for (const auto& connection : open) connection->abort();
        open.clear();
        core.workers.stop();
        {
            // Closed connections let go as their operations end; bounded all the same.
            std::unique_lock lock(core.liveMutex);
            core.connectionsGone.wait_for(lock, std::chrono::seconds(10), [&core] { return core.connections.load() == 0; });
        }
        core.guard.reset();
        core.ioc.stop();
        for (auto& thread : core.threads)
            if (thread.joinable()) thread.join();
    }
    open.clear();
    core.workers.stop();
    core.stopped = true;
    running_.store(false);
    core.stoppedCv.notify_all();
}

void HttpServer::waitUntilStopped() {
    Core& core = *core_;
    std::unique_lock lock(core.stopMutex); // stop() holds it while it runs
    core.stoppedCv.wait(lock, [&core] { return core.stopped; });
}

std::size_t HttpServer::connectionCount() const {
    return core_->connections.load();
}

std::size_t HttpServer::queuedBytes() const {
    return core_->queuedBytes.load();
}

std::size_t HttpServer::workerCount() const {
    return core_->workers.threadCount();
}

std::size_t HttpServer::liveWorkerCount() const {
    return core_->workers.liveCount();
}

void HttpServer::returnFreeMemory() {
    core_->workers.trimSoon();
}

} // namespace mcp::protocol
