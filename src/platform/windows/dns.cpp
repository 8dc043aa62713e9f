// DNS on Windows: the system's own resolver, so that the player's DNS settings
// (VPN, DNS over HTTPS, the hosts file) apply. Address lookups are
// asynchronous GetAddrInfoExW calls, cancelled at the caller's deadline. SRV
// lookups use DnsQuery_W, which blocks and cannot be cancelled: they run on a
// small fixed pool of threads, and an answer that comes after the caller's
// deadline is dropped. Threads never grow with the number of lookups.
#include "platform/dns.hpp"

#include "base/prelude.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <windns.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#if defined(__MINGW64_VERSION_MAJOR) && __MINGW64_VERSION_MAJOR < 11
// Exported by ws2_32 since Windows 8, missing from older mingw-w64 headers.
extern "C" int WSAAPI GetAddrInfoExCancel(LPHANDLE handle);
#endif

namespace quayline::platform {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::result;
using clock = std::chrono::steady_clock;

error_code windowsError(DWORD code) { return {static_cast<int>(code), boost::system::system_category()}; }

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

// Where a lookup's answer meets the coroutine that waits for it. The answer
// may come from any thread and at any time: before the wait begins, while it
// lasts, or after the waiter has given up, when it is dropped here.
template <class T>
class answerBox {
public:
    using handler = asio::any_completion_handler<void(error_code, T)>;

    // What giving up does besides dropping the answer: cancel the query.
    // Set before the wait begins.
    std::function<void()> onWithdraw;

    void deliver(error_code ec, T value) {
        std::unique_lock lock(mu_);
        if (withdrawn_) return;
        if (!waiter_) {
            answer_.emplace(ec, std::move(value));
            return;
        }
        complete(std::move(lock), ec, std::move(value));
    }

    bool withdrawn() {
        std::scoped_lock lock(mu_);
        return withdrawn_;
    }

    // The answer, or operation_aborted once the caller cancels the wait.
    auto wait() {
        return asio::async_initiate<decltype(noThrow)&, void(error_code, T)>(
            [this](auto completion) {
                std::unique_lock lock(mu_);
                executor_ = asio::get_associated_executor(completion);
                waiter_.emplace(std::move(completion));
                if (answer_) {
                    auto [ec, value] = std::move(*answer_);
                    answer_.reset();
                    return complete(std::move(lock), ec, std::move(value));
                }
                auto slot = asio::get_associated_cancellation_slot(*waiter_);
                if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { withdraw(); });
            },
            noThrow);
    }

private:
    void withdraw() {
        std::unique_lock lock(mu_);
        if (!waiter_) return;  // the answer won the race
        withdrawn_ = true;
        complete(std::move(lock), asio::error::operation_aborted, T{});
        if (onWithdraw) onWithdraw();
    }

    // Resumes the waiter on its own executor, never on the caller's thread.
    void complete(std::unique_lock<std::mutex> lock, error_code ec, T value) {
        handler waiter = std::move(*waiter_);
        waiter_.reset();
        asio::any_io_executor executor = std::exchange(executor_, {});
        lock.unlock();
        asio::post(executor, asio::append(std::move(waiter), ec, std::move(value)));
    }

    std::mutex mu_;
    bool withdrawn_ = false;
    std::optional<std::pair<error_code, T>> answer_;
    std::optional<handler> waiter_;
    asio::any_io_executor executor_;  // the waiter's
};

// Waits for the box until `until`; timed_out after that.
template <class T>
asio::awaitable<result<T>> answerBefore(std::shared_ptr<answerBox<T>> box, clock::time_point until) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    auto outcome = co_await (box->wait() || timer.async_wait(noThrow));
    if (outcome.index() == 1) co_return error_code(asio::error::timed_out);
    auto [ec, value] = std::get<0>(std::move(outcome));
    if (ec) co_return ec;
    co_return std::move(value);
}

// DnsQuery_W cannot be cancelled and holds its thread until the query ends.
// Never destroyed: at process exit a stuck query must not hold up the exit.
asio::thread_pool& blockingLookups() {
    constexpr std::size_t blockingLookupThreads = 8;
    static auto* pool = new asio::thread_pool(blockingLookupThreads);
    return *pool;
}

