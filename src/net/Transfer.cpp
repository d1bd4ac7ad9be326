#include "net/Transfer.h"

#include "log/Log.h"
#include "net/ProgressMeter.h"
#include "net/Proxy.h"
#include "net/RateBudget.h"
#include "net/TrustedCertificates.h"
#include "system/Limits.h"
#include "system/Platform.h"
#include "system/ProgramVersion.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>

namespace {

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

const std::string kUserAgent = "vexl-updater/A" + std::to_string(kProgramVersion);

// Failures that another attempt may well not meet: no connection, a connection cut or reset,
// a time-out.
bool isTransientError(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

constexpr long kProxyAuthenticationRequired = 407;

// Answers that another attempt may well not get: the server is busy or briefly broken.
bool transientStatus(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
           status == 504;
}

// A busy server: it will answer once it has room, which is not worth an attempt.
bool busyStatus(long status) {
    return status == 429 || status == 503;
}

// A wait drawn around `milliseconds`, each process and transfer its own.
long jittered(long milliseconds) {
    static thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<long> draw(milliseconds * kRetryJitterLowPercent / 100,
                                             milliseconds * kRetryJitterHighPercent / 100);
    return draw(engine);
}

// A cap on the run's rate shared by several transfers must not make each of them count as
// stalled.
long lowSpeedLimit(const TransferLimits& limits) {
    if (limits.maxBytesPerSecond == 0) {
        return limits.lowSpeedBytesPerSecond;
    }
    const auto share = limits.maxBytesPerSecond /
                       static_cast<std::uint64_t>(2 * std::max(limits.parallelStreams, 1));
    return static_cast<long>(std::max<std::uint64_t>(
        1,
        std::min<std::uint64_t>(share, static_cast<std::uint64_t>(limits.lowSpeedBytesPerSecond))));
}

// The value of an answer's header line when it is `name` (lower case), without the line's end.
std::optional<std::string> headerValue(const std::string& line, const std::string& name) {
    if (line.size() <= name.size() || line[name.size()] != ':') {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) {
            return std::nullopt;
        }
    }
    const auto begin = line.find_first_not_of(" \t", name.size() + 1);
    const auto end = line.find_last_not_of(" \t\r\n");
    return begin == std::string::npos || end < begin ? "" : line.substr(begin, end - begin + 1);
}

// Throws `message` + the error text when an option could not be set.
void require(CURLcode result, const char* message, const char* errorText) {
    if (result != CURLE_OK) {
        throw std::runtime_error(message + std::string(errorText));
    }
}

} // namespace

struct Transfer::Handle {
    HeaderList headers; // of the attempt running; declared first, so that it goes after the
                        // handle that reads it
    CurlHandle curl;
    char error[CURL_ERROR_SIZE] = "";
};

bool MemorySink::write(const char* data, std::size_t size) {
    if (size > capacity_ || body_.size() > capacity_ - size) {
        return false;
    }
    try {
        body_.append(data, size);
    } catch (const std::bad_alloc&) {
        outOfMemory_ = true; // no exception may cross libcurl
        return false;
    }
    return true;
}

std::string MemorySink::writeFailure() const {
    return outOfMemory_ ? "not enough memory for the document" : "";
}

std::string encodeSpaces(const std::string& url) {
    std::string encoded;
    encoded.reserve(url.size());
    for (char c : url) {
        if (c == ' ') {
            encoded += "%20";
        } else {
            encoded += c;
        }
    }
    return encoded;
}

std::string percentEncodePath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

