#include "support/dns_responder.hpp"

#include "base/prelude.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace quayline::test {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

void put16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void putName(std::vector<std::uint8_t>& out, const std::vector<std::string>& labels) {
    for (const auto& label : labels) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
}

std::vector<std::string> splitName(std::string_view name) {
    std::vector<std::string> labels;
    while (!name.empty()) {
        std::size_t dot = name.find('.');
        labels.emplace_back(name.substr(0, dot));
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    return labels;
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct question {
    std::string name;  // lower case, dot-separated
    std::uint16_t type = 0;
    std::size_t end = 0;  // offset just past the question
};

std::optional<question> parseQuestion(const std::vector<std::uint8_t>& query, std::size_t length) {
    constexpr std::size_t headerSize = 12;
    if (length < headerSize) return std::nullopt;
    question q;
    std::size_t at = headerSize;
    while (at < length && query[at] != 0) {
        std::size_t size = query[at];
        if (size > 63 || at + 1 + size >= length) return std::nullopt;
        if (!q.name.empty()) q.name += '.';
        q.name.append(reinterpret_cast<const char*>(&query[at + 1]), size);
        at += 1 + size;
    }
    if (at + 5 > length) return std::nullopt;
    q.type = static_cast<std::uint16_t>(query[at + 1] << 8 | query[at + 2]);
    q.end = at + 5;
    q.name = lowered(std::move(q.name));
    return q;
}

}  // namespace

std::vector<std::uint8_t> aRecordData(std::string_view ipv4) {
    auto bytes = asio::ip::make_address_v4(ipv4).to_bytes();
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> aaaaRecordData(std::string_view ipv6) {
    auto bytes = asio::ip::make_address_v6(ipv6).to_bytes();
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> srvRecordData(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                                        const std::vector<std::string>& targetLabels) {
    std::vector<std::uint8_t> data;
    put16(data, priority);
    put16(data, weight);
    put16(data, port);
    putName(data, targetLabels);
    return data;
}

std::vector<std::uint8_t> dnsQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
    std::vector<std::uint8_t> query;
    put16(query, id);
    put16(query, 0x0100);  // recursion desired
    put16(query, 1);       // one question
    put16(query, 0);
    put16(query, 0);
    put16(query, 0);
    putName(query, splitName(name));
    put16(query, type);
    put16(query, 1);  // class IN
    return query;
}

dnsResponder::dnsResponder(std::vector<dnsRecord> records)
    : records_(std::move(records)), socket_(ioc_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    for (auto& record : records_) record.name = lowered(std::move(record.name));
    endpoint_ = socket_.local_endpoint();
    asio::co_spawn(
        ioc_,
        [this]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> query(4096);
            for (;;) {
                udp::endpoint sender;
                auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(query), sender, noThrow);
                if (ec == asio::error::operation_aborted) co_return;
                if (ec) continue;
                auto reply = answer(query, n);
                if (!reply.empty()) co_await socket_.async_send_to(asio::buffer(reply), sender, noThrow);
            }
        },
        asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
}

dnsResponder::~dnsResponder() {
    ioc_.stop();
    thread_.join();
}

std::vector<std::pair<std::string, std::uint16_t>> dnsResponder::questions() const {
    std::scoped_lock lock(mu_);
    return questions_;
}

std::vector<std::uint8_t> dnsResponder::answer(const std::vector<std::uint8_t>& query, std::size_t length) {
    auto q = parseQuestion(query, length);
    if (!q) return {};
    {
        std::scoped_lock lock(mu_);
        questions_.emplace_back(q->name, q->type);
    }
    bool known = std::any_of(records_.begin(), records_.end(), [&](const dnsRecord& r) { return r.name == q->name; });
    std::vector<const dnsRecord*> matches;
    for (const auto& r : records_)
        if (r.name == q->name && r.type == q->type) matches.push_back(&r);

    std::vector<std::uint8_t> reply(query.begin(), query.begin() + 2);  // the query's id
    unsigned recursionDesired = query[2] & 0x01;
    put16(reply, 0x8400 | recursionDesired << 8 | (known ? 0 : 3));  // response, authoritative, NOERROR or NXDOMAIN
    put16(reply, 1);
    put16(reply, static_cast<unsigned>(matches.size()));
    put16(reply, 0);
    put16(reply, 0);
    reply.insert(reply.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(q->end));
    for (const dnsRecord* r : matches) {
        put16(reply, 0xc00c);  // the owner is the question's name
        put16(reply, r->type);
        put16(reply, 1);
        put16(reply, 0);
        put16(reply, 60);  // TTL
        put16(reply, static_cast<unsigned>(r->data.size()));
        reply.insert(reply.end(), r->data.begin(), r->data.end());
    }
    return reply;
}

}  // namespace quayline::test