void querySrv(const std::string& name, answerBox<std::vector<srvRecord>>& box) {
    PDNS_RECORD records = nullptr;
    DNS_STATUS status = DnsQuery_W(widen(name).c_str(), DNS_TYPE_SRV, DNS_QUERY_STANDARD, nullptr, &records, nullptr);
    if (status != ERROR_SUCCESS) return box.deliver(windowsError(static_cast<DWORD>(status)), {});

    std::vector<srvRecord> found;
    for (auto* r = reinterpret_cast<DNS_RECORDW*>(records); r; r = r->pNext) {
        // The answer may also hold the CNAME records that led to the SRV records.
        if (r->wType != DNS_TYPE_SRV || r->Flags.S.Section != DnsSectionAnswer) continue;
        found.push_back(
            {narrow(r->Data.SRV.pNameTarget), r->Data.SRV.wPort, r->Data.SRV.wPriority, r->Data.SRV.wWeight});
    }
    DnsRecordListFree(records, DnsFreeRecordList);
    box.deliver({}, std::move(found));
}

std::vector<asio::ip::address> addressesIn(const ADDRINFOEXW* list) {
    std::vector<asio::ip::address> out;
    // ai_next is declared with the wrong type in some mingw-w64 headers.
    for (auto* entry = list; entry; entry = reinterpret_cast<const ADDRINFOEXW*>(entry->ai_next)) {
        if (entry->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
            out.emplace_back(asio::ip::address_v4(bytes));
        } else if (entry->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            out.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
        }
    }
    return out;
}

// One asynchronous GetAddrInfoExW call. Windows calls back on a thread of its
// own with the OVERLAPPED that starts this record, which then frees itself.
struct addressQuery {
    OVERLAPPED overlapped{};
    ADDRINFOEXW* answer = nullptr;
    std::shared_ptr<answerBox<std::vector<asio::ip::address>>> box;

    static void CALLBACK answered(DWORD status, DWORD, LPWSAOVERLAPPED overlapped) {
        std::unique_ptr<addressQuery> query(reinterpret_cast<addressQuery*>(overlapped));
        query->finish(status);
    }

    void finish(DWORD status) {
        std::vector<asio::ip::address> found;
        if (status == NO_ERROR) found = addressesIn(answer);
        if (answer) FreeAddrInfoExW(answer);
        answer = nullptr;
        box->deliver(status == NO_ERROR ? error_code{} : windowsError(status), std::move(found));
    }
};
// The callback finds the record from its first member.
static_assert(std::is_standard_layout_v<addressQuery>);

// Winsock wants WSAStartup before the first name lookup of the process.
error_code winsockStatus() {
    static const int status = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return status == 0 ? error_code{} : windowsError(static_cast<DWORD>(status));
}

}  // namespace

asio::awaitable<result<std::vector<srvRecord>>> lookupSrv(std::string name, clock::time_point until,
                                                          dnsServers servers) {
    // The system's resolver cannot be pointed at other servers.
    if (!servers.empty()) co_return error_code(asio::error::operation_not_supported);
    if (clock::now() >= until) co_return error_code(asio::error::timed_out);
    auto box = std::make_shared<answerBox<std::vector<srvRecord>>>();
    asio::post(blockingLookups(), [box, name = std::move(name)] {
        // Its caller gave up while it was queued: ask nothing.
        if (!box->withdrawn()) querySrv(name, *box);
    });
    auto answer = co_await answerBefore(box, until);
    co_return answer;
}

asio::awaitable<result<std::vector<asio::ip::address>>> lookupAddresses(std::string name, clock::time_point until,
                                                                        dnsServers servers) {
    if (!servers.empty()) co_return error_code(asio::error::operation_not_supported);
    if (clock::now() >= until) co_return error_code(asio::error::timed_out);
    if (error_code ec = winsockStatus()) co_return ec;

    auto box = std::make_shared<answerBox<std::vector<asio::ip::address>>>();
    auto query = std::make_unique<addressQuery>();
    query->box = box;
    ADDRINFOEXW hints{};
    hints.ai_family = AF_UNSPEC;  // IPv4 and IPv6 together, in the system's order
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;  // one entry per address, not one per socket type

    // The handle outlives the query record, which the callback frees.
    auto cancel = std::make_shared<HANDLE>(nullptr);
    box->onWithdraw = [cancel] { GetAddrInfoExCancel(cancel.get()); };
    int status = GetAddrInfoExW(
        widen(name).c_str(), nullptr, NS_ALL, nullptr, &hints, &query->answer, nullptr, &query->overlapped,
        reinterpret_cast<LPLOOKUPSERVICE_COMPLETION_ROUTINE>(&addressQuery::answered), cancel.get());
    if (status == WSA_IO_PENDING) {
        query.release();  // the callback owns it now
    } else {
        // Finished at once: no callback will come.
        box->onWithdraw = nullptr;
        query->finish(static_cast<DWORD>(status));
    }
    auto answer = co_await answerBefore(box, until);
    co_return answer;
}

}  // namespace quayline::platform