Transfer::Transfer(const std::string& url, const TransferLimits& limits, TransferSink& sink)
    : encoded_(encodeSpaces(url)), limits_(limits), handle_(std::make_unique<Handle>()),
      sink_(sink) {
    handle_->curl.reset(curl_easy_init());
    CURL* h = handle_->curl.get();
    if (h == nullptr) {
        throw std::runtime_error("Failed to create CURL connection");
    }
    const char* errorText = handle_->error;
    const CURLcode bufferSet = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handle_->error);
    if (bufferSet != CURLE_OK) {
        throw std::runtime_error("Failed to set error buffer: " + std::to_string(bufferSet));
    }
    require(curl_easy_setopt(h, CURLOPT_URL, encoded_.c_str()), "Failed to set URL: ", errorText);
    require(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L),
            "Failed to set redirect option: ", errorText);
    require(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData),
            "Failed to set writer: ", errorText);
    require(curl_easy_setopt(h, CURLOPT_WRITEDATA, this), "Failed to set write data: ", errorText);
    require(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader),
            "Failed to set header reader: ", errorText);
    require(curl_easy_setopt(h, CURLOPT_HEADERDATA, this),
            "Failed to set header data: ", errorText);
    // An https service never lets a redirect fall back to plain http.
    const bool secure = encoded_.compare(0, 8, "https://") == 0;
    CURLcode result = curl_easy_setopt(h, CURLOPT_PRIVATE, this);
    const auto set = [&result](CURLcode next) { result = result == CURLE_OK ? next : result; };
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https"));
    set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.maxRedirects));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, lowSpeedLimit(limits)));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds));
    set(curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent.c_str()));
    set(curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L));
    const ProxyChoice proxy = chooseProxy(encoded_);
    proxy_ = proxy.proxy;
    if (proxy.fromSystem && !proxy_.empty()) {
        set(curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str()));
    }
    if (limits.maxBytesPerSecond > 0) { // no one transfer outruns the run's cap
        set(curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE,
                             static_cast<curl_off_t>(limits.maxBytesPerSecond)));
    }
    set(curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)));
    if (!trustedCertificates().empty()) {
        curl_blob blob{const_cast<char*>(trustedCertificates().data()),
                       trustedCertificates().size(), CURL_BLOB_COPY};
        set(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
    }
    require(result, "Failed to set transfer options: ", errorText);
}

Transfer::~Transfer() = default;

void Transfer::limitTotalTime(long seconds) {
    totalSeconds_ = seconds;
}

void Transfer::setReceiveBuffer(long bytes) {
    require(curl_easy_setopt(handle_->curl.get(), CURLOPT_BUFFERSIZE, bytes),
            "Failed to set transfer options: ", handle_->error);
}

void Transfer::askFreshCopy() {
    freshCopy_ = true;
}

void Transfer::acceptCompression() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_LIBZ) == 0) {
        return; // a libcurl without zlib sends the document as it is
    }
    require(curl_easy_setopt(handle_->curl.get(), CURLOPT_ACCEPT_ENCODING, "gzip"),
            "Failed to set transfer options: ", handle_->error);
    compressed_ = true;
}

void* Transfer::handle() const {
    return handle_->curl.get();
}

void Transfer::moveTo(State next) {
    if (next == State::Paused && state_ != State::Paused) {
        pausedIn_ = state_;
    }
    state_ = next;
}

void Transfer::beginAttempt() {
    moveTo(nextRequest());
}

// Queued or waiting: the next attempt's request, after the bytes already kept.
Transfer::State Transfer::nextRequest() {
    if (++attempt_ == 1 && totalSeconds_ > 0) {
        deadline_ = Clock::now() + std::chrono::seconds(totalSeconds_);
    }
    if (totalSeconds_ > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        curl_easy_setopt(handle_->curl.get(), CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<long long>(left.count(), 1)));
    }
    handle_->error[0] = '\0';
    const bool keeping = !compressed_ || sink_.bytesKept() == 0 || startOver();
    resumeFrom_ = sink_.bytesKept();
    resumed_ = resumed_ || resumeFrom_ > 0;
    // A plain Range request rather than libcurl's resume, which refuses an answer that ignores
    // the range; such an answer simply starts the target over.
    range_ = resumeFrom_ > 0 ? std::to_string(resumeFrom_) + "-" : "";
    curl_easy_setopt(handle_->curl.get(), CURLOPT_RANGE, range_.empty() ? nullptr : range_.c_str());
    // The rest only of the same answer: a changed file comes whole.
    setRequestHeaders(resumeFrom_ > 0 ? sink_.validator() : "");
    answerValidator_.clear();
    return keeping ? State::Connecting : State::Refused;
}

void Transfer::setRequestHeaders(const std::string& validator) {
    handle_->headers.reset();
    const auto addHeader = [&](const std::string& header) {
        curl_slist* list = curl_slist_append(handle_->headers.get(), header.c_str());
        if (list == nullptr) {
            throw std::runtime_error("Failed to set transfer options: out of memory");
        }
        static_cast<void>(handle_->headers.release());
        handle_->headers.reset(list);
    };
    if (freshCopy_) {
        addHeader("Cache-Control: no-cache");
    }
    if (!validator.empty()) {
        addHeader("If-Range: " + validator);
    }
    curl_easy_setopt(handle_->curl.get(), CURLOPT_HTTPHEADER, handle_->headers.get());
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    const std::string line(data, size * count);
    auto& transfer = *static_cast<Transfer*>(self);
    if (line.compare(0, 5, "HTTP/") == 0) {
        transfer.answerValidator_.clear(); // a new answer (after a redirect, say)
    } else if (const auto tag = headerValue(line, "etag")) {
        // A weak tag cannot ask for a range; a date then serves.
        if (tag->compare(0, 2, "W/") != 0) {
            transfer.answerValidator_ = *tag;
        }
    } else if (const auto date = headerValue(line, "last-modified")) {
        if (transfer.answerValidator_.empty()) {
            transfer.answerValidator_ = *date;
        }
    }
    return size * count;
}

std::size_t Transfer::onData(char* data, std::size_t size, std::size_t count, void* self) {
    if (self == nullptr) {
        return 0; // libcurl ends the transfer with a write error
    }
    return static_cast<Transfer*>(self)->receive(data, size * count);
}

std::size_t Transfer::receive(const char* data, std::size_t size) {
    if (budget_ != nullptr && !budget_->take(size)) {
        moveTo(State::Paused);
        return CURL_WRITEFUNC_PAUSE; // libcurl keeps the bytes and hands them over at resume()
    }
    received_ += size;
    if (runTotal_ != nullptr) {
        *runTotal_ += size;
    }
    if (state_ == State::Connecting) {
        moveTo(connected());
    }
    if (state_ == State::Receiving) {
        moveTo(received(data, size));
    }
    if (state_ == State::Receiving || state_ == State::Discarding) {
        return size;
    }
    return 0; // libcurl ends the attempt with a write error
}

// Connecting, once the attempt's status is known: at its first byte, or at its end when it had
// none.
Transfer::State Transfer::connected() {
    const bool resuming = resumeFrom_ > 0;
    if (!sink_.takes(status(), resuming)) {
        return State::Discarding;
    }
    const bool whole = status() != 206;
    // A server that sends the whole again instead of the rest starts the target over.
    const bool keeping = !resuming || !whole || startOver();
    if (whole) {
        sink_.keepValidator(answerValidator_);
    }
    return keeping ? State::Receiving : State::Refused;
}

Transfer::State Transfer::received(const char* data, std::size_t size) {
    if (!sink_.write(data, size)) {
        return State::Refused;
    }
    if (meter_ != nullptr) {
        meter_->addBytes(size);
    }
    return State::Receiving;
}

void Transfer::resume() {
    if (state_ == State::Paused) {
        moveTo(pausedIn_);
    }
    curl_easy_pause(handle_->curl.get(), CURLPAUSE_CONT);
}

// No exception may cross libcurl: false when the sink cannot start over.
bool Transfer::startOver() {
    try {
        sink_.startOver();
        resumed_ = false;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void Transfer::note(int level, const std::string& text) {
    if (logNow_) {
        logMessage(level, text);
    } else {
        notes_.push_back({level, text});
    }
}

void Transfer::endAttempt(int result) {
    if (state_ == State::Paused) {
        moveTo(pausedIn_); // it ended while libcurl held its bytes
    }
    if (state_ == State::Connecting && result == CURLE_OK) {
        moveTo(connected());
    }
    moveTo(ended(result));
}

// Any state of a running attempt, at its end.
Transfer::State Transfer::ended(int code) {
    const auto result = static_cast<CURLcode>(code);
    const bool refused = state_ == State::Refused;
    if (result == CURLE_OK) { // refused: it could not start over for an answer without bytes
        return refused ? fail("cannot write the target", 0) : judgeAnswer(status());
    }
    long connectStatus = 0; // of a proxy's tunnel
    curl_easy_getinfo(handle_->curl.get(), CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    if (connectStatus == kProxyAuthenticationRequired) {
        return proxyRefused();
    }
    std::string reason = handle_->error[0] != '\0' ? handle_->error : curl_easy_strerror(result);
    if (refused && !sink_.writeFailure().empty()) {
        reason = sink_.writeFailure();
    }
    if (refused || !isTransientError(result)) {
        return fail(reason, 0);
    }
    return retryOrFail(reason, 0);
}

// Receiving or Discarding, when the whole answer came.
Transfer::State Transfer::judgeAnswer(long status) {
    if (status == kProxyAuthenticationRequired && !proxy_.empty()) {
        return proxyRefused();
    }
    const std::string reason = "server provided abnormal response code " + std::to_string(status);
    // Nothing after the bytes kept: a run stopped after the last byte, before the file took its
    // name, or partial data longer than the file. The whole, once more, at once.
    if (status == 416 && resumeFrom_ > 0) {
        retryDelay_ = 0;
        return startOver() ? State::WaitingToRetry : fail(reason, status);
    }
    if (transientStatus(status)) {
        return retryOrFail(reason, status);
    }
    if (state_ == State::Receiving) {
        return State::Done;
    }
    return fail(reason, status);
}

Transfer::State Transfer::retryOrFail(const std::string& reason, long status) {
    const bool busy = busyStatus(status);
    // libcurl reads Retry-After, as seconds or as an HTTP date; 0 when the answer has none.
    curl_off_t retryAfter = 0;
    curl_easy_getinfo(handle_->curl.get(), CURLINFO_RETRY_AFTER, &retryAfter);
    retryAfter_ = static_cast<long>(
        std::min<curl_off_t>(std::max<curl_off_t>(retryAfter, 0), kMaxRetryAfterSeconds + 1) *
        1000);
    const auto now = Clock::now();
    if (busy && busyAnswers_++ == 0) {
        busySince_ = now;
    }
    const long delay = nextDelay(busy);
    const auto due = now + std::chrono::milliseconds(delay);
    const bool outOfTime = totalSeconds_ > 0 && due >= deadline_;
    const bool givenUp = busy ? due >= busySince_ + std::chrono::seconds(limits_.busyWaitSeconds)
                              : countedAttempts() >= kMaxAttempts;
    // A busy server's answer is no part of the document.
    if (givenUp || outOfTime || (status != 0 && !startOver())) {
        return fail(reason, status);
    }
    retryDelay_ = delay;
    retryDelays_.push_back(delay);
    if (busy) {
        busyStep_ = std::min(busyStep_ + 1, kMaxBusyStepDoublings);
        note(kLogInfo, "Retrying " + shown(encoded_) + " (the server is busy): " + reason);
        return State::WaitingBusy;
    }
    note(kLogInfo, "Retrying " + shown(encoded_) + " (attempt " +
                       std::to_string(countedAttempts() + 1) + " of " +
                       std::to_string(kMaxAttempts) + "): " + reason);
    return State::WaitingToRetry;
}

// The server's own wait when it is a sensible one, else the step of this kind of failure.
long Transfer::nextDelay(bool busy) const {
    if (retryAfter_ > 0 && retryAfter_ <= kMaxRetryAfterSeconds * 1000) {
        return retryAfter_;
    }
    const int doublings = busy ? busyStep_ : countedAttempts() - 1;
    return jittered(limits_.firstRetryDelayMilliseconds << doublings);
}

// No attempt gets further without credentials, which only the user can give.
Transfer::State Transfer::proxyRefused() {
    note(kLogError, "The proxy at " + shown(proxyShown(proxy_)) +
                        " asks for credentials; set https_proxy=http://user:password@host:port");
    return fail("server provided abnormal response code 407", kProxyAuthenticationRequired);
}

Transfer::State Transfer::fail(const std::string& reason, long status) {
    errorText_ = reason;
    failedStatus_ = status;
    return State::Failed;
}

long Transfer::status() const {
    long status = 0;
    curl_easy_getinfo(handle_->curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}
